// UDP over a stack: an endpoint dialed to one peer, or an unconnected one that takes
// datagrams from anyone. Received datagrams wait in a bounded queue (the oldest stay, new
// ones are dropped when it is full), as a socket's receive buffer would. Sending never
// waits. Every operation fails with ErrClosed once the endpoint, or its stack, is closed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "netstack/socket.hpp"

namespace parlox::netstack {

namespace detail {
struct UdpState;
}

class UdpConn {
 public:
  UdpConn() = default;
  explicit UdpConn(std::shared_ptr<detail::UdpState> state) : state_(std::move(state)) {}
  UdpConn(UdpConn&&) noexcept = default;
  UdpConn& operator=(UdpConn&& other) noexcept;
  ~UdpConn();

  // One datagram, cut to the buffer's size if longer.
  asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buffer);
  asio::awaitable<Result<std::pair<std::size_t, asio::ip::udp::endpoint>>> read_from(std::span<std::uint8_t> buffer);
  // To the dialed peer.
  Result<> send(std::span<const std::uint8_t> datagram);
  Result<> send_to(std::span<const std::uint8_t> datagram, const asio::ip::udp::endpoint& to);
  void close();

  bool is_open() const;
  // Datagrams waiting: a read now returns without waiting while this is not zero.
  std::size_t waiting() const;
  asio::ip::udp::endpoint local_endpoint() const;
  asio::ip::udp::endpoint remote_endpoint() const;

 private:
  std::shared_ptr<detail::UdpState> state_;
};

}  // namespace parlox::netstack
