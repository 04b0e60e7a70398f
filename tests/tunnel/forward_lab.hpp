// A forwarded path end to end on one event loop, as a game stream uses it:
//
//   client sockets -> [OsSide listens on 127.a.b.1, our stack dials]  (the client)
//     -> two stacks joined in memory (an MTU of 1280 inside)
//     -> [the far stack listens at its tunnel address, OsSide dials 127.a.b.2]  (the host agent)
//     -> kernel TCP and UDP echoes on 127.a.b.2
//
// Both directions of use run in it: OS sockets listening with the stack dialing, and the
// stack listening with OS sockets dialing. Each lab has loopback addresses of its own, so
// labs of several tests do not meet.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "netstack/link.hpp"
#include "tunnel/forward.hpp"
#include "tunnel/ring_link.hpp"

namespace parlox::tunnel::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using namespace std::chrono_literals;
inline constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Waits on the loop until `ready()` holds or `limit` passes; gives `ready()`.
inline asio::awaitable<bool> eventually(std::function<bool()> ready, std::chrono::milliseconds limit = 5000ms) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ready() && std::chrono::steady_clock::now() < end) {
    timer.expires_after(1ms);
    co_await timer.async_wait(kNoThrow);
  }
  co_return ready();
}

// Bytes as a vector. Coroutines build them through this: g++ 12 cannot keep a braced
// list's array in a coroutine frame.
template <class... B>
std::vector<std::uint8_t> bytes(B... b) {
  return {static_cast<std::uint8_t>(b)...};
}

inline asio::awaitable<void> pause(std::chrono::milliseconds d) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, d);
  co_await timer.async_wait(kNoThrow);
}

// A side that passes everything to another and counts it; its UDP dials can be made to
// fail a given number of times.
class CountingSide final : public Side {
 public:
  explicit CountingSide(std::shared_ptr<Side> inner) : inner_(std::move(inner)) {}
  asio::awaitable<Result<std::unique_ptr<Stream>>> dial_tcp(Context ctx, Endpoint to) override {
    ++tcp_dials;
    return inner_->dial_tcp(std::move(ctx), to);
  }
  Result<std::unique_ptr<DatagramConn>> dial_udp(const Endpoint& to) override {
    ++udp_dials;
    if (fail_udp_dials > 0) {
      --fail_udp_dials;
      return fail_with("dial udp " + to_string(to) + ": no buffer space available");
    }
    return inner_->dial_udp(to);
  }
  Result<std::unique_ptr<StreamListener>> listen_tcp(const Endpoint& at) override {
    ++listens;
    return inner_->listen_tcp(at);
  }
  Result<std::unique_ptr<PacketEndpoint>> listen_udp(const Endpoint& at) override {
    ++listens;
    return inner_->listen_udp(at);
  }
  asio::any_io_executor executor() const override { return inner_->executor(); }

  int tcp_dials = 0;
  int udp_dials = 0;
  int listens = 0;
  int fail_udp_dials = 0;

 private:
  std::shared_ptr<Side> inner_;
};

// Kernel services on the far end.
//
// TCP: echoes everything, and after the peer's half-close half-closes too.
inline asio::awaitable<void> tcp_echo_connection(tcp::socket socket) {
  // Not zero-filled: a thousand idle echoes cost no memory for pages they never use.
  constexpr std::size_t kBuffer = 64 * 1024;
  auto buffer = std::make_unique_for_overwrite<char[]>(kBuffer);
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer.get(), kBuffer), kNoThrow);
    if (ec) break;
    auto [wec, w] = co_await asio::async_write(socket, asio::buffer(buffer.get(), n), kNoThrow);
    (void)w;
    if (wec) co_return;
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

inline asio::awaitable<void> tcp_echo(std::shared_ptr<tcp::acceptor> acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(kNoThrow);
    if (ec) co_return;
    asio::co_spawn(acceptor->get_executor(), tcp_echo_connection(std::move(socket)), asio::detached);
  }
}

// UDP: sends every datagram back to its sender.
inline asio::awaitable<void> udp_echo(std::shared_ptr<udp::socket> socket) {
  std::vector<std::uint8_t> buffer(65536);
  udp::endpoint from;
  for (;;) {
    auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buffer), from, kNoThrow);
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
    if (ec) continue;
    (void)co_await socket->async_send_to(asio::buffer(buffer.data(), n), from, kNoThrow);
  }
}

struct ForwardLab {
  asio::io_context loop;
  std::vector<std::string> lines;
  Logger logger{Level::debug, [this](std::string_view line) { lines.emplace_back(line); }};

  // This side's tunnel address and the host agent's.
  asio::ip::address client_tunnel = asio::ip::make_address("10.77.0.1");
  asio::ip::address host_tunnel = asio::ip::make_address("10.77.0.2");
  // Where Moonlight connects, and where the host's services answer.
  asio::ip::address listen_ip;
  asio::ip::address service_ip;

  std::unique_ptr<netstack::Stack> client_stack;
  std::unique_ptr<netstack::Stack> host_stack;
  netstack::testing::Link link;
  // Instead of `link` when the lab is built quiet: no allocation per packet.
  std::unique_ptr<RingLink> ring;
  std::shared_ptr<OsSide> os;
  std::shared_ptr<CountingSide> client_dialer;
  std::shared_ptr<CountingSide> host_dialer;
  Context ctx = Context::with_cancel(Context::background());
  Context host_ctx = Context::with_cancel(Context::background());
  std::vector<std::shared_ptr<tcp::acceptor>> tcp_services;
  std::vector<std::shared_ptr<udp::socket>> udp_services;

  // `id` picks the loopback addresses 127.77.<id>.1 and .2; `host_mtu` is the far
  // stack's MTU (above 1280 it sends a large datagram whole, else in fragments).
  explicit ForwardLab(int id, std::size_t host_mtu = 1280, bool quiet_link = false)
      : listen_ip(asio::ip::make_address("127.77." + std::to_string(id) + ".1")),
        service_ip(asio::ip::make_address("127.77." + std::to_string(id) + ".2")) {
    netstack::StackOptions client_options{.addresses = {client_tunnel}};
    netstack::StackOptions host_options{.addresses = {host_tunnel}, .mtu = host_mtu};
    client_stack = std::move(*netstack::Stack::create(loop.get_executor(), client_options));
    host_stack = std::move(*netstack::Stack::create(loop.get_executor(), host_options));
    if (quiet_link) {
      ring = std::make_unique<RingLink>(loop, *client_stack, *host_stack);
    } else {
      link.connect(loop, *client_stack, *host_stack);
    }
    os = std::make_shared<OsSide>(loop.get_executor());
    client_dialer = std::make_shared<CountingSide>(std::make_shared<NetstackSide>(client_stack.get()));
    host_dialer = std::make_shared<CountingSide>(os);
  }
  ~ForwardLab() {
    ctx.cancel();
    host_ctx.cancel();
    for (auto& a : tcp_services) a->close();
    for (auto& s : udp_services) s->close();
    loop.poll();
    client_stack->close();
    host_stack->close();
  }

  // The host agent's forwarders and the echoes behind them.
  Result<> start_host(const std::vector<protocol::MoonlightPort>& ports, bool with_echoes = true) {
    for (const auto& p : ports) {
      if (!with_echoes) break;
      if (p.protocol == "tcp") {
        auto a = std::make_shared<tcp::acceptor>(loop, tcp::endpoint(service_ip, static_cast<std::uint16_t>(p.port)));
        asio::co_spawn(loop, tcp_echo(a), asio::detached);
        tcp_services.push_back(a);
      } else {
        auto s = std::make_shared<udp::socket>(loop, udp::endpoint(service_ip, static_cast<std::uint16_t>(p.port)));
        asio::co_spawn(loop, udp_echo(s), asio::detached);
        udp_services.push_back(s);
      }
    }
    auto host_net = std::make_shared<NetstackSide>(host_stack.get());
    return forward(host_ctx, host_net, host_dialer, host_tunnel, service_ip, ports, logger);
  }

  // The client's forwarders, as the connection run opens them.
  Result<> start_client(const std::vector<protocol::MoonlightPort>& ports, const ForwardOptions& options = {}) {
    return forward(ctx, os, client_dialer, listen_ip, host_tunnel, ports, logger, options);
  }

  bool logged(std::string_view text) const {
    for (const auto& l : lines) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

}  // namespace parlox::tunnel::testing
