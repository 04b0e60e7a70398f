// Conversions between Asio's addresses and lwIP's, for the binding's own sources.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstring>

#include "lwip/ip_addr.h"

namespace parlox::netstack::detail {

inline ip_addr_t to_lwip(const boost::asio::ip::address& a) {
  ip_addr_t out{};
  if (a.is_v4()) {
    const auto bytes = a.to_v4().to_bytes();
    IP_SET_TYPE_VAL(out, IPADDR_TYPE_V4);
    std::memcpy(&ip_2_ip4(&out)->addr, bytes.data(), 4);
  } else {
    const auto bytes = a.to_v6().to_bytes();
    IP_SET_TYPE_VAL(out, IPADDR_TYPE_V6);
    std::memcpy(ip_2_ip6(&out)->addr, bytes.data(), 16);
    ip6_addr_clear_zone(ip_2_ip6(&out));
  }
  return out;
}

inline boost::asio::ip::address from_lwip(const ip_addr_t& a) {
  if (IP_IS_V6_VAL(a)) {
    boost::asio::ip::address_v6::bytes_type bytes{};
    std::memcpy(bytes.data(), ip_2_ip6(&a)->addr, 16);
    return boost::asio::ip::address_v6(bytes);
  }
  boost::asio::ip::address_v4::bytes_type bytes{};
  std::memcpy(bytes.data(), &ip_2_ip4(&a)->addr, 4);
  return boost::asio::ip::address_v4(bytes);
}

}  // namespace parlox::netstack::detail
