// Forwarded ports end to end: kernel sockets as Moonlight, our forwarder on loopback, two
// stacks joined in memory as the tunnel, the host agent's forwarder in the far stack and
// kernel echoes behind it. What is checked: data both ways with half-closes, flows and
// their expiry on a driven clock, failed dials, listen failures and the end by
// cancellation, with the log lines they leave.
#include "tunnel/forward.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>

#include "support/coroutine_test.hpp"
#include "support/own_network.hpp"
#include "tunnel/forward_lab.hpp"

namespace parlox::tunnel {
namespace {

using parlox::testing::run;
using protocol::MoonlightPort;
using namespace testing;

std::uint8_t pattern(std::size_t i) { return static_cast<std::uint8_t>(i * 13 + (i >> 10)); }

std::vector<std::uint8_t> pattern_bytes(std::size_t n, std::size_t from = 0) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = pattern(from + i);
  return out;
}

asio::awaitable<std::optional<tcp::socket>> connect_to(asio::ip::address ip, std::uint16_t port) {
  const auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  auto [ec] = co_await socket.async_connect(tcp::endpoint(ip, port), kNoThrow);
  if (ec) co_return std::nullopt;
  co_return std::move(socket);
}

// Everything until the end of stream; `error` tells whether it ended with an error
// (a reset) rather than a FIN.
asio::awaitable<std::vector<std::uint8_t>> read_to_end(tcp::socket& socket, bool* error = nullptr) {
  std::vector<std::uint8_t> all;
  std::vector<std::uint8_t> buffer(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kNoThrow);
    all.insert(all.end(), buffer.begin(), buffer.begin() + static_cast<long>(n));
    if (ec) {
      if (error != nullptr) *error = ec != asio::error::eof;
      co_return all;
    }
  }
}

// One datagram from `socket` within `limit`, or none.
asio::awaitable<std::optional<std::vector<std::uint8_t>>> receive_within(udp::socket& socket,
                                                                         std::chrono::milliseconds limit) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  timer.async_wait([&socket](boost::system::error_code ec) {
    if (!ec) socket.cancel();
  });
  std::vector<std::uint8_t> buffer(65536);
  udp::endpoint from;
  auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), from, kNoThrow);
  timer.cancel();
  if (ec) co_return std::nullopt;
  buffer.resize(n);
  co_return buffer;
}

udp::socket client_udp(asio::io_context& loop) { return udp::socket(loop, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)); }

asio::awaitable<bool> echoed(udp::socket& socket, udp::endpoint to, std::vector<std::uint8_t> datagram) {
  auto [ec, n] = co_await socket.async_send_to(asio::buffer(datagram), to, kNoThrow);
  (void)n;
  if (ec) co_return false;
  auto back = co_await receive_within(socket, 3000ms);
  co_return back && *back == datagram;
}

// True once a new socket of that kind can take the endpoint: the forwarder let go of it.
bool tcp_free(asio::io_context& loop, const tcp::endpoint& at) {
  tcp::acceptor probe(loop);
  boost::system::error_code ec;
  probe.open(at.protocol(), ec);
  // Relayed connections still hold the port; only a listener would refuse this.
  probe.set_option(tcp::acceptor::reuse_address(true), ec);
  probe.bind(at, ec);
  return !ec;
}
bool udp_free(asio::io_context& loop, const udp::endpoint& at) {
  udp::socket probe(loop);
  boost::system::error_code ec;
  probe.open(at.protocol(), ec);
  probe.bind(at, ec);
  return !ec;
}

// Starts the far end's forwarder (with its echoes), then ours; a failure says which and why.
::testing::AssertionResult both_started(ForwardLab& lab, const std::vector<MoonlightPort>& ports) {
  if (auto host = lab.start_host(ports); !host) return ::testing::AssertionFailure() << "host: " << host.error().message();
  if (auto client = lab.start_client(ports); !client) {
    return ::testing::AssertionFailure() << "client: " << client.error().message();
  }
  return ::testing::AssertionSuccess();
}

TEST(Forward, TcpBothWaysWhenTheClientHalfClosesFirst) {
  ForwardLab lab(1);
  const std::vector<MoonlightPort> ports = {{47989, "tcp"}};
  ASSERT_TRUE(both_started(lab, ports));
  run(lab.loop, [&]() -> asio::awaitable<void> {
    auto socket = co_await connect_to(lab.listen_ip, 47989);
    CO_ASSERT(socket.has_value());
    // The echo answers while we still send; after our half-close its replies still
    // arrive, and its own FIN comes only after it read ours.
    std::vector<std::uint8_t> back;
    bool done = false;
    asio::co_spawn(lab.loop, [&]() -> asio::awaitable<void> {
      back = co_await read_to_end(*socket);
      done = true;
    }, asio::detached);
    const auto sent = pattern_bytes(3 << 20);
    auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(sent), kNoThrow);
    CO_ASSERT(!ec);
    (void)n;
    socket->shutdown(tcp::socket::shutdown_send);
    CO_ASSERT(co_await eventually([&] { return done; }, 20000ms));
    EXPECT_TRUE(back == sent) << back.size() << " bytes came back of " << sent.size();
  }());
  EXPECT_FALSE(lab.logged("dial failed"));
}

TEST(Forward, TcpBothWaysWhenTheFarEndHalfClosesFirst) {
  ForwardLab lab(2);
  const std::vector<MoonlightPort> ports = {{48010, "tcp"}};
  ASSERT_TRUE(lab.start_host(ports, /*with_echoes=*/false).has_value());
  {
    auto started = lab.start_client(ports);
    ASSERT_TRUE(started.has_value()) << started.error().message();
  }
  // The far service greets, half-closes, and then still reads what the client sends.
  tcp::acceptor service(lab.loop, tcp::endpoint(lab.service_ip, 48010));
  const auto greeting = pattern_bytes(200 * 1024);
  std::size_t service_read = 0;
  bool service_saw_end = false;
  asio::co_spawn(lab.loop, [&]() -> asio::awaitable<void> {
    auto [ec, socket] = co_await service.async_accept(kNoThrow);
    if (ec) co_return;
    co_await asio::async_write(socket, asio::buffer(greeting), kNoThrow);
    socket.shutdown(tcp::socket::shutdown_send);
    bool error = true;
    service_read = (co_await read_to_end(socket, &error)).size();
    service_saw_end = !error;
  }, asio::detached);
  run(lab.loop, [&]() -> asio::awaitable<void> {
    auto socket = co_await connect_to(lab.listen_ip, 48010);
    CO_ASSERT(socket.has_value());
    bool error = true;
    const auto got = co_await read_to_end(*socket, &error);
    EXPECT_FALSE(error);
    EXPECT_TRUE(got == greeting) << got.size();
    // The stream towards the far end is still open after its end reached us.
    const auto late = pattern_bytes(300 * 1024);
    auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(late), kNoThrow);
    CO_ASSERT(!ec);
    (void)n;
    socket->shutdown(tcp::socket::shutdown_send);
    CO_ASSERT(co_await eventually([&] { return service_saw_end; }, 10000ms));
    EXPECT_EQ(service_read, late.size());
  }());
}

TEST(Forward, EmptyListOpensNothing) {
  ForwardLab lab(3);
  auto listener = std::make_shared<CountingSide>(lab.os);
  EXPECT_TRUE(forward(lab.ctx, listener, lab.client_dialer, lab.listen_ip, lab.host_tunnel, {}, lab.logger).has_value());
  EXPECT_EQ(listener->listens, 0);
}

TEST(Forward, UpperCaseProtocolIsUnknownAndEarlierPortsServeUntilCancelled) {
  ForwardLab lab(4);
  ASSERT_TRUE(lab.start_host({{47998, "udp"}}).has_value());
  auto listener = std::make_shared<CountingSide>(lab.os);
  const std::vector<MoonlightPort> ports = {{47998, "udp"}, {47989, "TCP"}, {48010, "tcp"}};
  auto opened = forward(lab.ctx, listener, lab.client_dialer, lab.listen_ip, lab.host_tunnel, ports, lab.logger);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message(), "tunnel: unknown protocol \"TCP\"");
  EXPECT_EQ(listener->listens, 1) << "nothing after the unknown protocol is tried";
  run(lab.loop, [&]() -> asio::awaitable<void> {
    auto client = client_udp(lab.loop);
    EXPECT_TRUE(co_await echoed(client, {lab.listen_ip, 47998}, bytes(1, 2, 3)));
    EXPECT_FALSE((co_await connect_to(lab.listen_ip, 48010)).has_value());
    lab.ctx.cancel();
    EXPECT_TRUE(co_await eventually([&] { return udp_free(lab.loop, {lab.listen_ip, 47998}); }));
  }());
}

// A list from the network is checked whole before anything opens: the bad entry comes
// last in each case, and nothing before it is opened either.
TEST(Forward, PortListsThatCannotBeForwardedOpenNothing) {
  auto many = [](int n) {
    std::vector<MoonlightPort> ports;
    for (int i = 0; i < n; ++i) ports.push_back({47000 + i, i % 2 ? "udp" : "tcp"});
    return ports;
  };
  auto with = [](std::vector<MoonlightPort> ports, MoonlightPort last) {
    ports.push_back(std::move(last));
    return ports;
  };
  const std::vector<MoonlightPort> moonlight = {{47984, "tcp"}, {47999, "udp"}};
  const struct {
    const char* name;
    std::vector<MoonlightPort> ports;
    std::string error;  // empty: every port opens
  } cases[] = {
      {"as many as allowed", many(32), ""},
      {"one port over tcp and udp", {{47999, "tcp"}, {47999, "udp"}}, ""},
      {"the highest port", {{65535, "udp"}}, ""},
      {"one too many", many(33), "tunnel: 33 ports listed, at most 32 can be forwarded"},
      {"thousands", many(5000), "tunnel: 5000 ports listed, at most 32 can be forwarded"},
      {"port 0", with(moonlight, {0, "udp"}), "tunnel: port 0 is out of range (1 to 65535)"},
      {"negative", with(moonlight, {-1, "tcp"}), "tunnel: port -1 is out of range (1 to 65535)"},
      {"past 65535", with(moonlight, {113042, "tcp"}), "tunnel: port 113042 is out of range (1 to 65535)"},
      {"65536", with(moonlight, {65536, "udp"}), "tunnel: port 65536 is out of range (1 to 65535)"},
      {"a pair twice", with(moonlight, {47999, "udp"}), "tunnel: port 47999 is listed twice for \"udp\""},
  };
  // Under Wine a UDP port bound on any loopback address holds it on all of them.
  PARLOX_SKIP_UNLESS_FREE("127.77.15.1", (std::vector<parlox::testing::FixedPort>{{47984}, {47999, true}, {65535, true}}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ForwardLab lab(15);
    auto listener = std::make_shared<CountingSide>(lab.os);
    auto opened = forward(lab.ctx, listener, lab.client_dialer, lab.listen_ip, lab.host_tunnel, c.ports, lab.logger);
    if (c.error.empty()) {
      EXPECT_TRUE(opened.has_value()) << opened.error().message();
      EXPECT_EQ(listener->listens, static_cast<int>(c.ports.size()));
      continue;
    }
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().message(), c.error);
    EXPECT_EQ(check_ports(c.ports).error().message(), c.error);
    EXPECT_EQ(listener->listens, 0);
  }
}

TEST(Forward, TakenEndpointIsNamedAndEarlierPortsServeUntilCancelled) {
  ForwardLab lab(5);
  ASSERT_TRUE(lab.start_host({{47984, "tcp"}}).has_value());
  tcp::acceptor other_program(lab.loop, tcp::endpoint(lab.listen_ip, 47989));
  auto opened = lab.start_client({{47984, "tcp"}, {47989, "tcp"}, {48010, "tcp"}});
  ASSERT_FALSE(opened.has_value());
  const std::string endpoint = lab.listen_ip.to_string() + ":47989";
  EXPECT_EQ(opened.error().message().rfind("tunnel: listen " + endpoint + ": ", 0), 0u) << opened.error().message();
#ifndef _WIN32  // Windows words it otherwise
  EXPECT_NE(opened.error().message().find("address already in use"), std::string::npos) << opened.error().message();
#endif
  EXPECT_NE(opened.error().cause(), nullptr) << "the system's error is kept as the cause";
  run(lab.loop, [&]() -> asio::awaitable<void> {
    auto socket = co_await connect_to(lab.listen_ip, 47984);
    CO_ASSERT(socket.has_value());
    const auto hello = pattern_bytes(1000);
    co_await asio::async_write(*socket, asio::buffer(hello), kNoThrow);
    socket->shutdown(tcp::socket::shutdown_send);
    EXPECT_TRUE(co_await read_to_end(*socket) == hello);
    EXPECT_FALSE((co_await connect_to(lab.listen_ip, 48010)).has_value());
    lab.ctx.cancel();
    EXPECT_TRUE(co_await eventually([&] { return tcp_free(lab.loop, {lab.listen_ip, 47984}); }));
  }());
}

TEST(Forward, UnansweredTcpDialIsAbandonedAtTheDialLimit) {
  ForwardLab lab(6);
  // Nobody in the tunnel has this address: the dial's SYNs go unanswered.
  const auto nobody = asio::ip::make_address("10.77.0.3");
  ForwardOptions options;
  options.dial_limit = 300ms;
  ASSERT_TRUE(forward(lab.ctx, lab.os, lab.client_dialer, lab.listen_ip, nobody, {{47989, "tcp"}}, lab.logger, options)
                  .has_value());
  run(lab.loop, [&]() -> asio::awaitable<void> {
    const auto start = std::chrono::steady_clock::now();
    auto socket = co_await connect_to(lab.listen_ip, 47989);
    CO_ASSERT(socket.has_value());
    const auto got = co_await read_to_end(*socket);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(got.empty());
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 3000ms);
  }());
  EXPECT_TRUE(lab.logged("level=DEBUG msg=\"tcp forward dial failed\" dst=10.77.0.3:47989 err=")) << lab.lines.size();
  EXPECT_TRUE(lab.logged("context deadline exceeded"));
}

TEST(Forward, UdpClientsBecomeFlowsThatRelayBothWays) {
  ForwardLab lab(7);
  const std::vector<MoonlightPort> ports = {{47998, "udp"}};
  ASSERT_TRUE(both_started(lab, ports));
  run(lab.loop, [&]() -> asio::awaitable<void> {
    const udp::endpoint port(lab.listen_ip, 47998);
    auto first = client_udp(lab.loop);
    auto second = client_udp(lab.loop);
    EXPECT_TRUE(co_await echoed(first, port, bytes('a')));
    EXPECT_TRUE(co_await echoed(second, port, bytes('b', 'b')));
    EXPECT_TRUE(co_await echoed(first, port, bytes('c')));
    EXPECT_EQ(lab.client_dialer->udp_dials, 2) << "one dial per client source port";
    EXPECT_EQ(lab.host_dialer->udp_dials, 2) << "the far end sees two flows too";
    // Empty datagrams and the largest one IPv4 carries cross whole, in fragments inside.
    EXPECT_TRUE(co_await echoed(first, port, bytes()));
    EXPECT_TRUE(co_await echoed(first, port, pattern_bytes(65507)));
  }());
  EXPECT_FALSE(lab.logged("udp"));
}

TEST(Forward, UdpFloodFromManySourcePortsMakesAFlowEach) {
  ForwardLab lab(8);
  const std::vector<MoonlightPort> ports = {{47999, "udp"}};
  ASSERT_TRUE(both_started(lab, ports));
  run(lab.loop, [&]() -> asio::awaitable<void> {
    std::vector<udp::socket> clients;
    for (int i = 0; i < 300; ++i) clients.push_back(client_udp(lab.loop));
    for (auto& c : clients) c.send_to(asio::buffer("x", 1), udp::endpoint(lab.listen_ip, 47999));
    int answered = 0;
    for (auto& c : clients) answered += (co_await receive_within(c, 3000ms)).has_value();
    EXPECT_EQ(answered, 300);
    EXPECT_EQ(lab.client_dialer->udp_dials, 300);
  }());
}

// Video comes out of the tunnel in bursts: the tunnel's reader hands the stack every
// datagram already waiting before it lets the loop run again. The flow's reply task
// must pass each burst on before the next, or the stack's socket queue overflows and
// drops what Moonlight never sees; the packet endpoint sends a burst in one go. Here a
// service inside the far stack sends bursts of 32 with a turn of the loop between them,
// the link carries each burst in one go, and every tenth datagram is too long to be held
// with the rest: each arrives whole, in order.
TEST(Forward, BurstsFromTheTunnelReachTheClientWholeAndInOrder) {
  ForwardLab lab(21, 1280, /*quiet_link=*/true);
  constexpr std::uint16_t kPort = 48000;
  constexpr int kBursts = 60;
  constexpr int kPerBurst = 32;
  auto size_of = [](int n) -> std::size_t { return n % 10 == 9 ? 3000 : 48 + n % 7; };
  ASSERT_TRUE(lab.start_client({{kPort, "udp"}}));
  auto service = lab.host_stack->listen_udp(kPort);
  ASSERT_TRUE(service.has_value());
  // Moonlight's side takes everything waiting whenever it gets the loop, so that its own
  // socket never overflows.
  udp::socket client(lab.loop, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  client.non_blocking(true);
  client.send_to(asio::buffer("go", 2), udp::endpoint(lab.listen_ip, kPort));
  int received = 0;
  int out_of_place = 0;
  asio::co_spawn(lab.loop, [&]() -> asio::awaitable<void> {
    std::array<std::uint8_t, 4096> buffer{};
    auto check = [&](std::size_t n) {
      const int expected = received++;
      if (n != size_of(expected) || buffer[0] != static_cast<std::uint8_t>(expected) ||
          buffer[1] != static_cast<std::uint8_t>(expected >> 8) || buffer[n - 1] != 0x42) {
        ++out_of_place;
      }
    };
    while (received < kBursts * kPerBurst) {
      auto [ec, n] = co_await client.async_receive(asio::buffer(buffer), kNoThrow);
      if (ec) co_return;
      check(n);
      for (boost::system::error_code none_left; !none_left;) {
        const std::size_t more = client.receive(asio::buffer(buffer), 0, none_left);
        if (!none_left) check(more);
      }
    }
  }, asio::detached);
  run(lab.loop, [&]() -> asio::awaitable<void> {
    std::array<std::uint8_t, 64> buffer{};
    auto go = co_await service->read_from(buffer);
    CO_ASSERT(go.has_value());
    for (int burst = 0; burst < kBursts; ++burst) {
      for (int i = 0; i < kPerBurst; ++i) {
        const int n = burst * kPerBurst + i;
        std::vector<std::uint8_t> frame(size_of(n), 0x42);
        frame[0] = static_cast<std::uint8_t>(n);
        frame[1] = static_cast<std::uint8_t>(n >> 8);
        CO_ASSERT(service->send_to(frame, go->second).has_value());
      }
      co_await asio::post(lab.loop, asio::use_awaitable);
    }
    co_await eventually([&] { return received == kBursts * kPerBurst; }, 3000ms);
  }());
  EXPECT_EQ(received, kBursts * kPerBurst);
  EXPECT_EQ(out_of_place, 0);
  EXPECT_EQ(lab.ring->dropped(), 0u);
}

// The flow table holds so many flows and no more; a new client takes the place of the
// one silent longest, so a flood of source ports neither grows it nor shuts out a client
// that keeps talking. The bound is a port's own, or its share of the forwarder's.
TEST(Forward, UdpFlowsPastTheBoundCloseTheLeastRecentlyUsed) {
  const struct {
    const char* name;
    std::vector<MoonlightPort> ports;
    std::size_t per_port;
    std::size_t total;
  } cases[] = {
      {"bound of the port", {{47998, "udp"}}, 3, kMaxFlows},
      {"share of the forwarder", {{47998, "udp"}, {47984, "tcp"}, {47999, "udp"}}, kMaxFlowsPerPort, 6},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    ForwardLab lab(16);
    ASSERT_TRUE(lab.start_host(row.ports).has_value());
    // Sweeps of port 47998 only: the other UDP port's table stays empty.
    int sweeps = 0;
    std::size_t largest = 0;
    ForwardOptions options;
    options.max_flows_per_port = row.per_port;
    options.max_flows = row.total;
    options.sweep_period = 5ms;
    options.on_sweep = [&](const SweepReport& r) {
      if (r.visited == 0) return;
      ++sweeps;
      largest = std::max(largest, r.visited);
    };
    ASSERT_TRUE(lab.start_client(row.ports, options).has_value());
    run(lab.loop, [&]() -> asio::awaitable<void> {
      const udp::endpoint port(lab.listen_ip, 47998);
      auto a = client_udp(lab.loop);
      auto b = client_udp(lab.loop);
      auto c = client_udp(lab.loop);
      auto d = client_udp(lab.loop);
      CO_ASSERT(co_await echoed(a, port, bytes(1)));
      CO_ASSERT(co_await echoed(b, port, bytes(2)));
      CO_ASSERT(co_await echoed(c, port, bytes(3)));
      CO_ASSERT(co_await echoed(a, port, bytes(4)));
      CO_ASSERT(lab.client_dialer->udp_dials == 3);
      // The table is full: d takes b's place, b having been silent longest.
      CO_ASSERT(co_await echoed(d, port, bytes(5)));
      EXPECT_TRUE(co_await echoed(a, port, bytes(6)));
      EXPECT_EQ(lab.client_dialer->udp_dials, 4) << "a kept its flow";
      EXPECT_TRUE(co_await echoed(b, port, bytes(7)));
      EXPECT_EQ(lab.client_dialer->udp_dials, 5) << "b came back with a new flow";

      // A flood from a hundred source ports in waves, with a talking between them: every
      // new source port is taken, and a is still served (over a new flow when the wave
      // pushed it out).
      std::vector<udp::socket> flood;
      for (int i = 0; i < 100; ++i) flood.push_back(client_udp(lab.loop));
      for (std::size_t i = 0; i < flood.size(); ++i) {
        flood[i].send_to(asio::buffer("x", 1), port);
        if (i % 10 == 9) {
          EXPECT_TRUE(co_await echoed(a, port, bytes(8)));
        }
      }
      EXPECT_GE(lab.client_dialer->udp_dials, 5 + 100);
      const int before = sweeps;
      CO_ASSERT(co_await eventually([&] { return sweeps > before; }));
    }());
    EXPECT_EQ(largest, 3u) << "flows of port 47998 at a sweep";
  }
}

// A port's service that fails while it should serve is a warning: the user loses the port.
TEST(Forward, APortWhoseServiceFailsIsLoggedAsAWarning) {
  ForwardLab lab(17);
  struct Broken final : StreamListener, PacketEndpoint {
    Endpoint at;
    asio::awaitable<Result<std::unique_ptr<Stream>>> accept() override { co_return fail_with("too many open files"); }
    asio::awaitable<Result<Received>> read_from(std::span<std::uint8_t>) override {
      co_return fail_with("network is down");
    }
    asio::awaitable<Result<>> write_to(std::span<const std::uint8_t>, const Endpoint&) override { co_return Result<>{}; }
    void close() override {}
    Endpoint local_endpoint() const override { return at; }
  };
  struct BrokenSide final : Side {
    asio::any_io_executor ex;
    asio::awaitable<Result<std::unique_ptr<Stream>>> dial_tcp(Context, Endpoint) override { co_return fail_with("no"); }
    Result<std::unique_ptr<DatagramConn>> dial_udp(const Endpoint&) override { return fail_with("no"); }
    Result<std::unique_ptr<StreamListener>> listen_tcp(const Endpoint& at) override {
      auto b = std::make_unique<Broken>();
      b->at = at;
      return b;
    }
    Result<std::unique_ptr<PacketEndpoint>> listen_udp(const Endpoint& at) override {
      auto b = std::make_unique<Broken>();
      b->at = at;
      return b;
    }
    asio::any_io_executor executor() const override { return ex; }
  };
  auto broken = std::make_shared<BrokenSide>();
  broken->ex = lab.loop.get_executor();
  ASSERT_TRUE(forward(lab.ctx, broken, lab.client_dialer, lab.listen_ip, lab.host_tunnel,
                      {{47984, "tcp"}, {47999, "udp"}}, lab.logger)
                  .has_value());
  lab.loop.poll();
  const std::string at = lab.listen_ip.to_string();
  EXPECT_TRUE(lab.logged("level=WARN msg=\"tcp forward stopped\" port=" + at + ":47984 err=\"too many open files\""));
  EXPECT_TRUE(lab.logged("level=WARN msg=\"udp read\" port=" + at + ":47999 err=\"network is down\""));
}

// A datagram of 1392 bytes (Moonlight's video) from the far end reaches the client whole,
// whether the far stack sends it as one 1420-byte packet or as two fragments.
class LargeDatagram : public ::testing::TestWithParam<std::size_t> {};
INSTANTIATE_TEST_SUITE_P(Forward, LargeDatagram, ::testing::Values(1280, 1500),
                         [](const auto& info) { return "far_mtu_" + std::to_string(info.param); });

TEST_P(LargeDatagram, ArrivesWhole) {
  ForwardLab lab(9, GetParam());
  std::size_t largest_towards_client = 0;
  std::size_t packets_towards_client = 0;
  lab.link.b_to_a = [&](netstack::testing::Packet& p) {
    largest_towards_client = std::max(largest_towards_client, p.size());
    ++packets_towards_client;
    return true;
  };
  const std::vector<MoonlightPort> ports = {{47998, "udp"}};
  ASSERT_TRUE(both_started(lab, ports));
  run(lab.loop, [&]() -> asio::awaitable<void> {
    auto client = client_udp(lab.loop);
    EXPECT_TRUE(co_await echoed(client, {lab.listen_ip, 47998}, pattern_bytes(1392)));
  }());
  if (GetParam() > 1280) {
    EXPECT_EQ(largest_towards_client, 1420u);
    EXPECT_EQ(packets_towards_client, 1u);
  } else {
    EXPECT_LE(largest_towards_client, 1280u);
    EXPECT_EQ(packets_towards_client, 2u);
  }
}

// Lost fragments leave datagrams half put together in the stack; they must not keep later
// datagrams from being reassembled.
TEST(Forward, LostFragmentsDoNotStallLaterDatagrams) {
  ForwardLab lab(14);
  int fragments = 0;
  bool lossy = true;
  lab.link.b_to_a = [&](netstack::testing::Packet& p) {
    // Every third datagram towards the client loses its first fragment.
    const bool first_fragment = p.size() == 1276 || p.size() == 1280;
    return !(lossy && first_fragment && ++fragments % 3 == 0);
  };
  const std::vector<MoonlightPort> ports = {{47998, "udp"}};
  ASSERT_TRUE(both_started(lab, ports));
  run(lab.loop, [&]() -> asio::awaitable<void> {
    const udp::endpoint port(lab.listen_ip, 47998);
    auto client = client_udp(lab.loop);
    // Rounds of 50, which a default receive buffer holds.
    auto burst = [&](int n) -> asio::awaitable<int> {
      const auto datagram = pattern_bytes(1392);
      int whole = 0;
      for (int round = 0; round < n / 50; ++round) {
        for (int i = 0; i < 50; ++i) client.send_to(asio::buffer(datagram), port);
        while (auto got = co_await receive_within(client, 150ms)) whole += *got == datagram;
      }
      co_return whole;
    };
    const int through_loss = co_await burst(300);
    EXPECT_GE(through_loss, 190);
    EXPECT_LE(through_loss, 210);
    lossy = false;
    EXPECT_EQ(co_await burst(300), 300);
  }());
}

TEST(Forward, UdpFlowExpiresOnlyAfterMoreThanTheExpiry) {
  ForwardLab lab(10);
  const std::vector<MoonlightPort> ports = {{47998, "udp"}};
  ASSERT_TRUE(lab.start_host(ports).has_value());
  FlowClock::time_point now = FlowClock::time_point() + 1h;
  int sweeps = 0;
  std::size_t expired = 0;
  ForwardOptions options;
  options.sweep_period = 5ms;
  options.now = [&] { return now; };
  options.on_sweep = [&](const SweepReport& r) {
    ++sweeps;
    expired += r.expired;
  };
  ASSERT_TRUE(lab.start_client(ports, options).has_value());
  run(lab.loop, [&]() -> asio::awaitable<void> {
    const udp::endpoint port(lab.listen_ip, 47998);
    auto client = client_udp(lab.loop);
    CO_ASSERT(co_await echoed(client, port, bytes(1)));
    CO_ASSERT(lab.client_dialer->udp_dials == 1);
    const auto last = now;

    now = last + 120s;
    int seen = sweeps;
    CO_ASSERT(co_await eventually([&] { return sweeps > seen; }));
    EXPECT_EQ(expired, 0u) << "exactly 120 s of silence is not yet too long";

    now = last + 120s + 1ns;
    seen = sweeps;
    CO_ASSERT(co_await eventually([&] { return sweeps > seen; }));
    EXPECT_EQ(expired, 1u);

    // The client's next datagram makes a new flow with a new dial.
    EXPECT_TRUE(co_await echoed(client, port, bytes(2)));
    EXPECT_EQ(lab.client_dialer->udp_dials, 2);
  }());
}

TEST(Forward, FailedUdpDialDropsOneDatagramAndTheNextDialsAgain) {
  ForwardLab lab(11);
  const std::vector<MoonlightPort> ports = {{47998, "udp"}};
  ASSERT_TRUE(both_started(lab, ports));
  lab.client_dialer->fail_udp_dials = 1;
  run(lab.loop, [&]() -> asio::awaitable<void> {
    const udp::endpoint port(lab.listen_ip, 47998);
    auto client = client_udp(lab.loop);
    client.send_to(asio::buffer("first", 5), port);
    EXPECT_FALSE((co_await receive_within(client, 200ms)).has_value());
    EXPECT_TRUE(co_await echoed(client, port, bytes('s', 'e', 'c', 'o', 'n', 'd')));
    EXPECT_EQ(lab.client_dialer->udp_dials, 2);
  }());
  EXPECT_TRUE(lab.logged("level=DEBUG msg=\"udp forward dial failed\" dst=10.77.0.2:47998 err=\"dial udp"));
}

TEST(Forward, CancellingClosesEveryListenerWithoutAUdpReadLine) {
  ForwardLab lab(12);
  const std::vector<MoonlightPort> ports = {{47989, "tcp"}, {47998, "udp"}, {47999, "udp"}};
  ASSERT_TRUE(both_started(lab, ports));
  run(lab.loop, [&]() -> asio::awaitable<void> {
    // A live flow and a live connection at the moment of cancelling.
    auto client = client_udp(lab.loop);
    CO_ASSERT(co_await echoed(client, {lab.listen_ip, 47998}, bytes(7)));
    auto socket = co_await connect_to(lab.listen_ip, 47989);
    CO_ASSERT(socket.has_value());
    const auto hello = bytes('h', 'i');
    std::vector<std::uint8_t> back(2);
    co_await asio::async_write(*socket, asio::buffer(hello), kNoThrow);
    co_await asio::async_read(*socket, asio::buffer(back), kNoThrow);
    CO_ASSERT(back == hello);
    lab.ctx.cancel();
    EXPECT_TRUE(co_await eventually([&] {
      return tcp_free(lab.loop, {lab.listen_ip, 47989}) && udp_free(lab.loop, {lab.listen_ip, 47998}) &&
             udp_free(lab.loop, {lab.listen_ip, 47999});
    }));
    // The relayed connection outlives the listener.
    co_await asio::async_write(*socket, asio::buffer(hello), kNoThrow);
    socket->shutdown(tcp::socket::shutdown_send);
    EXPECT_TRUE(co_await read_to_end(*socket) == hello);
  }());
  EXPECT_FALSE(lab.logged("udp read"));
}

TEST(Forward, ClientResetMidStreamLeavesOtherConnectionsAlone) {
  ForwardLab lab(13);
  const std::vector<MoonlightPort> ports = {{47989, "tcp"}};
  ASSERT_TRUE(both_started(lab, ports));
  run(lab.loop, [&]() -> asio::awaitable<void> {
    auto quiet = co_await connect_to(lab.listen_ip, 47989);  // connects and sends nothing
    auto rude = co_await connect_to(lab.listen_ip, 47989);
    CO_ASSERT(quiet.has_value() && rude.has_value());
    const auto data = pattern_bytes(500 * 1024);
    co_await asio::async_write(*rude, asio::buffer(data), kNoThrow);
    rude->set_option(tcp::socket::linger(true, 0));
    rude->close();  // a reset
    co_await pause(50ms);
    // The silent one is still relayed, and new ones are accepted.
    auto fresh = co_await connect_to(lab.listen_ip, 47989);
    CO_ASSERT(fresh.has_value());
    std::array<tcp::socket*, 2> relayed;
    relayed[0] = &*quiet;
    relayed[1] = &*fresh;
    for (auto* s : relayed) {
      co_await asio::async_write(*s, asio::buffer(data.data(), 100), kNoThrow);
      s->shutdown(tcp::socket::shutdown_send);
      EXPECT_EQ((co_await read_to_end(*s)).size(), 100u);
    }
  }());
}

}  // namespace
}  // namespace parlox::tunnel
