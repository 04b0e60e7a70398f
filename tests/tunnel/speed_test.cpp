// The speed-test responder inside one stack, asked by the requester in another stack over
// an in-memory link, as the host asks it through the tunnel.
#include "tunnel/speed.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "support/coroutine_test.hpp"
#include "tunnel/forward_lab.hpp"

namespace parlox::tunnel {
namespace {

using parlox::testing::run;
using namespace testing;

struct SpeedLab {
  asio::io_context loop;
  std::unique_ptr<netstack::Stack> ours = netstack::testing::make_stack(loop, {"10.78.0.1"});
  std::unique_ptr<netstack::Stack> host = netstack::testing::make_stack(loop, {"10.78.0.2"});
  netstack::testing::Link link;
  NetstackSide our_side{ours.get()};
  NetstackSide host_side{host.get()};
  std::shared_ptr<StreamListener> listener;
  bool serving = false;

  explicit SpeedLab(SpeedTestOptions options = {}) {
    link.connect(loop, *ours, *host);
    listener = std::move(*our_side.listen_tcp({asio::ip::make_address("10.78.0.1"), kSpeedTestPort}));
    serving = true;
    asio::co_spawn(loop, serve_speed_test(listener, options), [this](std::exception_ptr) { serving = false; });
  }
  ~SpeedLab() {
    listener->close();
    loop.poll();
    ours->close();
    host->close();
  }

  asio::awaitable<std::unique_ptr<Stream>> connect() {
    auto conn = co_await host_side.dial_tcp(Context::background(), {asio::ip::make_address("10.78.0.1"), kSpeedTestPort});
    if (!conn) throw std::runtime_error(conn.error().message());
    co_return std::move(*conn);
  }
};

asio::awaitable<Result<>> send(Stream& conn, std::vector<std::uint8_t> bytes) { co_return co_await conn.write(bytes); }

// Everything up to the end of stream, and whether it ended cleanly.
struct Drained {
  std::vector<std::uint8_t> bytes;
  bool clean_end = false;
};
asio::awaitable<Drained> drain(Stream& conn) {
  Drained out;
  std::vector<std::uint8_t> buffer(4096);
  for (;;) {
    auto n = co_await conn.read_some(buffer);
    if (!n) {
      out.clean_end = is(n.error(), netstack::ErrEof);
      co_return out;
    }
    out.bytes.insert(out.bytes.end(), buffer.begin(), buffer.begin() + static_cast<long>(*n));
  }
}

TEST(SpeedTest, EchoesEachByteOfOneInOrder) {
  SpeedLab lab;
  run(lab.loop, [&]() -> asio::awaitable<void> {
    auto conn = co_await lab.connect();
    for (int i = 0; i < 3; ++i) {
      auto round_trip = co_await request_echo(*conn);
      EXPECT_TRUE(round_trip.has_value()) << round_trip.error().message();
    }
  }());
}

TEST(SpeedTest, CountsWhatFollowsUntilTheHalfClose) {
  struct Case {
    std::uint64_t bytes;
    std::vector<std::uint8_t> answer;
  };
  const Case cases[] = {
      {1048576, {0, 0, 0, 0, 0, 0x10, 0, 0}},
      {0, {0, 0, 0, 0, 0, 0, 0, 0}},
      {5 * 1048576 + 3, {0, 0, 0, 0, 0, 0x50, 0, 3}},
  };
  SpeedLab lab;
  run(lab.loop, [&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      auto conn = co_await lab.connect();
      CO_ASSERT((co_await send(*conn, bytes(kSpeedTestCount))).has_value());
      std::vector<std::uint8_t> data(c.bytes, 0xa5);
      CO_ASSERT((co_await conn->write(data)).has_value());
      CO_ASSERT(conn->close_write().has_value());
      const auto got = co_await drain(*conn);
      EXPECT_EQ(got.bytes, c.answer) << c.bytes;
      EXPECT_TRUE(got.clean_end) << "the responder closes after the count";
    }
  }());
}

TEST(SpeedTest, EchoThenCountSentTogether) {
  SpeedLab lab;
  run(lab.loop, [&]() -> asio::awaitable<void> {
    auto conn = co_await lab.connect();
    CO_ASSERT((co_await send(*conn, bytes(kSpeedTestEcho, kSpeedTestCount, 9, 9, 9))).has_value());
    CO_ASSERT(conn->close_write().has_value());
    const auto got = co_await drain(*conn);
    EXPECT_EQ(got.bytes, bytes(1, 0, 0, 0, 0, 0, 0, 0, 3));
  }());
}

TEST(SpeedTest, RequesterMeasuresEchoesAndCount) {
  SpeedLab lab;
  run(lab.loop, [&]() -> asio::awaitable<void> {
    auto conn = co_await lab.connect();
    auto result = co_await speed_test_requester(*conn, 5, 3 << 20);
    CO_ASSERT(result.has_value());
    EXPECT_EQ(result->round_trips.size(), 5u);
    EXPECT_EQ(result->counted, 3u << 20);
  }());
}

TEST(SpeedTest, OtherCommandsCloseWithoutAnswer) {
  SpeedLab lab;
  run(lab.loop, [&]() -> asio::awaitable<void> {
    const auto commands = bytes(0, 3, 255);
    for (std::uint8_t command : commands) {
      auto conn = co_await lab.connect();
      CO_ASSERT((co_await send(*conn, bytes(command))).has_value());
      const auto got = co_await drain(*conn);
      EXPECT_TRUE(got.bytes.empty()) << int(command);
    }
  }());
}

TEST(SpeedTest, TheDeadlineCutsAnEndlessEchoAndAnUnfinishedCount) {
  SpeedLab lab({.deadline = 300ms});
  run(lab.loop, [&]() -> asio::awaitable<void> {
    auto echoing = co_await lab.connect();
    auto counting = co_await lab.connect();
    const auto start = std::chrono::steady_clock::now();
    CO_ASSERT((co_await send(*counting, bytes(kSpeedTestCount, 1, 2, 3))).has_value());
    bool counted_answer = false;
    bool count_ended = false;
    asio::co_spawn(lab.loop, [&]() -> asio::awaitable<void> {
      // Never half-closed: no count comes, only the end at the deadline.
      const auto got = co_await drain(*counting);
      counted_answer = !got.bytes.empty();
      count_ended = true;
    }, asio::detached);
    // Busy all the time, and still cut at the deadline.
    int echoes = 0;
    while (co_await request_echo(*echoing)) {
      ++echoes;
      co_await pause(10ms);
    }
    const auto took = std::chrono::steady_clock::now() - start;
    // The drain works on this frame's connection and flags: it must end before the frame does.
    for (int i = 0; i < 200 && !count_ended; ++i) co_await pause(10ms);
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 2000ms);
    EXPECT_GT(echoes, 5);
    CO_ASSERT(count_ended);
    EXPECT_FALSE(counted_answer);
  }());
}

// The far end may open connections without end; only so many are answered at once, and
// the rest are closed as soon as they are taken up. A place frees when a connection ends.
TEST(SpeedTest, ConnectionsPastTheBoundAreClosedAtOnce) {
  SpeedLab lab;
  run(lab.loop, [&]() -> asio::awaitable<void> {
    std::vector<std::unique_ptr<Stream>> held;
    for (std::size_t i = 0; i < kMaxSpeedTestConnections; ++i) {
      held.push_back(co_await lab.connect());
      // Answered: the responder has taken it up.
      CO_ASSERT((co_await request_echo(*held.back())).has_value());
    }
    for (int i = 0; i < 3; ++i) {
      auto refused = co_await lab.connect();
      EXPECT_FALSE((co_await request_echo(*refused)).has_value()) << "no echo past the bound";
    }
    // Those held are still answered.
    for (auto& conn : held) EXPECT_TRUE((co_await request_echo(*conn)).has_value());

    held.front()->close();
    held.erase(held.begin());
    bool answered = false;
    for (int i = 0; i < 200 && !answered; ++i) {
      auto next = co_await lab.connect();
      answered = (co_await request_echo(*next)).has_value();
      if (!answered) co_await pause(10ms);
    }
    EXPECT_TRUE(answered);
  }());
}

TEST(SpeedTest, AcceptLoopEndsWhenTheListenerCloses) {
  SpeedLab lab;
  run(lab.loop, [&]() -> asio::awaitable<void> {
    auto before = co_await lab.connect();
    // Answered once: the responder has taken it up.
    CO_ASSERT((co_await request_echo(*before)).has_value());
    lab.listener->close();
    EXPECT_TRUE(co_await eventually([&] { return !lab.serving; }));
    // A connection taken up before the close is still answered.
    EXPECT_TRUE((co_await request_echo(*before)).has_value());
    auto late = co_await lab.host_side.dial_tcp(Context::with_timeout(Context::background(), 2s),
                                                {asio::ip::make_address("10.78.0.1"), kSpeedTestPort});
    EXPECT_FALSE(late.has_value());
  }());
}

}  // namespace
}  // namespace parlox::tunnel
