// The Windows twin of gateway_posix.cpp: the interface that holds the local address from
// GetUnicastIpAddressTable, its default route from GetIpForwardTable2.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <cstring>
#include <limits>

#include "base/net/gateway.hpp"

namespace parlox::net {
namespace {

bool holds(const SOCKADDR_INET& address, const IpAddress& ip) {
  if (ip.family == Family::v4) {
    return address.si_family == AF_INET && std::memcmp(&address.Ipv4.sin_addr, ip.bytes.data(), 4) == 0;
  }
  return address.si_family == AF_INET6 && std::memcmp(&address.Ipv6.sin6_addr, ip.bytes.data(), 16) == 0;
}

std::optional<IpAddress> address_of(const SOCKADDR_INET& address) {
  if (address.si_family == AF_INET) {
    std::array<std::uint8_t, 4> ip{};
    std::memcpy(ip.data(), &address.Ipv4.sin_addr, ip.size());
    if (ip == std::array<std::uint8_t, 4>{}) return std::nullopt;
    return IpAddress::v4(ip);
  }
  if (address.si_family == AF_INET6) {
    std::array<std::uint8_t, 16> ip{};
    std::memcpy(ip.data(), &address.Ipv6.sin6_addr, ip.size());
    if (ip == std::array<std::uint8_t, 16>{}) return std::nullopt;
    return IpAddress::v6(ip);
  }
  return std::nullopt;
}

// The index of the interface that holds `local`, 0 when none does.
NET_IFINDEX interface_holding(const IpAddress& local, ADDRESS_FAMILY family) {
  MIB_UNICASTIPADDRESS_TABLE* table = nullptr;
  if (::GetUnicastIpAddressTable(family, &table) != NO_ERROR) return 0;
  NET_IFINDEX index = 0;
  for (ULONG i = 0; i < table->NumEntries && index == 0; ++i) {
    if (holds(table->Table[i].Address, local)) index = table->Table[i].InterfaceIndex;
  }
  ::FreeMibTable(table);
  return index;
}

}  // namespace

// The routing-table parsers read Linux's text; Windows has no such text.
std::optional<DefaultRoute> default_route_v4(std::string_view, std::string_view) { return std::nullopt; }
std::optional<DefaultRoute> default_route_v6(std::string_view, std::string_view) { return std::nullopt; }

std::optional<Gateway> default_gateway(const IpAddress& local) {
  const ADDRESS_FAMILY family = local.family == Family::v4 ? AF_INET : AF_INET6;
  const bool unspecified = local == IpAddress{.family = local.family};
  const NET_IFINDEX wanted = unspecified ? 0 : interface_holding(local, family);
  if (wanted == 0 && !unspecified) return std::nullopt;
  MIB_IPFORWARD_TABLE2* table = nullptr;
  if (::GetIpForwardTable2(family, &table) != NO_ERROR) return std::nullopt;
  std::optional<Gateway> best;
  ULONG best_metric = std::numeric_limits<ULONG>::max();
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const auto& row = table->Table[i];
    if (row.DestinationPrefix.PrefixLength != 0 || (wanted != 0 && row.InterfaceIndex != wanted)) continue;
    const auto hop = address_of(row.NextHop);
    if (!hop || row.Metric >= best_metric) continue;
    best = Gateway{*hop, row.InterfaceIndex};
    best_metric = row.Metric;
  }
  ::FreeMibTable(table);
  return best;
}

}  // namespace parlox::net
