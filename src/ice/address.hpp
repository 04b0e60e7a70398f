// Transport addresses (RFC 8445 §3: an IP address and a UDP port), as the STUN attributes,
// the TURN client and the ICE candidates carry them: the endpoint value of base/net.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "base/net/endpoint.hpp"

namespace parlox::ice {

using Address = net::Endpoint;
using net::Family;

// For tables keyed by address.
struct AddressHash {
  std::size_t operator()(const Address& a) const noexcept {
    const std::string_view ip(reinterpret_cast<const char*>(a.ip.bytes.data()), a.ip.bytes.size());
    return std::hash<std::string_view>{}(ip) ^ (std::size_t{a.port} << 1 | static_cast<std::size_t>(a.ip.family));
  }
};

}  // namespace parlox::ice
