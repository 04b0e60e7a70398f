// The addresses of this computer's network interfaces, as the operating system lists them.
// interfaces_posix.cpp reads them with getifaddrs; a Windows build puts
// interfaces_windows.cpp (GetAdaptersAddresses) in its place.
#pragma once

#include <vector>

#include "base/net/endpoint.hpp"

namespace parlox::net {

struct InterfaceAddress {
  IpAddress ip;
  bool loopback = false;
};

// Every IPv4 and IPv6 address of the interfaces that are up, in the system's order; empty
// when the list cannot be read.
std::vector<InterfaceAddress> interface_addresses();

}  // namespace parlox::net
