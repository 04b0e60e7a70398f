// MACs and cookies, the DoS defence around the handshake. Every handshake message carries
// mac1, keyed by the receiver's public key, so only someone who knows that key makes the
// receiver do any X25519 work. Under load the receiver also demands mac2, keyed by a cookie
// that it hands out (sealed in a cookie reply) to the sender's address.
//
// `CookieChecker` is the receiving side, one per device; `CookieMaker` the sending side,
// one per peer.
#pragma once

#include <chrono>
#include <optional>

#include "wireguard/crypto.hpp"
#include "wireguard/messages.hpp"
#include "wireguard/noise.hpp"

namespace parlox::wireguard {

// The checker's cookie secret changes this often, so a cookie is good for that long.
inline constexpr std::chrono::seconds kCookieSecretMaxAge{120};
// A sender stops using a cookie a little before the checker's secret can have changed.
inline constexpr std::chrono::seconds kCookieSecretLatency{5};

using Cookie = Mac;

enum class MacCheck {
  invalid,       // mac1 is wrong: drop without any further work
  mac1_only,     // mac1 is right, mac2 is missing or stale
  mac1_and_mac2, // both are right: the sender proved its address
};

class CookieChecker {
 public:
  explicit CookieChecker(const PublicKey& local_public);

  // `source` is the opaque identity of the sender's address (its address and port bytes).
  MacCheck check(const MacRegions& macs, Bytes source, TimePoint now);
  // A reply to the handshake message with these MACs and this sender index, carrying the
  // cookie for `source`.
  CookieReply make_reply(const MacRegions& macs, std::uint32_t sender_index, Bytes source, TimePoint now);

 private:
  Cookie cookie_for(Bytes source, TimePoint now);

  Hash mac1_key_{};
  Hash cookie_key_{};
  SecretKey secret_;
  std::optional<TimePoint> secret_birth_;
};

class CookieMaker {
 public:
  explicit CookieMaker(const PublicKey& remote_public);

  // Fills mac1 and, while a fresh cookie is held, mac2 of an emitted handshake message.
  void stamp(MutableBytes message, TimePoint now);
  // Takes the cookie from a reply to the last stamped message; false when it does not
  // open (not ours, or not for the last message sent).
  bool consume_reply(const CookieReplyView& reply, TimePoint now);
  bool has_fresh_cookie(TimePoint now) const;

 private:
  Hash mac1_key_{};
  Hash cookie_key_{};
  std::optional<Mac> last_mac1_;
  Secret<kMacSize> cookie_;
  std::optional<TimePoint> cookie_birth_;
};

}  // namespace parlox::wireguard
