// IP prefixes and the addresses of IP packets as the WireGuard core sees them; addresses
// and endpoints themselves are the values of base/net.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/net/endpoint.hpp"
#include "wireguard/crypto.hpp"

namespace parlox::wireguard {

using net::Endpoint;
using net::IpAddress;

struct Prefix {
  IpAddress address;
  unsigned length = 0;

  // "10.0.0.1/32", "fd00::/8"; host bits past the length are cleared.
  static std::optional<Prefix> parse(std::string_view text);
  bool contains(const IpAddress& ip) const;
  std::string to_string() const;
  friend bool operator==(const Prefix&, const Prefix&) = default;
};

// The endpoint as an opaque identity: 16 address bytes (IPv4 mapped into IPv6), then the
// port low byte first. Cookies are bound to it.
std::array<std::uint8_t, 18> identity_of(const Endpoint& endpoint);

// The source and destination of an IP packet, when it is long enough to hold its header
// and its version is 4 or 6. The inner length is the header's own total length.
struct IpHeader {
  IpAddress source;
  IpAddress destination;
  std::size_t total_length = 0;

  static std::optional<IpHeader> parse(Bytes packet);
};

}  // namespace parlox::wireguard
