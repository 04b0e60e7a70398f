// Two of our stacks talking TCP and UDP to each other over an in-memory link, IPv4 and
// IPv6; the stack's end; malformed packets; lwIP's timers on a driven clock.
#include "netstack/stack.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cstring>
#include <random>
#include <set>

#include "base/asio_context.hpp"
#include "netstack/core.hpp"
#include "lwip/pbuf.h"
#include "netstack/link.hpp"
#include "support/coroutine_test.hpp"

namespace parlox::netstack {
namespace {

using parlox::testing::run;

using namespace std::chrono_literals;
using testing::DrivenClock;
using testing::Link;
using testing::make_stack;
using testing::Packet;

std::uint8_t pattern(std::size_t i) { return static_cast<std::uint8_t>(i * 131 + (i >> 9)); }

asio::awaitable<Result<>> write_pattern(TcpConn& conn, std::size_t total) {
  std::vector<std::uint8_t> chunk(100000);
  for (std::size_t sent = 0; sent < total;) {
    const std::size_t n = std::min(chunk.size(), total - sent);
    for (std::size_t i = 0; i < n; ++i) chunk[i] = pattern(sent + i);
    auto ok = co_await conn.write(std::span(chunk.data(), n));
    if (!ok) co_return ok;
    sent += n;
  }
  co_return Result<>{};
}

// Reads to the end of the stream; gives how many bytes matched the pattern in order, or
// the error that ended the stream early.
asio::awaitable<Result<std::size_t>> read_pattern(TcpConn& conn) {
  std::vector<std::uint8_t> buf(70000);
  std::size_t got = 0;
  for (;;) {
    auto n = co_await conn.read_some(buf);
    if (!n) {
      if (is(n.error(), ErrEof)) co_return got;
      co_return fail_with(n.error());
    }
    for (std::size_t i = 0; i < *n; ++i) {
      if (buf[i] != pattern(got + i)) co_return fail_with("byte " + std::to_string(got + i) + " differs");
    }
    got += *n;
  }
}

struct Pair {
  asio::io_context loop;
  std::unique_ptr<Stack> a;
  std::unique_ptr<Stack> b;
  Link link;

  Pair(std::vector<std::string> a_addresses, std::vector<std::string> b_addresses)
      : a(make_stack(loop, std::move(a_addresses))), b(make_stack(loop, std::move(b_addresses))) {
    link.connect(loop, *a, *b);
  }
};

struct Family {
  const char* name;
  const char* a;
  const char* b;
};

class BothFamilies : public ::testing::TestWithParam<Family> {};

INSTANTIATE_TEST_SUITE_P(Stack, BothFamilies,
                         ::testing::Values(Family{"v4", "10.9.0.1", "10.9.0.2"},
                                           Family{"v6", "fd00:9::1", "fd00:9::2"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(BothFamilies, TcpCarriesMegabytesBothWaysAndHalfCloses) {
  Pair net({GetParam().a}, {GetParam().b});
  const auto b_address = asio::ip::make_address(GetParam().b);
  constexpr std::size_t kUp = 3 * 1024 * 1024 + 17;
  constexpr std::size_t kDown = 2 * 1024 * 1024 + 5;
  run(net.loop, [&]() -> asio::awaitable<void> {
    auto listener = net.b->listen_tcp(5001);
    CO_ASSERT(listener.has_value());
    bool server_done = false;
    asio::co_spawn(net.loop, [&]() -> asio::awaitable<void> {
      auto conn = co_await listener->accept();
      CO_ASSERT(conn.has_value());
      EXPECT_EQ(conn->local_endpoint(), asio::ip::tcp::endpoint(b_address, 5001));
      // The client's half-close ends our reading, and we can still answer after it.
      auto got = co_await read_pattern(*conn);
      CO_ASSERT(got.has_value());
      EXPECT_EQ(*got, kUp);
      auto wrote = co_await write_pattern(*conn, kDown);
      EXPECT_TRUE(wrote.has_value());
      EXPECT_TRUE(conn->close_write().has_value());
      server_done = true;
    }, asio::detached);

    auto conn = co_await net.a->dial_tcp(Context::background(), {b_address, 5001});
    CO_ASSERT(conn.has_value());
    EXPECT_EQ(conn->remote_endpoint(), asio::ip::tcp::endpoint(b_address, 5001));
    auto wrote = co_await write_pattern(*conn, kUp);
    CO_ASSERT(wrote.has_value());
    CO_ASSERT(conn->close_write().has_value());
    // Writing after the half-close is refused; reading goes on.
    const std::uint8_t one = 1;
    auto late = co_await conn->write(std::span(&one, 1));
    EXPECT_FALSE(late.has_value());
    auto got = co_await read_pattern(*conn);
    CO_ASSERT(got.has_value());
    EXPECT_EQ(*got, kDown);
    EXPECT_TRUE(server_done);
  }());
}

TEST_P(BothFamilies, UdpDialedAndListeningEndpointsExchangeDatagrams) {
  Pair net({GetParam().a}, {GetParam().b});
  const auto a_address = asio::ip::make_address(GetParam().a);
  const auto b_address = asio::ip::make_address(GetParam().b);
  run(net.loop, [&]() -> asio::awaitable<void> {
    auto server = net.b->listen_udp(6000);
    CO_ASSERT(server.has_value());
    auto client = net.a->dial_udp({b_address, 6000});
    CO_ASSERT(client.has_value());
    EXPECT_EQ(client->local_endpoint().address(), a_address);
    std::vector<std::uint8_t> big(1200, 0x5a);
    for (const std::string text : {"one", "", "three"}) {
      CO_ASSERT(client->send(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())).has_value());
      std::array<std::uint8_t, 2048> buf{};
      auto got = co_await server->read_from(buf);
      CO_ASSERT(got.has_value());
      EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(got->first)), text);
      EXPECT_EQ(got->second, client->local_endpoint());
      // The listening side answers whoever wrote.
      CO_ASSERT(server->send_to(std::span(buf.data(), got->first), got->second).has_value());
      auto back = co_await client->read(buf);
      CO_ASSERT(back.has_value());
      EXPECT_EQ(*back, text.size());
    }
    // A datagram larger than the MTU is fragmented and put together again.
    std::vector<std::uint8_t> large(3000);
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = pattern(i);
    CO_ASSERT(client->send(large).has_value());
    std::vector<std::uint8_t> buf(4000);
    auto got = co_await server->read_from(buf);
    CO_ASSERT(got.has_value());
    EXPECT_EQ(got->first, large.size());
    EXPECT_TRUE(std::equal(large.begin(), large.end(), buf.begin()));
    // A short buffer takes the front of the datagram.
    CO_ASSERT(server->send_to(big, got->second).has_value());
    std::array<std::uint8_t, 10> small{};
    auto cut = co_await client->read(small);
    CO_ASSERT(cut.has_value());
    EXPECT_EQ(*cut, small.size());
  }());
}

// Two tunnels in one process, as a host agent serving two clients runs them: each stack
// listens on the same UDP port and takes only the datagrams sent to its own addresses,
// over either family; within one stack the port stays taken.
TEST(Stack, StacksOfOneProcessListenOnTheSameUdpPort) {
  asio::io_context loop;
  struct Tunnel {
    std::unique_ptr<Stack> client;
    std::unique_ptr<Stack> host;
    Link link;
    std::vector<asio::ip::address> host_addresses;
  };
  std::array<Tunnel, 2> tunnels;
  const std::array<std::vector<std::string>, 2> clients = {{{"10.9.1.1", "fd00:9:1::1"}, {"10.9.2.1", "fd00:9:2::1"}}};
  const std::array<std::vector<std::string>, 2> hosts = {{{"10.9.1.2", "fd00:9:1::2"}, {"10.9.2.2", "fd00:9:2::2"}}};
  for (std::size_t i = 0; i < tunnels.size(); ++i) {
    tunnels[i].client = make_stack(loop, clients[i]);
    tunnels[i].host = make_stack(loop, hosts[i]);
    tunnels[i].link.connect(loop, *tunnels[i].client, *tunnels[i].host);
    for (const auto& a : hosts[i]) tunnels[i].host_addresses.push_back(asio::ip::make_address(a));
  }
  run(loop, [&]() -> asio::awaitable<void> {
    std::vector<UdpConn> servers;
    for (auto& t : tunnels) {
      auto server = t.host->listen_udp(47999);
      CO_ASSERT(server.has_value());
      servers.push_back(std::move(*server));
    }
    auto again = tunnels[0].host->listen_udp(47999);
    CO_ASSERT(!again.has_value());
    EXPECT_EQ(again.error().message(), "address already in use");

    for (std::size_t i = 0; i < tunnels.size(); ++i) {
      for (const auto& to : tunnels[i].host_addresses) {
        SCOPED_TRACE(to.to_string());
        auto client = tunnels[i].client->dial_udp({to, 47999});
        CO_ASSERT(client.has_value());
        const std::string text = "to " + to.to_string();
        CO_ASSERT(client->send(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())).has_value());
        std::array<std::uint8_t, 64> buf{};
        auto got = co_await servers[i].read_from(buf);
        CO_ASSERT(got.has_value());
        EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(got->first)), text);
        EXPECT_EQ(got->second, client->local_endpoint());
        // The answer leaves from the address of the family it goes to.
        CO_ASSERT(servers[i].send_to(std::span(buf.data(), got->first), got->second).has_value());
        auto back = co_await client->read_from(buf);
        CO_ASSERT(back.has_value());
        EXPECT_EQ(back->first, text.size());
        EXPECT_EQ(back->second, asio::ip::udp::endpoint(to, 47999));
      }
    }
  }());
}

// A socket nobody reads holds 512 datagrams, in order, and drops what comes after, as a full
// socket buffer does; read, it takes datagrams again.
TEST(Stack, UdpHoldsItsQueueInOrderAndDropsWhatComesAfter) {
  Pair net({"10.9.0.1"}, {"10.9.0.2"});
  run(net.loop, [&]() -> asio::awaitable<void> {
    auto server = net.b->listen_udp(6001);
    CO_ASSERT(server.has_value());
    auto client = net.a->dial_udp({asio::ip::make_address("10.9.0.2"), 6001});
    CO_ASSERT(client.has_value());
    const auto send_number = [&](std::uint32_t n) {
      return client->send(std::span(reinterpret_cast<const std::uint8_t*>(&n), sizeof n)).has_value();
    };
    const auto settle = [&]() -> asio::awaitable<void> {
      asio::steady_timer pause(net.loop, 50ms);
      co_await pause.async_wait(asio::use_awaitable);
    };
    std::uint32_t got = 0;
    const auto read_number = [&]() -> asio::awaitable<bool> {
      auto n = co_await server->read_from(std::span(reinterpret_cast<std::uint8_t*>(&got), sizeof got));
      co_return n.has_value() && n->first == sizeof got;
    };
    // Three read of five: the ring's start has moved when it grows, so growing must unwrap it.
    for (std::uint32_t n = 0; n < 5; ++n) CO_ASSERT(send_number(n));
    for (std::uint32_t want = 0; want < 3; ++want) {
      CO_ASSERT(co_await read_number());
      CO_ASSERT(got == want);
    }
    for (std::uint32_t n = 5; n < 600; ++n) {
      CO_ASSERT(send_number(n));
      if (n % 64 == 63) co_await settle();  // the link delivers in batches, as a wire does
    }
    co_await settle();
    for (std::uint32_t want = 3; want < 3 + 512; ++want) {
      CO_ASSERT(co_await read_number());
      CO_ASSERT(got == want);
    }
    CO_ASSERT(send_number(1000));
    CO_ASSERT(co_await read_number());
    EXPECT_EQ(got, 1000u);
  }());
}

TEST(Stack, DialFailures) {
  Pair net({"10.9.0.1"}, {"10.9.0.2"});
  run(net.loop, [&]() -> asio::awaitable<void> {
    // Nobody listens: the peer's stack answers with a reset.
    auto refused = co_await net.a->dial_tcp(Context::background(), {asio::ip::make_address("10.9.0.2"), 4444});
    CO_ASSERT(!refused.has_value());
    EXPECT_TRUE(is(refused.error(), ErrRefused)) << refused.error().message();

    // No local address of that family.
    auto v6 = co_await net.a->dial_tcp(Context::background(), {asio::ip::make_address("fd00::2"), 4444});
    EXPECT_FALSE(v6.has_value());
    EXPECT_FALSE(net.a->dial_udp({asio::ip::make_address("fd00::2"), 4444}).has_value());

    // Nothing gets through: the context's deadline ends the dial.
    net.link.a_to_b = [](Packet&) { return false; };
    auto ctx = Context::with_timeout(Context::background(), 200ms);
    auto lost = co_await net.a->dial_tcp(ctx, {asio::ip::make_address("10.9.0.2"), 4444});
    CO_ASSERT(!lost.has_value());
    EXPECT_TRUE(is(lost.error(), ErrDeadlineExceeded)) << lost.error().message();

    auto canceled = Context::with_cancel(Context::background());
    canceled.cancel();
    auto early = co_await net.a->dial_tcp(canceled, {asio::ip::make_address("10.9.0.2"), 4444});
    CO_ASSERT(!early.has_value());
    EXPECT_TRUE(is(early.error(), ErrCanceled));

    // Two listeners on one port of one stack collide; another stack may use the port.
    auto first = net.b->listen_tcp(7000);
    CO_ASSERT(first.has_value());
    EXPECT_FALSE(net.b->listen_tcp(7000).has_value());
    EXPECT_TRUE(net.a->listen_tcp(7000).has_value());
  }());
}

TEST(Stack, ClosingTheStackEndsEverythingOnIt) {
  Pair net({"10.9.0.1"}, {"10.9.0.2"});
  run(net.loop, [&]() -> asio::awaitable<void> {
    auto listener = net.b->listen_tcp(5002);
    CO_ASSERT(listener.has_value());
    auto udp = net.b->listen_udp(5003);
    CO_ASSERT(udp.has_value());
    auto client = co_await net.a->dial_tcp(Context::background(), {asio::ip::make_address("10.9.0.2"), 5002});
    CO_ASSERT(client.has_value());
    auto server = co_await listener->accept();
    CO_ASSERT(server.has_value());

    int ended = 0;
    std::array<std::uint8_t, 64> buf{};
    auto expect_closed = [&](auto op) -> asio::awaitable<void> {
      auto result = co_await op();
      EXPECT_FALSE(result.has_value());
      if (!result) {
        EXPECT_TRUE(is(result.error(), ErrClosed)) << result.error().message();
      }
      ++ended;
    };
    asio::co_spawn(net.loop, expect_closed([&] { return server->read_some(buf); }), asio::detached);
    asio::co_spawn(net.loop, expect_closed([&] { return listener->accept(); }), asio::detached);
    asio::co_spawn(net.loop, expect_closed([&] { return udp->read(buf); }), asio::detached);
    co_await sleep_for(Context::background(), 20ms);
    EXPECT_EQ(ended, 0);

    net.b->close();
    co_await sleep_for(Context::background(), 20ms);
    EXPECT_EQ(ended, 3);
    EXPECT_FALSE(net.b->listen_tcp(5004).has_value());
    EXPECT_FALSE(net.b->dial_udp({asio::ip::make_address("10.9.0.1"), 1}).has_value());
    auto dial = co_await net.b->dial_tcp(Context::background(), {asio::ip::make_address("10.9.0.1"), 1});
    EXPECT_FALSE(dial.has_value());
    const std::uint8_t one = 1;
    EXPECT_FALSE(net.b->write(std::span(&one, 1)).has_value());
    EXPECT_FALSE(udp->send_to(std::span(&one, 1), {asio::ip::make_address("10.9.0.1"), 1}).has_value());
    auto late = co_await server->write(std::span(&one, 1));
    EXPECT_FALSE(late.has_value());

    // The peer learns of it only through TCP: its connection is reset by what it sends.
    auto wrote = co_await client->write(std::span(&one, 1));
    EXPECT_TRUE(wrote.has_value());
  }());
}

TEST(Stack, MalformedPacketsAreDroppedAndTheStackGoesOn) {
  Pair net({"10.9.0.1", "fd00:9::1"}, {"10.9.0.2", "fd00:9::2"});
  // Real packets seen on the link, to mutate.
  std::vector<Packet> seen;
  net.link.a_to_b = [&](Packet& p) {
    if (seen.size() < 64) seen.push_back(p);
    return true;
  };
  const auto exchange = [&](const char* address, std::uint16_t port) -> asio::awaitable<void> {
    auto listener = net.b->listen_tcp(port);
    CO_ASSERT(listener.has_value());
    asio::co_spawn(net.loop, [&, l = std::move(*listener)]() mutable -> asio::awaitable<void> {
      auto conn = co_await l.accept();
      if (!conn) co_return;
      auto got = co_await read_pattern(*conn);
      EXPECT_TRUE(got.has_value());
      if (got) {
        EXPECT_EQ(*got, 100000u);
      }
    }, asio::detached);
    auto conn = co_await net.a->dial_tcp(Context::background(), {asio::ip::make_address(address), port});
    CO_ASSERT(conn.has_value());
    auto wrote = co_await write_pattern(*conn, 100000);
    CO_ASSERT(wrote.has_value());
    CO_ASSERT(conn->close_write().has_value());
    std::array<std::uint8_t, 16> buf{};
    auto end = co_await conn->read_some(buf);
    EXPECT_FALSE(end.has_value());
  };
  run(net.loop, [&]() -> asio::awaitable<void> {
    co_await exchange("10.9.0.2", 8000);
    co_await exchange("fd00:9::2", 8001);
    CO_ASSERT(!seen.empty());
    std::mt19937 random(7);
    auto byte = [&] { return static_cast<std::uint8_t>(random()); };
    for (int round = 0; round < 20000; ++round) {
      Packet p;
      switch (round % 4) {
        case 0:  // noise of any length
          p.resize(random() % 1400);
          for (auto& b : p) b = byte();
          break;
        case 1:  // a real packet cut short
          p = seen[random() % seen.size()];
          p.resize(random() % (p.size() + 1));
          break;
        default:  // a real packet with a few bytes changed, headers included
          p = seen[random() % seen.size()];
          for (int i = 0; i < 1 + round % 5; ++i) p[random() % std::min<std::size_t>(p.size(), 60)] = byte();
          break;
      }
      (void)net.b->write(p);
      (void)net.a->write(p);
      if (round % 500 == 0) co_await sleep_for(Context::background(), 1ms);
    }
    co_await exchange("10.9.0.2", 8002);
    co_await exchange("fd00:9::2", 8003);
  }(), 60s);
}

// lwIP's pools start unlinked and take each element into use when first needed: every
// buffer of the packet pool must still be given out once, whole and apart from the others,
// then taken back and given out again, and a packet that finds the pool empty is dropped
// and counted.
TEST(Stack, PacketPoolGivesOutEveryBufferOnceAndTakesThemBack) {
  asio::io_context loop;
  auto stack = testing::make_stack(loop, {"10.9.0.1"});
  const auto take_all = [] {
    std::vector<struct pbuf*> taken;
    // One more than the pool holds ends the loop should the pool hand out a buffer twice.
    while (taken.size() <= PBUF_POOL_SIZE) {
      struct pbuf* p = pbuf_alloc(PBUF_RAW, 1280, PBUF_POOL);
      if (p == nullptr) break;
      std::memset(p->payload, static_cast<int>(taken.size() & 0xff), p->len);
      taken.push_back(p);
    }
    return taken;
  };
  const auto intact = [](const std::vector<struct pbuf*>& taken) {
    for (std::size_t i = 0; i < taken.size(); ++i) {
      const auto* bytes = static_cast<const std::uint8_t*>(taken[i]->payload);
      if (std::any_of(bytes, bytes + taken[i]->len, [&](std::uint8_t b) { return b != (i & 0xff); })) return false;
    }
    return true;
  };
  auto first = take_all();
  ASSERT_GT(first.size(), PBUF_POOL_SIZE / 2);
  EXPECT_LE(first.size(), static_cast<std::size_t>(PBUF_POOL_SIZE));
  EXPECT_EQ(std::set<struct pbuf*>(first.begin(), first.end()).size(), first.size());
  EXPECT_TRUE(intact(first));

  const Packet packet(40, 0x45);
  const std::uint64_t dropped = stack->dropped_packets();
  (void)stack->write(packet);
  EXPECT_EQ(stack->dropped_packets(), dropped + 1);

  for (struct pbuf* p : first) pbuf_free(p);
  auto second = take_all();
  EXPECT_EQ(second.size(), first.size());
  EXPECT_TRUE(intact(second));
  for (struct pbuf* p : second) pbuf_free(p);
}

TEST(Stack, TimersRunOnTheDrivenClock) {
  DrivenClock clock;
  Pair net({"10.9.0.1"}, {"10.9.0.2"});
  int syns = 0;
  // The first SYN is lost; only lwIP's retransmission timer, run at the driven time,
  // sends it again.
  net.link.a_to_b = [&](Packet& p) {
    const bool syn = p.size() >= 40 && p[9] == 6 && (p[33] & 0x02) != 0;
    return !syn || ++syns > 1;
  };
  run(net.loop, [&]() -> asio::awaitable<void> {
    auto listener = net.b->listen_tcp(9000);
    CO_ASSERT(listener.has_value());
    bool connected = false;
    asio::co_spawn(net.loop, [&]() -> asio::awaitable<void> {
      auto conn = co_await net.a->dial_tcp(Context::background(), {asio::ip::make_address("10.9.0.2"), 9000});
      EXPECT_TRUE(conn.has_value());
      connected = conn.has_value();
    }, asio::detached);
    // Real time passes but the driven clock stands still: nothing is retransmitted.
    co_await sleep_for(Context::background(), 1500ms);
    EXPECT_FALSE(connected);
    EXPECT_EQ(syns, 1);
    // lwIP runs a late periodic timer once and then restarts it from now, so the clock
    // moves one TCP timer interval (25 ms) at a time. The SYN is resent after 3 s.
    for (int i = 0; i < 400 && !connected; ++i) {
      clock.now_ms += 25;
      core::run_timers();
      if (i % 20 == 0) co_await sleep_for(Context::background(), 5ms);
    }
    EXPECT_TRUE(connected);
    EXPECT_EQ(syns, 2);
  }());
}

// A relayed exchange writes small pieces, and a piece must not wait for the acknowledgement
// of the one before it: the clock stands still, so a delayed acknowledgement never comes and
// only a stack without Nagle's algorithm delivers the second piece of each side.
TEST(Stack, SmallWritesGoOutAtOnceWithoutWaitingForAnAcknowledgement) {
  const DrivenClock clock;
  Pair net({"10.9.0.1"}, {"10.9.0.2"});
  const auto send_twice_and_read = [](TcpConn& from, TcpConn& to) -> asio::awaitable<void> {
    std::array<std::uint8_t, 64> buf{};
    for (const std::string_view piece : {"first", "second"}) {
      auto wrote = co_await from.write(std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
      CO_ASSERT(wrote.has_value());
      auto n = co_await to.read_some(buf);
      CO_ASSERT(n.has_value());
      EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(buf.data()), *n), piece);
    }
  };
  run(net.loop, [&]() -> asio::awaitable<void> {
    auto listener = net.b->listen_tcp(9001);
    CO_ASSERT(listener.has_value());
    auto dialed = co_await net.a->dial_tcp(Context::background(), {asio::ip::make_address("10.9.0.2"), 9001});
    CO_ASSERT(dialed.has_value());
    auto accepted = co_await listener->accept();
    CO_ASSERT(accepted.has_value());
    co_await send_twice_and_read(*dialed, *accepted);
    co_await send_twice_and_read(*accepted, *dialed);
  }(), 5s);
}

}  // namespace
}  // namespace parlox::netstack
