#include "ice/random.hpp"

#include <openssl/rand.h>

#include <climits>

namespace parlox::ice {

Result<void> crypto_random_fill(std::span<std::uint8_t> out) {
  if (out.size() > INT_MAX || RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return fail_with("ice: the random source failed");
  }
  return {};
}

}  // namespace parlox::ice
