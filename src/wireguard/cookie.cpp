#include "wireguard/cookie.hpp"

#include <algorithm>
#include <string_view>

namespace parlox::wireguard {
namespace {

constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

Hash labelled_key(std::string_view label, const PublicKey& key) {
  return hash({Bytes(reinterpret_cast<const std::uint8_t*>(label.data()), label.size()), key});
}

}  // namespace

CookieChecker::CookieChecker(const PublicKey& local_public)
    : mac1_key_(labelled_key(kLabelMac1, local_public)), cookie_key_(labelled_key(kLabelCookie, local_public)) {}

Cookie CookieChecker::cookie_for(Bytes source, TimePoint now) {
  if (!secret_birth_ || now - *secret_birth_ >= kCookieSecretMaxAge) {
    random_bytes(secret_.mutable_bytes());
    secret_birth_ = now;
  }
  return mac(secret_.bytes(), source);
}

MacCheck CookieChecker::check(const MacRegions& macs, Bytes source, TimePoint now) {
  if (!equal_constant_time(mac(mac1_key_, macs.before_mac1), macs.mac1)) return MacCheck::invalid;
  const Cookie cookie = cookie_for(source, now);
  if (!equal_constant_time(mac(cookie, macs.before_mac2), macs.mac2)) return MacCheck::mac1_only;
  return MacCheck::mac1_and_mac2;
}

CookieReply CookieChecker::make_reply(const MacRegions& macs, std::uint32_t sender_index, Bytes source,
                                      TimePoint now) {
  CookieReply reply;
  reply.receiver = sender_index;
  random_bytes(reply.nonce);
  const Cookie cookie = cookie_for(source, now);
  // The sender's mac1 is the associated data: the reply answers that one message only.
  xaead_seal(cookie_key_, reply.nonce, cookie, macs.mac1, reply.encrypted_cookie);
  return reply;
}

CookieMaker::CookieMaker(const PublicKey& remote_public)
    : mac1_key_(labelled_key(kLabelMac1, remote_public)), cookie_key_(labelled_key(kLabelCookie, remote_public)) {}

bool CookieMaker::has_fresh_cookie(TimePoint now) const {
  return cookie_birth_ && now - *cookie_birth_ < kCookieSecretMaxAge - kCookieSecretLatency;
}

void CookieMaker::stamp(MutableBytes message, TimePoint now) {
  const std::size_t size = message.size();
  const Mac mac1 = mac(mac1_key_, Bytes(message.data(), mac1_offset(size)));
  std::copy(mac1.begin(), mac1.end(), message.begin() + static_cast<std::ptrdiff_t>(mac1_offset(size)));
  last_mac1_ = mac1;
  Mac mac2{};
  if (has_fresh_cookie(now)) mac2 = mac(cookie_.bytes(), Bytes(message.data(), mac2_offset(size)));
  std::copy(mac2.begin(), mac2.end(), message.begin() + static_cast<std::ptrdiff_t>(mac2_offset(size)));
}

bool CookieMaker::consume_reply(const CookieReplyView& reply, TimePoint now) {
  if (!last_mac1_) return false;
  Secret<kMacSize> cookie;
  if (!xaead_open(cookie_key_, reply.nonce(), reply.encrypted_cookie(), *last_mac1_, cookie.mutable_bytes())) {
    return false;
  }
  cookie_ = cookie;
  cookie_birth_ = now;
  // One reply per message: a second copy of it must not refresh the cookie's age.
  last_mac1_.reset();
  return true;
}

}  // namespace parlox::wireguard
