// IP addresses and endpoints (an address with a UDP or TCP port) as plain values, and the
// one text form of an endpoint: "192.0.2.1:3478" and "[2001:db8::1]:3478". The ICE
// candidates, the STUN attributes and the WireGuard peers all carry these; the Asio
// conversions are in asio_endpoint.hpp, on the event loop's side.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/net/bytes.hpp"

namespace parlox::net {

enum class Family : std::uint8_t { v4, v6 };

struct IpAddress {
  Family family = Family::v4;
  // IPv4 uses the first four bytes; the rest stay zero so that equality is plain.
  std::array<std::uint8_t, 16> bytes{};

  static IpAddress v4(std::array<std::uint8_t, 4> ip4);
  static IpAddress v6(std::array<std::uint8_t, 16> ip6);
  // "192.0.2.1" or "2001:db8::1", without brackets.
  static Result<IpAddress> parse(std::string_view text);

  std::size_t size() const { return family == Family::v4 ? 4 : 16; }
  unsigned bit_length() const { return family == Family::v4 ? 32 : 128; }
  // The address's own bytes: four or sixteen.
  Bytes view() const { return {bytes.data(), size()}; }
  std::string to_string() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
  friend auto operator<=>(const IpAddress&, const IpAddress&) = default;
};

struct Endpoint {
  IpAddress ip;
  std::uint16_t port = 0;

  static Endpoint v4(std::array<std::uint8_t, 4> ip4, std::uint16_t port) { return {IpAddress::v4(ip4), port}; }
  static Endpoint v6(std::array<std::uint8_t, 16> ip6, std::uint16_t port) { return {IpAddress::v6(ip6), port}; }
  // "192.0.2.1:3478" or "[2001:db8::1]:3478": an IPv6 address needs its brackets, an IPv4
  // address must not have them.
  static Result<Endpoint> parse(std::string_view text);
  std::string to_string() const;

  friend bool operator==(const Endpoint&, const Endpoint&) = default;
  friend auto operator<=>(const Endpoint&, const Endpoint&) = default;
};

// The two halves of "host:port" or "[host]:port" (the host without its brackets; a name,
// an IPv4 or an IPv6 address). The port is not read: it may be empty or a service name.
// Fails unless the text has exactly one colon outside brackets, or a bracketed host
// followed by ":" and the port.
struct HostPort {
  std::string_view host;
  std::string_view port;
};
Result<HostPort> split_host_port(std::string_view text);
// The inverse: brackets a host that holds a colon (an IPv6 address).
std::string join_host_port(std::string_view host, std::string_view port);

}  // namespace parlox::net
