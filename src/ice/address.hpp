// Transport addresses: an IPv4 or IPv6 address with a UDP port, as the STUN attributes,
// the TURN client and the ICE candidates carry them.
//
// Text forms follow the endpoint convention of the program: "192.0.2.1:3478" and
// "[2001:db8::1]:3478".
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace parlox::ice {

enum class Family : std::uint8_t { v4, v6 };

struct Address {
  Family family = Family::v4;
  // IPv4 uses the first four bytes; the rest stay zero so that equality is plain.
  std::array<std::uint8_t, 16> ip{};
  std::uint16_t port = 0;

  static Address v4(std::array<std::uint8_t, 4> ip4, std::uint16_t port);
  static Address v6(std::array<std::uint8_t, 16> ip6, std::uint16_t port);
  // An IP address in text ("192.0.2.1", "2001:db8::1", no brackets) with a port.
  static Result<Address> from_ip_text(std::string_view ip_text, std::uint16_t port);
  // Endpoint text: "192.0.2.1:3478" or "[2001:db8::1]:3478".
  static Result<Address> parse(std::string_view endpoint);

  std::span<const std::uint8_t> ip_bytes() const {
    return {ip.data(), family == Family::v4 ? std::size_t{4} : std::size_t{16}};
  }
  // Same host regardless of port: TURN permissions are per IP address (RFC 8656 §9).
  bool same_ip(const Address& other) const { return family == other.family && ip == other.ip; }
  std::string ip_text() const;
  std::string text() const;

  friend bool operator==(const Address&, const Address&) = default;
  friend auto operator<=>(const Address&, const Address&) = default;
};

}  // namespace parlox::ice
