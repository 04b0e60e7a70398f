// Transport addresses (RFC 8445 §3: an IP address and a UDP port), as the STUN attributes,
// the TURN client and the ICE candidates carry them: the endpoint value of base/net.
#pragma once

#include "base/net/endpoint.hpp"

namespace parlox::ice {

using Address = net::Endpoint;
using net::Family;

}  // namespace parlox::ice
