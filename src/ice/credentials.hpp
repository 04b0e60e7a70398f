// The local ICE credentials (RFC 8445 §5.3): a username fragment of 16 and a password of
// 32 letters a-z and A-Z, drawn from the agent's random source.
//
// RFC 8445 asks for at least 24 bits of randomness in the fragment and 128 in the
// password; 16 and 32 letters give about 91 and 182 bits.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.hpp"
#include "ice/random.hpp"

namespace parlox::ice {

constexpr std::size_t kUfragLength = 16;
constexpr std::size_t kPasswordLength = 32;

struct Credentials {
  std::string ufrag;
  std::string password;
};

Result<Credentials> generate_credentials(const RandomFill& random);

// `length` letters, each uniform over the 52 of a-z and A-Z.
Result<std::string> random_letters(const RandomFill& random, std::size_t length);

}  // namespace parlox::ice
