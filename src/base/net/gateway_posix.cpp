// Linux keeps its routing tables as text under /proc/net; other POSIX systems have none
// there, and find no gateway (port mapping then asks nobody).
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "base/net/gateway.hpp"

namespace parlox::net {
namespace {

constexpr unsigned kRouteUp = 0x1;       // RTF_UP
constexpr unsigned kRouteGateway = 0x2;  // RTF_GATEWAY

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    const auto start = at;
    while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
    if (at > start) out.push_back(line.substr(start, at - start));
  }
  return out;
}

std::optional<std::uint32_t> hex32(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Sixteen bytes written as 32 hexadecimal digits, in order.
std::optional<std::array<std::uint8_t, 16>> hex128(std::string_view text) {
  if (text.size() != 32) return std::nullopt;
  std::array<std::uint8_t, 16> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto [end, ec] = std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, out[i], 16);
    if (ec != std::errc() || end != text.data() + 2 * i + 2) return std::nullopt;
  }
  return out;
}

bool wanted(std::string_view iface, std::string_view interface_name) {
  return interface_name.empty() || iface == interface_name;
}

// The name of the interface that holds `local`; empty when none does.
std::string interface_holding(const IpAddress& local) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::string name;
  for (auto* i = list; i != nullptr && name.empty(); i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    if (i->ifa_addr->sa_family == AF_INET && local.family == Family::v4) {
      if (std::memcmp(&reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, local.bytes.data(), 4) == 0) {
        name = i->ifa_name;
      }
    } else if (i->ifa_addr->sa_family == AF_INET6 && local.family == Family::v6) {
      if (std::memcmp(&reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, local.bytes.data(), 16) == 0) {
        name = i->ifa_name;
      }
    }
  }
  freeifaddrs(list);
  return name;
}

// The calling thread's own view of the tables: a thread may sit in a network namespace of
// its own, and /proc/net shows the process's.
std::string read_table(const char* name) {
  std::ifstream in(std::string("/proc/thread-self/net/") + name);
  if (!in) in.open(std::string("/proc/net/") + name);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// Iface Destination Gateway Flags RefCnt Use Metric Mask ...; the addresses are the
// kernel's 32-bit values printed in host order, so their bytes in memory are the address's.
std::optional<DefaultRoute> default_route_v4(std::string_view table, std::string_view interface_name) {
  std::optional<DefaultRoute> best;
  std::uint32_t best_metric = std::numeric_limits<std::uint32_t>::max();
  std::istringstream lines{std::string(table)};
  for (std::string line; std::getline(lines, line);) {
    const auto f = fields_of(line);
    if (f.size() < 8 || !wanted(f[0], interface_name)) continue;
    const auto destination = hex32(f[1]), gateway = hex32(f[2]), flags = hex32(f[3]), mask = hex32(f[7]);
    std::uint32_t metric = 0;
    if (std::from_chars(f[6].data(), f[6].data() + f[6].size(), metric).ec != std::errc()) continue;
    if (!destination || !gateway || !flags || !mask || *destination != 0 || *mask != 0 || *gateway == 0) continue;
    if ((*flags & (kRouteUp | kRouteGateway)) != (kRouteUp | kRouteGateway) || metric >= best_metric) continue;
    std::array<std::uint8_t, 4> ip{};
    std::memcpy(ip.data(), &*gateway, ip.size());
    best = DefaultRoute{IpAddress::v4(ip), std::string(f[0])};
    best_metric = metric;
  }
  return best;
}

// dest dest_len src src_len next_hop metric refcnt use flags iface, in hexadecimal.
std::optional<DefaultRoute> default_route_v6(std::string_view table, std::string_view interface_name) {
  std::optional<DefaultRoute> best;
  std::uint32_t best_metric = std::numeric_limits<std::uint32_t>::max();
  std::istringstream lines{std::string(table)};
  for (std::string line; std::getline(lines, line);) {
    const auto f = fields_of(line);
    if (f.size() < 10 || !wanted(f[9], interface_name)) continue;
    const auto prefix = hex32(f[1]), metric = hex32(f[5]), flags = hex32(f[8]);
    const auto hop = hex128(f[4]);
    if (!prefix || !metric || !flags || !hop || *prefix != 0) continue;
    if (*hop == std::array<std::uint8_t, 16>{}) continue;
    if ((*flags & (kRouteUp | kRouteGateway)) != (kRouteUp | kRouteGateway) || *metric >= best_metric) continue;
    best = DefaultRoute{IpAddress::v6(*hop), std::string(f[9])};
    best_metric = *metric;
  }
  return best;
}

std::optional<Gateway> default_gateway(const IpAddress& local) {
  const bool unspecified = local == IpAddress{.family = local.family};
  const auto interface_name = unspecified ? std::string() : interface_holding(local);
  // A local address that no interface holds has no gateway of its own.
  if (interface_name.empty() && !unspecified) return std::nullopt;
  const bool v4 = local.family == Family::v4;
  const auto table = read_table(v4 ? "route" : "ipv6_route");
  const auto route = v4 ? default_route_v4(table, interface_name) : default_route_v6(table, interface_name);
  if (!route) return std::nullopt;
  return Gateway{route->next_hop, ::if_nametoindex(route->interface_name.c_str())};
}

}  // namespace parlox::net
