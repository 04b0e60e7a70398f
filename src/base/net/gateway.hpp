// The default gateway of the interface that holds a local address, from the platform's
// routing table: the one router that port mapping (PCP, NAT-PMP) may ask. gateway_posix.cpp
// reads Linux's tables under /proc/net; gateway_windows.cpp asks GetIpForwardTable2.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/net/endpoint.hpp"

namespace parlox::net {

struct Gateway {
  IpAddress ip;
  // The interface's index: an IPv6 gateway is mostly link-local, reached only through it.
  unsigned interface_index = 0;
  friend bool operator==(const Gateway&, const Gateway&) = default;
};

// The next hop of the default route (IPv4 for an IPv4 `local`, IPv6 for an IPv6 one) on the
// interface that holds `local`, the one with the lowest metric; an unspecified `local` takes
// the default route of any interface. Empty without one (or when the table cannot be read).
std::optional<Gateway> default_gateway(const IpAddress& local);

// Linux's /proc/net/route and /proc/net/ipv6_route as text: the default route of
// `interface_name` (any, when empty) with the lowest metric. Kept apart from the files so that
// tests can hand in tables.
struct DefaultRoute {
  IpAddress next_hop;
  std::string interface_name;
};
std::optional<DefaultRoute> default_route_v4(std::string_view table, std::string_view interface_name);
std::optional<DefaultRoute> default_route_v6(std::string_view table, std::string_view interface_name);

}  // namespace parlox::net
