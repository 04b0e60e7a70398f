#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "base/net/interfaces.hpp"

namespace parlox::net {

std::vector<InterfaceAddress> interface_addresses() {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (auto* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0) continue;
    const bool loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
    if (i->ifa_addr->sa_family == AF_INET) {
      std::array<std::uint8_t, 4> ip{};
      std::memcpy(ip.data(), &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, ip.size());
      out.push_back({IpAddress::v4(ip), loopback});
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      std::array<std::uint8_t, 16> ip{};
      std::memcpy(ip.data(), &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, ip.size());
      out.push_back({IpAddress::v6(ip), loopback});
    }
  }
  freeifaddrs(list);
  return out;
}

}  // namespace parlox::net
