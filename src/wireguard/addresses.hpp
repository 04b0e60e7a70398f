// IP addresses, prefixes and UDP endpoints as the WireGuard core sees them: parsed from
// their usual text, and read out of IP packets.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wireguard/crypto.hpp"

namespace parlox::wireguard {

struct IpAddress {
  enum class Family : std::uint8_t { v4, v6 };
  Family family = Family::v4;
  // IPv4 uses the first four bytes.
  std::array<std::uint8_t, 16> bytes{};

  static std::optional<IpAddress> parse(std::string_view text);
  static IpAddress v4(std::array<std::uint8_t, 4> b);
  std::size_t size() const { return family == Family::v4 ? 4 : 16; }
  unsigned bit_length() const { return family == Family::v4 ? 32 : 128; }
  std::string to_string() const;
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

struct Prefix {
  IpAddress address;
  unsigned length = 0;

  // "10.0.0.1/32", "fd00::/8"; host bits past the length are cleared.
  static std::optional<Prefix> parse(std::string_view text);
  bool contains(const IpAddress& ip) const;
  std::string to_string() const;
  friend bool operator==(const Prefix&, const Prefix&) = default;
};

struct Endpoint {
  IpAddress address;
  std::uint16_t port = 0;

  // "1.2.3.4:51820" or "[fd00::1]:51820".
  static std::optional<Endpoint> parse(std::string_view text);
  std::string to_string() const;
  // The endpoint as an opaque identity: 16 address bytes (IPv4 mapped into IPv6), then the
  // port low byte first. Cookies are bound to it.
  std::array<std::uint8_t, 18> identity() const;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// The source and destination of an IP packet, when it is long enough to hold its header
// and its version is 4 or 6. The inner length is the header's own total length.
struct IpHeader {
  IpAddress source;
  IpAddress destination;
  std::size_t total_length = 0;

  static std::optional<IpHeader> parse(Bytes packet);
};

}  // namespace parlox::wireguard
