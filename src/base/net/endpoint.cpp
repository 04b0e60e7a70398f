#include "base/net/endpoint.hpp"

#include <charconv>
#include <cstring>

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

namespace parlox::net {

IpAddress IpAddress::v4(std::array<std::uint8_t, 4> ip4) {
  IpAddress ip;
  std::memcpy(ip.bytes.data(), ip4.data(), ip4.size());
  return ip;
}

IpAddress IpAddress::v6(std::array<std::uint8_t, 16> ip6) { return {Family::v6, ip6}; }

Result<IpAddress> IpAddress::parse(std::string_view text) {
  // inet_pton wants a terminated string; an address is never longer than this.
  char buf[INET6_ADDRSTRLEN + 1] = {};
  // A NUL inside the text would end inet_pton's string early and pass what precedes it.
  if (text.empty() || text.size() > INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos) {
    return fail_with("invalid IP address");
  }
  std::memcpy(buf, text.data(), text.size());
  IpAddress ip;
  ip.family = text.find(':') == std::string_view::npos ? Family::v4 : Family::v6;
  if (inet_pton(ip.family == Family::v4 ? AF_INET : AF_INET6, buf, ip.bytes.data()) != 1) {
    return fail_with("invalid IP address");
  }
  return ip;
}

std::string IpAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(family == Family::v4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

Result<Endpoint> Endpoint::parse(std::string_view text) {
  auto parts = split_host_port(text);
  if (!parts) return fail_with("invalid endpoint");
  std::uint16_t port = 0;
  const auto& port_text = parts->port;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc{} || end != port_text.data() + port_text.size()) {
    return fail_with("invalid endpoint port");
  }
  auto ip = IpAddress::parse(parts->host);
  if (!ip) return fail_with(ip.error());
  if (text.starts_with('[') != (ip->family == Family::v6)) return fail_with("invalid endpoint");
  return Endpoint{*ip, port};
}

std::string Endpoint::to_string() const { return join_host_port(ip.to_string(), std::to_string(port)); }

Result<HostPort> split_host_port(std::string_view text) {
  constexpr std::string_view kBrackets = "[]";
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return fail_with("missing port in address");
    }
    const HostPort parts{text.substr(1, close - 1), text.substr(close + 2)};
    if (parts.host.find('[') != std::string_view::npos || parts.port.find_first_of(kBrackets) != std::string_view::npos) {
      return fail_with("unexpected bracket in address");
    }
    return parts;
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail_with("missing port in address");
  const HostPort parts{text.substr(0, colon), text.substr(colon + 1)};
  if (parts.host.find(':') != std::string_view::npos) return fail_with("too many colons in address");
  if (text.find_first_of(kBrackets) != std::string_view::npos) return fail_with("unexpected bracket in address");
  return parts;
}

std::string join_host_port(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(port);
}

}  // namespace parlox::net
