// Two of our devices at work over an in-memory bind, each ending in its own lwIP stack:
// handshakes, TCP and UDP through the tunnel, down and up, close, configuration errors,
// cookies under load, and the log line format.
#include "wireguard/engine.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/asio_context.hpp"
#include "netstack/stack.hpp"
#include "support/temp_dir.hpp"
#include "wireguard/memory_bind.hpp"
#include "wireguard/messages.hpp"
#include "wireguard/test_util.hpp"
#include "support/coroutine_test.hpp"
#include "support/tcp_pattern.hpp"

namespace parlox::wireguard {
namespace {

using parlox::testing::run;

using namespace std::chrono_literals;
using parlox::testing::receive_pattern;
using parlox::testing::send_pattern;
namespace asio = boost::asio;
using netstack::TcpConn;
using testing::MemoryBind;

// One end of the tunnel. Members are destroyed in reverse order, so the engine goes before the
// bind and the stack it was built on, and before debug_lines, which its logger writes to. The
// logger also captures `this`, so a Side must stay where it was constructed; Tunnel builds both in
// place.
struct Side {
  const char* address;
  Endpoint underlay;
  SecretKey key = generate_private_key();
  std::vector<std::string> debug_lines;
  std::unique_ptr<netstack::Stack> stack;
  std::shared_ptr<MemoryBind> bind;
  std::unique_ptr<Engine> engine;

  // underlay_text must be a valid endpoint, since the parse result is dereferenced unchecked. The
  // stack is created first because the engine takes a reference to it.
  Side(asio::io_context& loop, const char* tunnel_address, const char* underlay_text, EngineOptions options,
       std::size_t batch)
      : address(tunnel_address), underlay(*Endpoint::parse(underlay_text)) {
    netstack::StackOptions stack_options;
    stack_options.addresses = {asio::ip::make_address(address)};
    stack = std::move(*netstack::Stack::create(loop.get_executor(), stack_options));
    bind = std::make_shared<MemoryBind>(loop.get_executor(), underlay, batch);
    DeviceLogger logger;
    logger.debug = [this](std::string_view line) { debug_lines.emplace_back(line); };
    // A device error fails whichever test is running, even one that never looks at the log. Debug
    // lines are only collected, for logged() to search.
    logger.error = [](std::string_view line) { ADD_FAILURE() << "device error: " << line; };
    engine = std::make_unique<Engine>(loop.get_executor(), *stack, bind, logger, std::move(options));
  }

  // Substring search over everything logged since construction. The lines are never cleared, so a
  // hit says that something happened at some point, not when or in what order.
  bool logged(std::string_view text) const {
    for (const auto& line : debug_lines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Needs a configured peer, as front() on an empty list is undefined. Tunnel's constructor gives
  // each side exactly one.
  Peer& peer() { return *engine->core().peers().front(); }
};

// Timers short enough for a test to sit through a retry: an unanswered handshake is sent again
// after about 300 to 310 ms.
EngineOptions shortened() {
  EngineOptions o;
  o.settings.timers.rekey_timeout = 300ms;
  o.settings.timers.rekey_timeout_jitter_max = 10ms;
  o.settings.timers.keepalive_timeout = 1s;
  return o;
}

// The loop is declared first so that it outlives both sides, whose stacks, binds and engines hold
// its executor.
struct Tunnel {
  asio::io_context loop;
  Side a;
  Side b;

  // `batch`: datagrams each bind gives its device at once.
  explicit Tunnel(EngineOptions a_options = shortened(), EngineOptions b_options = shortened(), std::size_t batch = 1)
      : a(loop, "10.30.0.1", "192.0.2.1:1001", std::move(a_options), batch),
        b(loop, "10.30.0.2", "192.0.2.2:2002", std::move(b_options), batch) {
    MemoryBind::join(*a.bind, *b.bind);
    // The client knows where the host is and keeps the path warm; the host learns the
    // client's endpoint from its first authentic packet.
    const auto set_a = a.engine->ipc_set("private_key=" + testing::to_hex(a.key.bytes()) +
                                         "\nreplace_peers=true\npublic_key=" + testing::to_hex(public_key_of(b.key)) +
                                         "\nendpoint=192.0.2.2:2002\nallowed_ip=10.30.0.2/32\n"
                                         "persistent_keepalive_interval=15\n");
    // b gets neither an endpoint nor a keepalive, so it has nowhere to send until a speaks. That
    // makes a the initiator in every test. Each side allows just the other's /32 tunnel address.
    const auto set_b = b.engine->ipc_set("private_key=" + testing::to_hex(b.key.bytes()) + "\npublic_key=" +
                                         testing::to_hex(public_key_of(a.key)) + "\nallowed_ip=10.30.0.1/32\n");
    // EXPECT rather than ASSERT, because gtest's fatal assertions return from the function and
    // can't be used in a constructor.
    EXPECT_TRUE(set_a.has_value() && set_b.has_value());
  }

  // b comes up first so that it is already receiving when a's bring-up triggers the first
  // handshake. Both are awaited before either result is looked at.
  asio::awaitable<bool> both_up() {
    auto ub = co_await b.engine->up();
    auto ua = co_await a.engine->up();
    co_return ua.has_value() && ub.has_value();
  }

  // A TCP connection from a to b through the tunnel, `size` bytes each way and a
  // half-close from each side.
  asio::awaitable<void> tcp_both_ways(std::uint16_t port, std::size_t size) {
    auto listener = b.stack->listen_tcp(port);
    CO_ASSERT(listener.has_value());
    // No byte count can equal -2, so the final comparison also fails if the server never accepted
    // or never finished reading.
    long server_got = -2;
    // The lambda itself is passed, not the awaitable it returns, so co_spawn keeps the closure
    // alive. Its captures still refer to this coroutine's locals, which must outlast the server's
    // work.
    asio::co_spawn(loop, [&]() -> asio::awaitable<void> {
      auto conn = co_await listener->accept();
      if (!conn) co_return;
      server_got = co_await receive_pattern(*conn);
      co_await send_pattern(*conn, size);
    }, asio::detached);
    // The 10 s limit also has to cover a handshake if no session exists yet, as after a down and
    // up.
    auto conn = co_await a.stack->dial_tcp(Context::with_timeout(Context::background(), 10s),
                                           {asio::ip::make_address(b.address), port});
    CO_ASSERT(conn.has_value());
    CO_ASSERT(co_await send_pattern(*conn, size));
    // The server stores server_got before it starts its reply, so once the whole reply has been
    // read here the value is settled and needs no further synchronisation.
    const long got = co_await receive_pattern(*conn);
    EXPECT_EQ(server_got, static_cast<long>(size));
    EXPECT_EQ(got, static_cast<long>(size));
  }

  // One coroutine plays both ends in turn: sends return without being awaited, and only reads
  // suspend. The server echoes to the source address it saw, so the reply also proves that address
  // is routable back through the tunnel.
  asio::awaitable<void> udp_both_ways(std::uint16_t port) {
    auto server = b.stack->listen_udp(port);
    CO_ASSERT(server.has_value());
    auto client = a.stack->dial_udp({asio::ip::make_address(b.address), port});
    CO_ASSERT(client.has_value());
    std::array<std::uint8_t, 1500> buf{};
    const std::string hello = "hello through the tunnel";
    CO_ASSERT(client->send(std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size())).has_value());
    auto got = co_await server->read_from(buf);
    CO_ASSERT(got.has_value());
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(got->first)), hello);
    // The server must see a's tunnel address, not the underlay address the encrypted packet
    // travelled from.
    EXPECT_EQ(got->second.address(), asio::ip::make_address(a.address));
    CO_ASSERT(server->send_to(std::span(buf.data(), got->first), got->second).has_value());
    auto back = co_await client->read(buf);
    CO_ASSERT(back.has_value());
    EXPECT_EQ(*back, hello.size());
  }
};

TEST(Engine, HandshakeThenTcpAndUdpThroughBothStacks) {
  Tunnel t;
  // The lambda is called on the spot, and its coroutine uses the closure's captures. The closure
  // lives until the end of this statement, so run must complete the coroutine before returning.
  run(t.loop, [&]() -> asio::awaitable<void> {
    CO_ASSERT(co_await t.both_up());
    // The persistent keepalive set by the configuration starts the handshake at bring-up,
    // before any data.
    for (int i = 0; i < 200 && t.a.peer().current_keypair() == nullptr; ++i) co_await sleep_for(Context::background(), 5ms);
    // The wait above gives up after 200 polls of 5 ms, about one second; this tells a timeout from
    // success.
    CO_ASSERT(t.a.peer().current_keypair() != nullptr);
    EXPECT_TRUE(t.a.peer().current_keypair()->initiator());
    EXPECT_TRUE(t.a.logged("sending handshake initiation"));
    EXPECT_TRUE(t.b.logged("received handshake initiation"));
    EXPECT_TRUE(t.a.logged("device: down -> up"));

    // 3,145,731 bytes: the odd three keep the stream from ending on a round block boundary.
    co_await t.tcp_both_ways(7001, 3 * 1024 * 1024 + 3);
    co_await t.udp_both_ways(7002);
    // b was configured without an endpoint, so a match means it learned this one from a's packets.
    EXPECT_EQ(t.b.peer().endpoint(), t.a.underlay);
  }());
}

// Batches received are opened in place and their packets handed on after the whole batch:
// a stream each way and datagrams arrive whole.
TEST(Engine, BatchesFromTheBindCarryTcpAndUdpWhole) {
  Tunnel t(shortened(), shortened(), /*batch=*/8);
  run(t.loop, [&]() -> asio::awaitable<void> {
    CO_ASSERT(co_await t.both_up());
    co_await t.tcp_both_ways(7020, 3 * 1024 * 1024 + 3);
    co_await t.udp_both_ways(7021);
  }());
}

// A lone datagram leaves at once; what follows it in the same turn of the loop goes to
// the bind in one call after the turn, and arrives whole and in order.
TEST(Engine, DatagramsOfOneTurnGoToTheBindInOneCall) {
  Tunnel t(shortened(), shortened(), /*batch=*/8);
  run(t.loop, [&]() -> asio::awaitable<void> {
    CO_ASSERT(co_await t.both_up());
    co_await t.udp_both_ways(7030);  // the session is there
    auto server = t.b.stack->listen_udp(7031);
    CO_ASSERT(server.has_value());
    auto client = t.a.stack->dial_udp({asio::ip::make_address(t.b.address), 7031});
    CO_ASSERT(client.has_value());
    constexpr int kBurst = 20;
    // Drops what the handshake and the warm-up echo recorded, leaving only the burst to be
    // counted.
    t.a.bind->sends.clear();
    // Nothing in this loop is awaited, so the event loop can't turn between sends. A co_await here
    // would split the burst and break the counts below.
    for (int i = 0; i < kBurst; ++i) {
      // Each datagram is filled with its own index, so the first and last byte checked on arrival
      // show both order and wholeness.
      std::vector<std::uint8_t> datagram(1000, static_cast<std::uint8_t>(i));
      CO_ASSERT(client->send(datagram).has_value());
    }
    EXPECT_EQ(t.a.bind->sends, std::vector<std::size_t>{1}) << "the first went at once, the rest wait";
    std::array<std::uint8_t, 1500> buf{};
    for (int i = 0; i < kBurst; ++i) {
      auto got = co_await server->read_from(buf);
      CO_ASSERT(got.has_value());
      EXPECT_EQ(got->first, 1000u);
      EXPECT_EQ(buf[0], i) << "in order";
      EXPECT_EQ(buf[999], i);
    }
    // One entry per call to the bind, holding its datagram count: 1 at once, then 20 - 1 = 19
    // together. The extra parentheses keep the macro from splitting its arguments at the comma
    // inside the braces.
    EXPECT_EQ(t.a.bind->sends, (std::vector<std::size_t>{1, kBurst - 1}));
  }());
}

TEST(Engine, DownAndUpAgainReopensTheBindAndCarriesOn) {
  Tunnel t;
  run(t.loop, [&]() -> asio::awaitable<void> {
    CO_ASSERT(co_await t.both_up());
    co_await t.tcp_both_ways(7010, 100000);
    auto down = co_await t.a.engine->down();
    CO_ASSERT(down.has_value());
    // Down erases the sessions; nothing leaves a device that is down.
    EXPECT_EQ(t.a.peer().current_keypair(), nullptr);
    auto up = co_await t.a.engine->up();
    CO_ASSERT(up.has_value());
    // One open from both_up and one from the second up.
    EXPECT_EQ(t.a.bind->opens, 2);
    // b stayed up throughout, while a lost its session, so this dial succeeds only after a fresh
    // handshake.
    co_await t.tcp_both_ways(7011, 100000);
    co_await t.udp_both_ways(7012);
  }());
}

TEST(Engine, CloseEndsTheStackAndFiresTheClosingSignal) {
  Tunnel t;
  run(t.loop, [&]() -> asio::awaitable<void> {
    CO_ASSERT(co_await t.both_up());
    auto listener = t.a.stack->listen_tcp(9);
    CO_ASSERT(listener.has_value());
    bool accept_ended = false;
    asio::co_spawn(t.loop, [&]() -> asio::awaitable<void> {
      auto conn = co_await listener->accept();
      EXPECT_FALSE(conn.has_value());
      accept_ended = true;
    }, asio::detached);
    // Gives the spawned coroutine time to park in accept, so that close has a pending accept to
    // end.
    co_await sleep_for(Context::background(), 10ms);
    EXPECT_FALSE(t.a.engine->closing_signal().done());

    t.a.engine->close();
    EXPECT_TRUE(t.a.engine->closing_signal().done());
    EXPECT_TRUE(t.a.stack->closed());
    // The signal and the stack are checked straight after close, with no wait, but the pending
    // accept resumes only when the loop runs again.
    co_await sleep_for(Context::background(), 10ms);
    EXPECT_TRUE(accept_ended);
    // Unlike down, close is final: neither up nor configuration is accepted afterwards.
    auto again = co_await t.a.engine->up();
    EXPECT_FALSE(again.has_value());
    EXPECT_FALSE(t.a.engine->ipc_set("replace_peers=true\n").has_value());
    t.a.engine->close();  // harmless twice
  }());
}

TEST(Engine, BadConfigurationIsRefusedWholeAndNamesTheLine) {
  Tunnel t;
  const std::string key = testing::to_hex(generate_private_key().bytes());
  const PublicKey before = t.a.engine->core().public_key();
  struct Case {
    std::string text;
    std::string error;
  };
  // Apart from the second case, each text puts a valid line before the bad one. Applying line by
  // line would therefore leave a changed private key or an extra peer, which the checks after the
  // loop would catch. The second case drops one digit, leaving 63 of 64.
  for (const Case& c : std::vector<Case>{
           {"private_key=" + key + "\nbogus=1\n", "uapi: line 2: unknown device key \"bogus\""},
           {"private_key=" + key.substr(1) + "\n", "uapi: line 1: invalid private_key: want 64 hex digits"},
           {"public_key=" + key + "\nendpoint=nowhere\n", "uapi: line 2: invalid endpoint \"nowhere\""},
           {"public_key=" + key + "\nallowed_ip=10.0.0.1/33\n", "uapi: line 2: invalid allowed_ip \"10.0.0.1/33\""},
       }) {
    const auto result = t.a.engine->ipc_set(c.text);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error().message(), c.error);
    // Key material never appears in what is reported.
    EXPECT_EQ(result.error().message().find(key.substr(0, 16)), std::string::npos);
  }
  EXPECT_EQ(t.a.engine->core().public_key(), before);
  EXPECT_EQ(t.a.engine->core().peers().size(), 1u);
}

TEST(Engine, UnderLoadAHandshakeNeedsACookieAndStillCompletes) {
  EngineOptions loaded = shortened();
  // With a threshold of zero b counts as loaded from the very first handshake. Only b gets these
  // options; a keeps the plain ones.
  loaded.handshakes_per_second_before_load = 0;
  Tunnel t(shortened(), loaded);
  int cookie_replies = 0;
  // Installed before bring-up so that the first cookie reply is counted.
  t.b.bind->tap = [&](const MemoryBind::Datagram& d) {
    if (message_type(d) == MessageType::cookie_reply) ++cookie_replies;
    return true;
  };
  run(t.loop, [&]() -> asio::awaitable<void> {
    CO_ASSERT(co_await t.both_up());
    for (int i = 0; i < 400 && t.a.peer().current_keypair() == nullptr; ++i) co_await sleep_for(Context::background(), 5ms);
    // The first initiation earns a cookie instead of a response, and a's retry some 300 ms later
    // carries it. The wait therefore allows 400 polls of 5 ms, about two seconds, and any count
    // from one up will do.
    EXPECT_GE(cookie_replies, 1);
    CO_ASSERT(t.a.peer().current_keypair() != nullptr);
    co_await t.udp_both_ways(7020);
  }());
}

// The device's lines reach the program's logger (standard error), never standard output.
TEST(DeviceLogger, LinesGoToTheLoggerAtTheirLevel) {
  for (const Level min : {Level::info, Level::debug}) {
    std::vector<std::string> lines;
    const Logger log(min, [&lines](std::string_view line) { lines.emplace_back(line); });
    const DeviceLogger device = DeviceLogger::to_logger(log, "wg");
    ASSERT_TRUE(device.error);
    // Below debug level the callback is left empty, so callers must test it before calling, as
    // done here.
    EXPECT_EQ(static_cast<bool>(device.debug), min == Level::debug);
    device.error("udp bind: receive: refused");
    if (device.debug) device.debug("peer 1a2b3c4d: sending handshake initiation");
    // Fatal on mismatch, because the checks below index into lines: one line at info, two at
    // debug.
    ASSERT_EQ(lines.size(), min == Level::debug ? 2u : 1u);
    EXPECT_NE(lines[0].find(R"(level=ERROR msg="udp bind: receive: refused" from=wg)"), std::string::npos) << lines[0];
    if (lines.size() == 2) {
      EXPECT_NE(lines[1].find("level=DEBUG"), std::string::npos) << lines[1];
    }
  }
}

}  // namespace
}  // namespace parlox::wireguard
