// The Windows twin of interfaces_posix.cpp: the adapters' unicast addresses from
// GetAdaptersAddresses, for the adapters that are up.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cstring>

#include "base/net/interfaces.hpp"

namespace parlox::net {

std::vector<InterfaceAddress> interface_addresses() {
  std::vector<InterfaceAddress> out;
  constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  // The list's size is known only by asking; it may grow between two calls.
  std::vector<unsigned char> buffer(16 * 1024);
  ULONG size = static_cast<ULONG>(buffer.size());
  ULONG result = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 3 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    result = ::GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr,
                                    reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (result != NO_ERROR) return out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr; a = a->Next) {
    if (a->OperStatus != IfOperStatusUp) continue;
    const bool loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (sa == nullptr) continue;
      if (sa->sa_family == AF_INET) {
        std::array<std::uint8_t, 4> ip{};
        std::memcpy(ip.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, ip.size());
        out.push_back({IpAddress::v4(ip), loopback});
      } else if (sa->sa_family == AF_INET6) {
        std::array<std::uint8_t, 16> ip{};
        std::memcpy(ip.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, ip.size());
        out.push_back({IpAddress::v6(ip), loopback});
      }
    }
  }
  return out;
}

}  // namespace parlox::net
