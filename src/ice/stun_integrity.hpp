// The keys and the HMAC behind STUN's MESSAGE-INTEGRITY attribute (RFC 8489 §9, §14.5).
//
// A key is derived once per credential and then reused for every message; it never leaves
// this object as text, has no printable form, and is wiped when the object goes away.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace parlox::ice {

using Hmac = std::array<std::uint8_t, 20>;

class IntegrityKey {
 public:
  // Short-term credential (ICE connectivity checks): the key is the password itself.
  static IntegrityKey short_term(std::string_view password);
  // Long-term credential (TURN): the key is MD5(username ":" realm ":" password).
  // The texts are used as given; the OpaqueString profile of RFC 8265 is not applied.
  static Result<IntegrityKey> long_term(std::string_view username, std::string_view realm,
                                        std::string_view password);

  IntegrityKey(const IntegrityKey&) = default;
  IntegrityKey(IntegrityKey&&) = default;
  IntegrityKey& operator=(const IntegrityKey&);
  IntegrityKey& operator=(IntegrityKey&&);
  ~IntegrityKey();

  std::span<const std::uint8_t> bytes() const { return key_; }

 private:
  explicit IntegrityKey(std::vector<std::uint8_t> key) : key_(std::move(key)) {}
  void wipe();
  std::vector<std::uint8_t> key_;
};

// HMAC-SHA1 under `key` over the concatenation of `parts`.
Result<Hmac> hmac_sha1(const IntegrityKey& key,
                       std::initializer_list<std::span<const std::uint8_t>> parts);

// Constant-time comparison, so that a forged tag learns nothing from timing.
bool same_hmac(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace parlox::ice
