#include "ice/credentials.hpp"

#include <array>
#include <cstdint>
#include <string_view>

namespace parlox::ice {
namespace {

constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
// Bytes at or above 4 * 52 = 208 are thrown away, so that every letter is equally likely.
constexpr unsigned kAcceptBelow = 256 - 256 % kLetters.size();

}  // namespace

Result<std::string> random_letters(const RandomFill& random, std::size_t length) {
  std::string out;
  out.reserve(length);
  std::array<std::uint8_t, 64> pool{};
  while (out.size() < length) {
    if (auto r = random(pool); !r) return fail_with(r.error());
    for (const auto b : pool) {
      if (b >= kAcceptBelow) continue;
      out += kLetters[b % kLetters.size()];
      if (out.size() == length) break;
    }
  }
  return out;
}

Result<Credentials> generate_credentials(const RandomFill& random) {
  auto ufrag = random_letters(random, kUfragLength);
  if (!ufrag) return fail_with(ufrag.error());
  auto password = random_letters(random, kPasswordLength);
  if (!password) return fail_with(password.error());
  return Credentials{std::move(*ufrag), std::move(*password)};
}

}  // namespace parlox::ice
