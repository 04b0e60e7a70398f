// The default route as Linux's routing tables list it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/net/gateway.hpp"

namespace parlox::net {
namespace {

// /proc/net/route: addresses are the kernel's 32-bit values in host order (x86: bytes
// reversed), flags 0x3 = up and gateway.
constexpr const char* kRouteV4 =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
    "eth0\t00000000\t0101000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
    "eth0\t0001000A\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
    "wlan0\t00000000\t01C8A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
    "wg0\t00000000\t00000000\t0001\t0\t0\t50\t00000000\t0\t0\t0\n"
    "eth1\t00000000\t0102000A\t0001\t0\t0\t10\t00000000\t0\t0\t0\n";

TEST(Gateway, DefaultRouteV4) {
  struct Case {
    std::string interface_name;
    std::string next_hop;  // empty: none
    std::string chosen;
  };
  const std::vector<Case> cases{
      {"", "10.0.1.1", "eth0"},             // the lowest metric of the routes through a gateway
      {"eth0", "10.0.1.1", "eth0"},
      {"wlan0", "192.168.200.1", "wlan0"},
      {"wg0", "", ""},                       // a default route without a gateway (a tunnel)
      {"eth1", "", ""},                      // not flagged as through a gateway
      {"eth9", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interface_name);
    const auto route = default_route_v4(kRouteV4, c.interface_name);
    if (c.next_hop.empty()) {
      EXPECT_FALSE(route);
      continue;
    }
    ASSERT_TRUE(route);
    EXPECT_EQ(route->next_hop.to_string(), c.next_hop);
    EXPECT_EQ(route->interface_name, c.chosen);
  }
  EXPECT_FALSE(default_route_v4("Iface\tDestination\n", ""));
  EXPECT_FALSE(default_route_v4("eth0\tzz\t0101000A\t0003\t0\t0\t0\t00000000\n", ""));
}

// /proc/net/ipv6_route: dest, its length, source, its length, next hop, metric, refcnt, use,
// flags, interface.
TEST(Gateway, DefaultRouteV6) {
  const std::string table =
      "20010db8000000000000000000000000 40 00000000000000000000000000000000 00 00000000000000000000000000000000 "
      "00000100 00000001 00000000 00000001     eth0\n"
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 fe800000000000000000000000000001 "
      "00000400 00000001 00000000 00000003     eth0\n"
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 00000000000000000000000000000000 "
      "ffffffff 00000001 00000000 00200200       lo\n";
  const auto route = default_route_v6(table, "");
  ASSERT_TRUE(route);
  EXPECT_EQ(route->next_hop.to_string(), "fe80::1");
  EXPECT_EQ(route->interface_name, "eth0");
  EXPECT_FALSE(default_route_v6(table, "lo"));
}

TEST(Gateway, LoopbackHasNone) {
  EXPECT_FALSE(default_gateway(IpAddress::v4({127, 0, 0, 1})));
  // An address no interface holds has no gateway of its own.
  EXPECT_FALSE(default_gateway(IpAddress::v4({192, 0, 2, 77})));
}

}  // namespace
}  // namespace parlox::net
