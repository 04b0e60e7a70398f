// TCP over a stack: connections with awaitable reads and writes, and listeners. One task
// may read while another writes; two concurrent reads (or writes) on one connection are
// not allowed. Every operation fails with ErrClosed once the connection, or its stack,
// is closed; closing wakes whatever waits. Nagle's algorithm is off: a write goes out at
// once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <span>

#include "netstack/socket.hpp"

namespace parlox::netstack {

namespace detail {
struct TcpState;
struct ListenState;
}  // namespace detail

class TcpConn {
 public:
  TcpConn() = default;
  explicit TcpConn(std::shared_ptr<detail::TcpState> state) : state_(std::move(state)) {}
  TcpConn(TcpConn&&) noexcept = default;
  TcpConn& operator=(TcpConn&& other) noexcept;
  ~TcpConn();

  // Some bytes (at least one), ErrEof after the peer's FIN, or the connection's error.
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer);
  // All of `data`, waiting for send-buffer room as often as it takes.
  asio::awaitable<Result<>> write(std::span<const std::uint8_t> data);
  // Sends FIN once what was written is out; reading goes on.
  Result<> close_write();
  // Ends the connection (a reset when unread data is left, as usual for TCP).
  void close();

  bool is_open() const;
  asio::ip::tcp::endpoint local_endpoint() const;
  asio::ip::tcp::endpoint remote_endpoint() const;

 private:
  std::shared_ptr<detail::TcpState> state_;
};

class TcpListener {
 public:
  TcpListener() = default;
  explicit TcpListener(std::shared_ptr<detail::ListenState> state) : state_(std::move(state)) {}
  TcpListener(TcpListener&&) noexcept = default;
  TcpListener& operator=(TcpListener&& other) noexcept;
  ~TcpListener();

  // The next connection; ErrClosed once the listener or its stack closed.
  asio::awaitable<Result<TcpConn>> accept();
  void close();
  std::uint16_t port() const;

 private:
  std::shared_ptr<detail::ListenState> state_;
};

}  // namespace parlox::netstack
