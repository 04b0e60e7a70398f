#include "support/own_network.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdio>
#include <cstdlib>

#ifdef __linux__
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#endif

namespace parlox::testing {
namespace {

bool own_network = false;

#ifdef __linux__
constexpr const char* kLanCommand =
    "ip link add parlox0 type veth peer name parlox1 && ip addr add " PARLOX_TEST_LAN_IPV4
    "/24 dev parlox0 && ip -6 addr add " PARLOX_TEST_LAN_IPV6 "/64 dev parlox0 nodad && ip link set parlox0 up && "
    "ip link set parlox1 up";
#endif

#ifdef __linux__
bool bring_loopback_up() {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(s, SIOCGIFFLAGS, &request) == 0;
  if (up) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    up = ::ioctl(s, SIOCSIFFLAGS, &request) == 0;
  }
  ::close(s);
  return up;
}
#endif

}  // namespace

bool enter_own_network() {
#ifdef __linux__
  if (::geteuid() != 0 || std::getenv("PARLOX_TEST_SHARED_NETWORK") != nullptr) return false;
  // Already in a namespace made for the tests (a wrapper script made it): stay there.
  if (std::getenv("PARLOX_TEST_OWN_NETWORK") != nullptr) return own_network = true;
  if (::unshare(CLONE_NEWNET) != 0 || !bring_loopback_up()) return false;
  // A LAN address besides loopback, as a machine has, for programs that gather their
  // candidates from the interfaces (parlox leaves loopback out); no default route, so
  // nothing can leave for a gateway.
  if (std::system(kLanCommand) != 0) std::fprintf(stderr, "own network: no LAN address (%s)\n", kLanCommand);
  ::setenv("PARLOX_TEST_OWN_NETWORK", "1", 1);
  own_network = true;
#endif
  return own_network;
}

bool in_own_network() { return own_network; }

std::string first_taken(const std::string& address, const std::vector<FixedPort>& ports) {
  namespace asio = boost::asio;
  asio::io_context io;
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(address, ec);
  if (ec) return address + " (not an address)";
  for (const auto& p : ports) {
    if (p.udp) {
      asio::ip::udp::socket s(io);
      s.open(ip.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), ec);
      if (!ec) s.bind({ip, p.port}, ec);
    } else {
      asio::ip::tcp::acceptor s(io);
      s.open(ip.is_v4() ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), ec);
      if (!ec) s.set_option(asio::socket_base::reuse_address(true), ec);
      if (!ec) s.bind({ip, p.port}, ec);
    }
    if (ec) return address + (p.udp ? " udp " : " tcp ") + std::to_string(p.port);
  }
  return {};
}

std::vector<FixedPort> moonlight_ports() {
  return {{47984}, {47989}, {48010}, {47999, true}, {48100, true}, {48200, true}};
}

}  // namespace parlox::testing
