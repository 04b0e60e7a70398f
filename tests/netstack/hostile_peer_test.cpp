// A stack that dials out, as the forwarder does, and a far end played by hand that sends it
// what a broken or hostile host agent might: a FIN half the sequence space away, a zero
// window that later opens to a few bytes, an ACK of data never sent, an MSS option after
// the SYN, an out-of-order segment past the window, data over a FIN queued out of order,
// a window of 64 KiB just before the persist timer's tick, an ACK of a window probe that
// leaves the window closed. The process must go on, the connection must stay usable, and
// what was sent either way must arrive whole. Also: initial sequence numbers that a far
// end cannot guess, and how input faults are counted.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <string>
#include <vector>

#include "lwip/arch.h"
#include "lwip/opt.h"
#include "netstack/core.hpp"
#include "netstack/far_end.hpp"
#include "netstack/link.hpp"
#include "support/coroutine_test.hpp"

namespace parlox::netstack {
namespace {

namespace fe = testing::far_end;
using parlox::testing::run;
using testing::DrivenClock;

constexpr std::uint16_t kHostPort = 47989;
// lwIP's slow timer (persist, retransmission) ticks every two fast ticks.
constexpr std::uint32_t kSlowTickMs = 2 * TCP_TMR_INTERVAL;

std::uint8_t pattern(std::size_t i) { return static_cast<std::uint8_t>(i * 7 + (i >> 8)); }

std::vector<std::uint8_t> pattern_bytes(std::size_t from, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = pattern(from + i);
  return out;
}

// One dialed connection and the host end of it, played by the test.
class DialedConnection {
 public:
  // lwIP's clock stands still but for tick().
  DrivenClock clock;

  explicit DialedConnection(asio::io_context& loop) : loop_(loop) {
    stack_ = testing::make_stack(loop, {"10.7.0.2"});
    stack_->set_reader([this](net::Bytes p) { sent_.emplace_back(p.begin(), p.end()); });
  }

  Stack& stack() { return *stack_; }
  std::uint32_t host_next() const { return host_next_; }
  std::uint32_t stack_iss() const { return stack_iss_; }

  // Dials the host and answers the SYN with a SYN-ACK of `window` and `options`.
  asio::awaitable<Result<TcpConn>> open(std::uint16_t window, fe::Bytes options = {}) {
    auto dial = std::make_shared<std::optional<Result<TcpConn>>>();
    asio::co_spawn(loop_, [this, dial]() -> asio::awaitable<void> {
      dial->emplace(co_await stack_->dial_tcp(Context::background(), {host_.address, kHostPort}));
    }, asio::detached);
    co_await settle();
    const auto syn = first_sent([](const fe::Seen& s) { return (s.flags & fe::kSyn) != 0; });
    if (!syn) co_return fail_with("no SYN");
    local_ = syn->from;
    stack_iss_ = syn->seq;
    host_next_ = kHostIss + 1;
    send({.seq = kHostIss, .ack = stack_iss_ + 1, .flags = fe::kSyn | fe::kAck, .window = window,
          .options = std::move(options)});
    co_await settle();
    if (!dial->has_value()) co_return fail_with("the dial did not finish");
    co_return std::move(**dial);
  }

  // Hands the stack one segment from the host.
  void send(const fe::Segment& segment) {
    (void)stack_->write(fe::tcp_packet({host_.address, kHostPort}, local_, segment));
  }

  // Lets the loop run what the stack posted (its deferred output).
  asio::awaitable<void> settle() {
    for (int i = 0; i < 8; ++i) co_await asio::post(loop_, asio::use_awaitable);
  }

  // Moves the clock one slow tick (persist and retransmission timers) and lets the stack
  // send what its timers call for.
  asio::awaitable<void> tick() {
    clock.now_ms += kSlowTickMs;
    core::run_timers();
    co_await settle();
  }

  // The segments the stack sent since the last call.
  std::vector<std::pair<fe::Seen, std::vector<std::uint8_t>>> take() {
    std::vector<std::pair<fe::Seen, std::vector<std::uint8_t>>> out;
    for (auto& p : sent_) {
      if (auto seen = fe::parse_tcp(p)) out.emplace_back(*seen, std::move(p));
    }
    sent_.clear();
    return out;
  }

  template <class Pred>
  std::optional<fe::Seen> first_sent(Pred pred) {
    for (auto& [seen, bytes] : take()) {
      if (pred(seen)) return seen;
    }
    return std::nullopt;
  }

 private:
  static constexpr std::uint32_t kHostIss = 0x10000000;
  asio::io_context& loop_;
  std::unique_ptr<Stack> stack_;
  std::vector<std::vector<std::uint8_t>> sent_;
  fe::Endpoint host_{asio::ip::make_address("10.7.0.1"), kHostPort};
  fe::Endpoint local_;
  std::uint32_t stack_iss_ = 0;
  std::uint32_t host_next_ = 0;
};

// Runs `body` on a connection the stack dialed, its SYN answered with `window` and
// `options`; with none the stack sends 536-byte segments and scales no window.
template <class Body>
void on_dialed(std::uint16_t window, fe::Bytes options, Body body) {
  asio::io_context loop;
  DialedConnection host(loop);
  run(loop, [&]() -> asio::awaitable<void> {
    auto conn = co_await host.open(window, std::move(options));
    CO_ASSERT(conn.has_value());
    co_await body(host, *conn);
  }());
}

template <class Body>
void on_dialed(std::uint16_t window, Body body) {
  on_dialed(window, {}, std::move(body));
}

// The host writes `text` at its next sequence number; gives what the connection reads.
asio::awaitable<std::string> host_says(DialedConnection& c, TcpConn& conn, const std::string& text) {
  c.send({.seq = c.host_next(), .ack = c.stack_iss() + 1, .flags = fe::kAck | fe::kPsh,
          .payload = fe::Bytes(text.begin(), text.end())});
  co_await c.settle();
  std::vector<std::uint8_t> buffer(256);
  auto n = co_await conn.read_some(buffer);
  if (!n) co_return "read failed: " + n.error().message();
  co_return std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
}

struct HalfSpaceCase {
  const char* name;
  std::uint8_t flags;
  std::uint32_t offset;  // from the next sequence number the stack expects
  std::size_t payload;
};

TEST(HostilePeer, ASegmentHalfTheSequenceSpaceAwayIsAnsweredAndTheConnectionGoesOn) {
  const HalfSpaceCase cases[] = {
      {"FIN without ACK at exactly half", fe::kFin, 0x80000000u, 0},
      {"FIN with ACK at exactly half", fe::kFin | fe::kAck, 0x80000000u, 0},
      {"FIN and data at exactly half", fe::kFin | fe::kAck, 0x80000000u, 10},
      {"FIN just short of half", fe::kFin, 0x7fffffffu, 0},
      {"FIN just past half", fe::kFin, 0x80000001u, 0},
      {"data at exactly half", fe::kAck, 0x80000000u, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    on_dialed(65535, [&](DialedConnection& host, TcpConn& conn) -> asio::awaitable<void> {
      host.take();
      host.send({.seq = host.host_next() + c.offset, .ack = host.stack_iss() + 1, .flags = c.flags,
                 .payload = fe::Bytes(c.payload, 'x')});
      co_await host.settle();
      // Outside the window: answered with an ACK of what the stack really has, nothing taken.
      const auto answer = host.first_sent([](const fe::Seen& s) { return (s.flags & fe::kAck) != 0; });
      CO_ASSERT(answer.has_value());
      EXPECT_EQ(answer->ack, host.host_next());
      EXPECT_EQ(answer->flags & (fe::kRst | fe::kFin), 0);
      EXPECT_TRUE(conn.is_open());
      EXPECT_EQ(co_await host_says(host, conn, "still here"), "still here");
    });
  }
}

struct WindowCase {
  std::uint16_t first;   // in the SYN-ACK
  std::uint16_t later;   // in the ACK that follows
  bool ack_past_sent;    // that ACK acknowledges data never sent
};

// The host's side of a stream: takes in order what arrives at `next`, ACKs everything with
// a wide window, and moves the clock so that the persist and retransmission timers run.
asio::awaitable<std::vector<std::uint8_t>> receive_stream(DialedConnection& host, std::size_t want) {
  std::vector<std::uint8_t> got;
  std::uint32_t next = host.stack_iss() + 1;
  for (int tick = 0; tick < 4000 && got.size() < want; ++tick) {
    bool arrived = false;
    for (auto& [seen, bytes] : host.take()) {
      if (seen.payload == 0) continue;
      arrived = true;
      const std::uint32_t skip = next - seen.seq;
      if (skip >= seen.payload) continue;  // old, or beyond a hole
      got.insert(got.end(), bytes.begin() + static_cast<std::ptrdiff_t>(seen.payload_at + skip),
                 bytes.begin() + static_cast<std::ptrdiff_t>(seen.payload_at + seen.payload));
      next = seen.seq + static_cast<std::uint32_t>(seen.payload);
    }
    if (arrived) host.send({.seq = host.host_next(), .ack = next, .flags = fe::kAck, .window = 65535});
    co_await host.tick();
  }
  co_return got;
}

TEST(HostilePeer, AZeroWindowThatOpensToAFewBytesStillCarriesEveryByteWritten) {
  // Windows below twice the default MSS (536) make segments smaller than those queued.
  std::vector<WindowCase> cases;
  for (std::uint16_t first : {0, 1}) {
    for (std::uint16_t later : {2, 99, 2 * 536 - 1}) {
      for (bool past : {false, true}) cases.push_back({first, later, past});
    }
  }
  constexpr std::size_t kHalf = 3000;
  for (const auto& c : cases) {
    SCOPED_TRACE("window " + std::to_string(c.first) + " then " + std::to_string(c.later) +
                 (c.ack_past_sent ? ", acking data never sent" : ""));
    on_dialed(c.first, [&](DialedConnection& host, TcpConn& conn) -> asio::awaitable<void> {
      CO_ASSERT((co_await conn.write(pattern_bytes(0, kHalf))).has_value());
      const std::uint32_t ack = host.stack_iss() + 1 + (c.ack_past_sent ? 100000u : 0u);
      host.send({.seq = host.host_next(), .ack = ack, .flags = fe::kAck, .window = c.later});
      co_await host.settle();
      CO_ASSERT((co_await conn.write(pattern_bytes(kHalf, kHalf))).has_value());
      const auto got = co_await receive_stream(host, 2 * kHalf);
      EXPECT_EQ(got, pattern_bytes(0, 2 * kHalf));
      EXPECT_TRUE(conn.is_open());
    });
  }
}

TEST(HostilePeer, AnAckOfDataNeverSentOpensNoWindow) {
  on_dialed(0, [&](DialedConnection& host, TcpConn& conn) -> asio::awaitable<void> {
    CO_ASSERT((co_await conn.write(pattern_bytes(0, 3000))).has_value());
    host.send({.seq = host.host_next(), .ack = host.stack_iss() + 1 + 100000, .flags = fe::kAck, .window = 65535});
    co_await host.settle();
    EXPECT_FALSE(host.first_sent([](const fe::Seen& s) { return s.payload > 0; }).has_value());
    // The same window from an ACK of what was sent opens it.
    host.send({.seq = host.host_next(), .ack = host.stack_iss() + 1, .flags = fe::kAck, .window = 65535});
    co_await host.settle();
    EXPECT_TRUE(host.first_sent([](const fe::Seen& s) { return s.payload > 0; }).has_value());
  });
}

TEST(HostilePeer, AnMssOptionOutsideTheSynChangesNothing) {
  on_dialed(0, [&](DialedConnection& host, TcpConn& conn) -> asio::awaitable<void> {
    // 536-byte segments queue behind a closed window, then a window of 100 and an ACK that
    // claims an MSS of 40: the persist timer's split must not take the new MSS.
    CO_ASSERT((co_await conn.write(pattern_bytes(0, 3000))).has_value());
    host.send({.seq = host.host_next(), .ack = host.stack_iss() + 1, .flags = fe::kAck, .window = 100});
    host.send({.seq = host.host_next(), .ack = host.stack_iss() + 1, .flags = fe::kAck, .window = 100,
               .options = {2, 4, 0, 40}});
    co_await host.settle();
    const auto got = co_await receive_stream(host, 3000);
    EXPECT_EQ(got, pattern_bytes(0, 3000));
  });
}

// Reads exactly `n` bytes (the test fails by its time limit if they never come).
asio::awaitable<std::string> read_exactly(TcpConn& conn, std::size_t n) {
  std::string got;
  std::vector<std::uint8_t> buffer(65536);
  while (got.size() < n) {
    auto some = co_await conn.read_some(std::span(buffer.data(), std::min(buffer.size(), n - got.size())));
    if (!some) co_return got + " (read failed: " + some.error().message() + ")";
    got.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*some));
  }
  co_return got;
}

// Without window scaling the stack's window is 65535; the host sends all but `left` of it
// in order, which nobody reads. Gives the sequence number after it.
constexpr std::size_t kUnscaledWindow = 65535;
std::uint32_t fill_window(DialedConnection& host, std::size_t left) {
  std::uint32_t seq = host.host_next();
  for (std::size_t sent = 0; sent < kUnscaledWindow - left;) {
    const std::size_t n = std::min<std::size_t>(kUnscaledWindow - left - sent, 1400);
    host.send({.seq = seq, .ack = host.stack_iss() + 1, .flags = fe::kAck, .payload = fe::Bytes(n, 'a')});
    seq += static_cast<std::uint32_t>(n);
    sent += n;
  }
  return seq;
}

TEST(HostilePeer, AnOutOfOrderSegmentPastTheWindowIsCutToIt) {
  on_dialed(65535, [&](DialedConnection& host, TcpConn& conn) -> asio::awaitable<void> {
    constexpr std::size_t kLeft = 100;
    const std::size_t filled = kUnscaledWindow - kLeft;
    const std::uint32_t seq = fill_window(host, kLeft);
    // A long segment one byte ahead, far past the 100 bytes left, then the byte before it.
    const fe::Segment ahead{.seq = seq + 1, .ack = host.stack_iss() + 1, .flags = fe::kAck | fe::kFin,
                            .payload = fe::Bytes(1000, 'b')};
    host.send(ahead);
    host.send({.seq = seq, .ack = host.stack_iss() + 1, .flags = fe::kAck, .payload = {'c'}});
    co_await host.settle();
    // What fitted in the window arrives; the rest, and the FIN, once sent again.
    EXPECT_EQ(co_await read_exactly(conn, filled + kLeft), std::string(filled, 'a') + "c" + std::string(kLeft - 1, 'b'));
    host.send(ahead);
    co_await host.settle();
    EXPECT_EQ(co_await read_exactly(conn, 1000 - (kLeft - 1)), std::string(1000 - (kLeft - 1), 'b'));
    std::vector<std::uint8_t> buffer(16);
    const auto end = co_await conn.read_some(buffer);
    EXPECT_TRUE(!end && is(end.error(), ErrEof));
  });
}

struct QueuedFinCase {
  const char* name;
  // Sent after the FIN queued out of order at +10 (5 bytes of 'f'), each as (offset from
  // the gap's start, bytes).
  std::vector<std::pair<std::uint32_t, std::string>> then;
  std::string stream_after_fill;  // what the application reads after the window's 'a's
};

TEST(HostilePeer, DataOverAQueuedFinEndsAtThatFin) {
  const QueuedFinCase cases[] = {
      {"in order, over the FIN and past the window", {{0, std::string(200, 'g')}}, std::string(15, 'g')},
      {"out of order over the FIN, then the gap", {{5, std::string(200, 'g')}, {0, "hhhhh"}},
       "hhhhh" + std::string(10, 'g')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    on_dialed(65535, [&](DialedConnection& host, TcpConn& conn) -> asio::awaitable<void> {
      constexpr std::size_t kLeft = 100;
      const std::uint32_t seq = fill_window(host, kLeft);
      host.send({.seq = seq + 10, .ack = host.stack_iss() + 1, .flags = fe::kAck | fe::kFin,
                 .payload = fe::Bytes(5, 'f')});
      for (const auto& [offset, bytes] : c.then) {
        host.send({.seq = seq + offset, .ack = host.stack_iss() + 1, .flags = fe::kAck,
                   .payload = fe::Bytes(bytes.begin(), bytes.end())});
      }
      co_await host.settle();
      EXPECT_EQ(co_await read_exactly(conn, kUnscaledWindow - kLeft + c.stream_after_fill.size()),
                std::string(kUnscaledWindow - kLeft, 'a') + c.stream_after_fill);
      std::vector<std::uint8_t> buffer(16);
      const auto end = co_await conn.read_some(buffer);
      EXPECT_TRUE(!end && is(end.error(), ErrEof));
    });
  }
}

TEST(HostilePeer, AScaledWindowOfSixtyFourKibibytesJustBeforeThePersistTickIsTakenWhole) {
  // The window opens to 65536 (32768, scaled by 2) while the persist timer waits to split
  // the head segment for a window of 200, and the timer runs before the stack's output
  // does: it must not split at the window cut to 16 bits, 0. Where in the timer's count
  // the update lands is swept.
  for (int ticks_before = 0; ticks_before < 40; ++ticks_before) {
    SCOPED_TRACE("update after " + std::to_string(ticks_before) + " ticks");
    on_dialed(0, {3, 3, 1, 1}, [&](DialedConnection& host, TcpConn& conn) -> asio::awaitable<void> {
      CO_ASSERT((co_await conn.write(pattern_bytes(0, 3000))).has_value());
      host.send({.seq = host.host_next(), .ack = host.stack_iss() + 1, .flags = fe::kAck, .window = 100});
      co_await host.settle();
      for (int tick = 0; tick < ticks_before; ++tick) {
        host.clock.now_ms += TCP_TMR_INTERVAL;
        core::run_timers();
        co_await host.settle();
      }
      host.send({.seq = host.host_next(), .ack = host.stack_iss() + 1, .flags = fe::kAck, .window = 32768});
      for (int tick = 0; tick < 8; ++tick) {
        host.clock.now_ms += TCP_TMR_INTERVAL;
        core::run_timers();
      }
      const auto got = co_await receive_stream(host, 3000);
      EXPECT_EQ(got, pattern_bytes(0, 3000));
    });
  }
}

TEST(HostilePeer, AProbeThatTookTheLastByteIsAcknowledgedIntoAClosedWindow) {
  on_dialed(0, [&](DialedConnection& host, TcpConn& conn) -> asio::awaitable<void> {
    CO_ASSERT((co_await conn.write(pattern_bytes(0, 1))).has_value());
    // The persist timer sends the one byte as a probe into the closed window.
    std::optional<fe::Seen> probe;
    for (int tick = 0; tick < 200 && !probe; ++tick) {
      co_await host.tick();
      probe = host.first_sent([](const fe::Seen& s) { return s.payload == 1; });
    }
    CO_ASSERT(probe.has_value());
    // Taken, and the window stays closed: nothing is left unsent, and the timer ticks on.
    host.send({.seq = host.host_next(), .ack = probe->seq + 1, .flags = fe::kAck, .window = 0});
    for (int tick = 0; tick < 200; ++tick) co_await host.tick();
    EXPECT_TRUE(conn.is_open());
    host.send({.seq = host.host_next(), .ack = probe->seq + 1, .flags = fe::kAck, .window = 65535});
    CO_ASSERT((co_await conn.write(pattern_bytes(1, 2))).has_value());
    co_await host.settle();
    const auto rest = host.first_sent([](const fe::Seen& s) { return s.payload == 2; });
    CO_ASSERT(rest.has_value());
    EXPECT_EQ(rest->seq, probe->seq + 1);
  });
}

std::uint64_t process_count_of(std::string_view check) {
  for (const auto& fault : input_faults()) {
    if (fault.what == check) return fault.count;
  }
  return 0;
}

TEST(InputFaults, AreCountedByCheckAndLoggedByTheStackThatMetThem) {
  // No segment reaches these checks any more (the patches mend every way we know of), so
  // lwIP's call is made here as its checks make it, from inside one stack or another, and
  // from a timer, which no stack is named for.
  static const char kCheck[] = "tcp_receive: trim past the end of the segment";
  asio::io_context loop;
  std::vector<std::string> lines;
  const Logger log(Level::debug, [&](std::string_view line) { lines.emplace_back(line); });
  StackOptions options;
  options.addresses = {asio::ip::make_address("10.7.0.2")};
  options.logger = &log;
  auto logged = Stack::create(loop.get_executor(), options);
  ASSERT_TRUE(logged.has_value());
  auto other = testing::make_stack(loop, {"10.7.0.3"});
  const std::uint64_t before = process_count_of(kCheck);
  {
    const core::StackScope in_logged(logged->get());
    parlox_lwip_input_fault(kCheck, "/src/lwip/src/core/tcp_in.c", 1594);
    {
      const core::StackScope in_other(other.get());
      parlox_lwip_input_fault(kCheck, "/src/lwip/src/core/tcp_in.c", 1594);
    }
    parlox_lwip_input_fault(kCheck, "/src/lwip/src/core/tcp_in.c", 1594);
  }
  parlox_lwip_input_fault(kCheck, "/src/lwip/src/core/tcp.c", 1240);

  EXPECT_EQ((*logged)->input_faults(), 2u);
  EXPECT_EQ(other->input_faults(), 1u);
  EXPECT_EQ(process_count_of(kCheck) - before, 4u);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("level=DEBUG"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("check=\"tcp_receive: trim past the end of the segment\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("at=tcp_in.c:1594"), std::string::npos) << lines[0];
}

TEST(HostilePeer, InitialSequenceNumbersAreSpreadOverTheWholeSpace) {
  // Each connection has other ports, so its number comes from another hash: eight of them
  // within 2^24 of each other would be chance of about 2^-56. A counter plus ticks (the
  // clock stands still here) would put them a few apart.
  asio::io_context loop;
  std::vector<std::uint32_t> isns;
  run(loop, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 8; ++i) {
      DialedConnection host(loop);
      auto conn = co_await host.open(65535);
      CO_ASSERT(conn.has_value());
      isns.push_back(host.stack_iss());
    }
  }());
  ASSERT_EQ(isns.size(), 8u);
  bool spread = false;
  for (const std::uint32_t a : isns) {
    for (const std::uint32_t b : isns) spread = spread || (b - a > (1u << 24) && a - b > (1u << 24));
  }
  EXPECT_TRUE(spread);
}

}  // namespace
}  // namespace parlox::netstack
