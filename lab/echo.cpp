/*
 * Echoes TCP bytes and UDP datagrams from coroutines that all run on one background thread. Each
 * listening port has a coroutine that waits for input; an accepted connection or a requested
 * stream gets a further one, so neither holds up its port. Since only that thread touches the
 * sockets and the stream destinations, they need no lock, while the two counters are atomic
 * because callers read them from outside. Sockets are bound before the thread starts, and
 * destruction stops the loop before joining it.
 */
#include "lab/echo.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fcntl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

namespace parlox::lab {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;
// Errors come back as the first tuple element instead of being thrown, so each loop decides
// whether to end or go on.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct StreamAsk {
  double mbit_s = 0;
  int milliseconds = 0;
  int bytes = 0;
};

// The copy supplies the terminating null that sscanf needs and a received datagram lacks. At least
// 8 bytes are required because the sequence number is written into every datagram. A refused
// request is echoed like ordinary data.
std::optional<StreamAsk> parse_stream_request(std::string_view text) {
  StreamAsk ask;
  const std::string copy(text);
  if (std::sscanf(copy.c_str(), "stream %lf %d %d", &ask.mbit_s, &ask.milliseconds, &ask.bytes) != 3) return std::nullopt;
  if (ask.mbit_s <= 0 || ask.milliseconds <= 0 || ask.bytes < 8 || ask.bytes > 65000) return std::nullopt;
  return ask;
}

// Programs that tests start (the client under test) must not inherit the echoes' sockets,
// or a port stays held after the echo has gone.
void close_on_exec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

}  // namespace

std::string stream_request(double mbit_s, int milliseconds, int datagram_bytes) {
  char text[96];
  std::snprintf(text, sizeof text, "stream %.3f %d %d", mbit_s, milliseconds, datagram_bytes);
  return text;
}

struct EchoServer::Impl {
  // Declared first so that it is destroyed last: the sockets below still need their loop when they
  // close.
  asio::io_context loop;
  // Lists keep elements in place as more are added; the coroutines hold references to them, and
  // stream_to uses socket addresses as keys.
  std::list<tcp::acceptor> acceptors;
  std::list<udp::socket> udp_sockets;
  // Where each port's latest stream goes; a ping moves it.
  std::map<const udp::socket*, std::shared_ptr<udp::endpoint>> stream_to;
  std::atomic<uint64_t> tcp_bytes{0};
  std::atomic<uint64_t> datagrams{0};
  std::thread thread;

  asio::awaitable<void> accept(tcp::acceptor& acceptor) {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
      if (ec) co_return;
      close_on_exec(socket.native_handle());
      asio::co_spawn(loop, echo(std::move(socket)), asio::detached);
    }
  }

  // Nothing more is read until the last chunk is fully written, so a slow reader holds back its
  // own sender instead of growing a buffer.
  asio::awaitable<void> echo(tcp::socket socket) {
    std::array<char, 64 * 1024> buf;
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), use_tuple);
      if (ec) break;
      auto [wec, written] = co_await asio::async_write(socket, asio::buffer(buf.data(), n), use_tuple);
      if (wec) break;
      tcp_bytes += written;
    }
    // The peer half-closed (or went away): so do we, after everything was echoed.
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
  }

  asio::awaitable<void> serve(udp::socket& socket) {
    std::array<char, 65536> buf;
    udp::endpoint from;
    for (;;) {
      auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buf), from, use_tuple);
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) continue;
      const std::string_view text(buf.data(), n);
      if (auto ask = parse_stream_request(text)) {
        // A separate copy, because the next receive overwrites `from`. The stream shares it with
        // the map, so a ping can redirect it; a newer request replaces only the map's entry, and
        // an older stream keeps its last address.
        auto to = std::make_shared<udp::endpoint>(from);
        stream_to[&socket] = to;
        asio::co_spawn(loop, stream(socket, to, *ask), asio::detached);
        continue;
      }
      if (text == kStreamPing) {
        if (const auto it = stream_to.find(&socket); it != stream_to.end()) *it->second = from;
        continue;
      }
      boost::system::error_code ignored;
      socket.send_to(asio::buffer(buf.data(), n), from, 0, ignored);
      ++datagrams;
    }
  }

  // Sends on a 1 ms tick whatever the rate owes by then, so the average rate holds whatever
  // the timer's slack.
  asio::awaitable<void> stream(udp::socket& socket, std::shared_ptr<const udp::endpoint> to, StreamAsk ask) {
    // For example, 10 Mbit/s in 1250-byte datagrams gives 1000 per second. After 5 ms, 5 are due;
    // if 2 have gone out, the loop below sends 3.
    const double per_second = ask.mbit_s * 1e6 / 8 / ask.bytes;
    std::vector<uint8_t> datagram(static_cast<size_t>(ask.bytes), 0x5a);
    const auto start = Clock::now();
    const auto end = start + std::chrono::milliseconds(ask.milliseconds);
    asio::steady_timer tick(loop);
    uint64_t sent = 0;
    for (auto now = start; now < end; now = Clock::now()) {
      const auto due = static_cast<uint64_t>(std::chrono::duration<double>(now - start).count() * per_second);
      for (; sent < due; ++sent) {
        for (int i = 0; i < 8; ++i) datagram[i] = static_cast<uint8_t>(sent >> (56 - 8 * i));
        boost::system::error_code ignored;
        // The destination is read afresh for each send, so a ping takes effect mid-stream. A
        // failed send still uses up its number, which the receiver sees as a gap.
        socket.send_to(asio::buffer(datagram), *to, 0, ignored);
      }
      tick.expires_after(std::chrono::milliseconds(1));
      co_await tick.async_wait(use_tuple);
    }
    const std::string tail = "end " + std::to_string(sent);
    boost::system::error_code ignored;
    socket.send_to(asio::buffer(tail), *to, 0, ignored);
  }
};

EchoServer::EchoServer(const std::string& ip, const std::vector<uint16_t>& tcp_ports,
                       const std::vector<uint16_t>& udp_ports)
    : impl_(std::make_unique<Impl>()) {
  const auto address = asio::ip::make_address(ip);
  for (const uint16_t port : tcp_ports) {
    auto& acceptor = impl_->acceptors.emplace_back(impl_->loop);
    const tcp::endpoint at{address, port};
    // Opened and bound in separate steps because address reuse must be set before the bind.
    acceptor.open(at.protocol());
    close_on_exec(acceptor.native_handle());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(at);
    acceptor.listen();
    asio::co_spawn(impl_->loop, impl_->accept(acceptor), asio::detached);
  }
  for (const uint16_t port : udp_ports) {
    auto& socket = impl_->udp_sockets.emplace_back(impl_->loop, udp::endpoint{address, port});
    close_on_exec(socket.native_handle());
    // Room for a burst of the paced stream's datagrams while the far end catches up.
    boost::system::error_code ignored;
    socket.set_option(udp::socket::send_buffer_size(4 << 20), ignored);
    socket.set_option(udp::socket::receive_buffer_size(4 << 20), ignored);
    asio::co_spawn(impl_->loop, impl_->serve(socket), asio::detached);
  }
  impl_->thread = std::thread([this] { impl_->loop.run(); });
}

EchoServer::~EchoServer() {
  // Stopping abandons open connections and streams without waiting for them; the join must then
  // finish before the state the thread uses is freed.
  impl_->loop.stop();
  impl_->thread.join();
}

uint64_t EchoServer::tcp_bytes_echoed() const { return impl_->tcp_bytes; }
uint64_t EchoServer::udp_datagrams_echoed() const { return impl_->datagrams; }

}  // namespace parlox::lab
