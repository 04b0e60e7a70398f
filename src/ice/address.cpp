#include "ice/address.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace parlox::ice {

Address Address::v4(std::array<std::uint8_t, 4> ip4, std::uint16_t port) {
  Address a;
  a.family = Family::v4;
  std::memcpy(a.ip.data(), ip4.data(), ip4.size());
  a.port = port;
  return a;
}

Address Address::v6(std::array<std::uint8_t, 16> ip6, std::uint16_t port) {
  Address a;
  a.family = Family::v6;
  a.ip = ip6;
  a.port = port;
  return a;
}

Result<Address> Address::from_ip_text(std::string_view ip_text, std::uint16_t port) {
  // inet_pton wants a terminated string; an address is never longer than this.
  char buf[INET6_ADDRSTRLEN + 1] = {};
  if (ip_text.empty() || ip_text.size() > INET6_ADDRSTRLEN) return fail_with("invalid IP address");
  std::memcpy(buf, ip_text.data(), ip_text.size());
  std::array<std::uint8_t, 16> raw{};
  if (ip_text.find(':') == std::string_view::npos) {
    if (inet_pton(AF_INET, buf, raw.data()) != 1) return fail_with("invalid IP address");
    return v4({raw[0], raw[1], raw[2], raw[3]}, port);
  }
  if (inet_pton(AF_INET6, buf, raw.data()) != 1) return fail_with("invalid IP address");
  return v6(raw, port);
}

Result<Address> Address::parse(std::string_view endpoint) {
  std::string_view host;
  std::string_view port_text;
  if (endpoint.starts_with('[')) {
    const auto close = endpoint.find("]:");
    if (close == std::string_view::npos) return fail_with("invalid endpoint");
    host = endpoint.substr(1, close - 1);
    port_text = endpoint.substr(close + 2);
    if (host.find(':') == std::string_view::npos) return fail_with("invalid endpoint");
  } else {
    const auto colon = endpoint.rfind(':');
    if (colon == std::string_view::npos) return fail_with("invalid endpoint");
    host = endpoint.substr(0, colon);
    port_text = endpoint.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return fail_with("invalid endpoint");
  }
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc{} || end != port_text.data() + port_text.size()) {
    return fail_with("invalid endpoint port");
  }
  return from_ip_text(host, port);
}

std::string Address::ip_text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(family == Family::v4 ? AF_INET : AF_INET6, ip.data(), buf, sizeof buf);
  return buf;
}

std::string Address::text() const {
  const std::string host = ip_text();
  const std::string port_text = std::to_string(port);
  return family == Family::v4 ? host + ":" + port_text : "[" + host + "]:" + port_text;
}

}  // namespace parlox::ice
