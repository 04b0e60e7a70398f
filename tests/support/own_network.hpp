// A network of the test process's own, so that the suite does not depend on the machine's
// other programs: a developer's machine may run another parlox or a Moonlight server that
// holds Moonlight's ports on 127.0.0.1 and 127.0.0.2.
//
// As root on Linux, every test executable starts in a network namespace of its own with
// loopback up and one LAN address, kTestLanIpv4 and kTestLanIpv6 on a veth pair, without a
// default route (own_network_main.cpp); the programs it starts inherit it.
// Elsewhere (not root, Windows) the machine's network is shared: a test that needs fixed
// ports asks `skip_unless_free` first and is skipped, saying why, when one is taken.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#define PARLOX_TEST_LAN_IPV4 "10.77.0.2"
#define PARLOX_TEST_LAN_IPV6 "fd77::2"

namespace parlox::testing {

inline constexpr const char* kTestLanIpv4 = PARLOX_TEST_LAN_IPV4;
inline constexpr const char* kTestLanIpv6 = PARLOX_TEST_LAN_IPV6;

// Moves this process into a fresh network namespace with loopback up, when it may (root on
// Linux, and PARLOX_TEST_SHARED_NETWORK unset). Call before any thread or socket exists.
// Gives whether the process now has a network of its own.
bool enter_own_network();
bool in_own_network();

struct FixedPort {
  std::uint16_t port;
  bool udp = false;
};

// The first of `ports` that cannot be bound on `address` now ("127.0.0.2 tcp 47984"), or
// an empty text when all can.
std::string first_taken(const std::string& address, const std::vector<FixedPort>& ports);

// Moonlight's six default ports.
std::vector<FixedPort> moonlight_ports();

}  // namespace parlox::testing

// Skips the running test when one of `ports` is taken on `address` (never in a network of
// the test's own, where nothing else runs).
#define PARLOX_SKIP_UNLESS_FREE(address, ports)                                                   \
  do {                                                                                            \
    if (!::parlox::testing::in_own_network()) {                                                   \
      const std::string parlox_taken = ::parlox::testing::first_taken((address), (ports));        \
      if (!parlox_taken.empty()) GTEST_SKIP() << "skipped: " << parlox_taken << " is held by another program"; \
    }                                                                                             \
  } while (0)
