// The one bridge between the endpoint values of base/net and Asio's addresses. Addresses
// coming from Asio are unmapped: a dual-stack IPv6 socket reports an IPv4 peer as
// ::ffff:a.b.c.d, and the rest of the program must see the same peer as a.b.c.d whichever
// socket it came through.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/basic_endpoint.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/net/endpoint.hpp"

namespace parlox::net {

inline IpAddress from_asio(boost::asio::ip::address address) {
  namespace ip = boost::asio::ip;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) address = ip::make_address_v4(ip::v4_mapped, address.to_v6());
  if (address.is_v4()) return IpAddress::v4(address.to_v4().to_bytes());
  return IpAddress::v6(address.to_v6().to_bytes());
}

inline boost::asio::ip::address to_asio(const IpAddress& ip) {
  namespace asio_ip = boost::asio::ip;
  if (ip.family == Family::v4) return asio_ip::address_v4({ip.bytes[0], ip.bytes[1], ip.bytes[2], ip.bytes[3]});
  return asio_ip::address_v6(ip.bytes);
}

template <class Protocol>
Endpoint from_asio(const boost::asio::ip::basic_endpoint<Protocol>& endpoint) {
  return {from_asio(endpoint.address()), endpoint.port()};
}

template <class Protocol = boost::asio::ip::udp>
boost::asio::ip::basic_endpoint<Protocol> to_asio(const Endpoint& endpoint) {
  return {to_asio(endpoint.ip), endpoint.port};
}

}  // namespace parlox::net
