// How our TCP sender repairs segments lost on the way, one row per loss pattern, on a
// driven clock that stands still until the test moves it: whatever the sender mends from
// the acknowledgements alone is mended with the clock stopped; only what needs the
// retransmission timer waits for the clock to move. Both ends agree to SACK, so the
// sender learns of every hole at once and resends them all in one round trip.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "base/asio_context.hpp"
#include "lwip/opt.h"
#include "netstack/core.hpp"
#include "netstack/link.hpp"
#include "support/coroutine_test.hpp"

namespace parlox::netstack {
namespace {

using namespace std::chrono_literals;
using parlox::testing::run;
using testing::DrivenClock;
using testing::Packet;

// About sixty full segments: enough after the losses below for three duplicate ACKs.
constexpr std::size_t kStreamBytes = 60 * TCP_MSS;

struct DataSegment {
  std::uint32_t seq;
  std::size_t length;
};

struct SackBlock {
  std::uint32_t left;
  std::uint32_t right;
};

struct TcpView {
  std::uint32_t seq;
  std::uint32_t ack;
  bool has_ack;
  std::size_t payload;
  std::vector<SackBlock> sacks;
};

std::uint32_t load32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The numbers of an IPv4 TCP packet.
std::optional<TcpView> tcp_view(const Packet& p) {
  if (p.size() < 40 || (p[0] >> 4) != 4 || p[9] != 6) return std::nullopt;
  const std::size_t ip_header = (p[0] & 0x0fu) * 4u;
  const std::size_t total = (std::size_t{p[2]} << 8) | p[3];
  if (total > p.size() || ip_header + 20 > total) return std::nullopt;
  const std::uint8_t* tcp = p.data() + ip_header;
  const std::size_t tcp_header = (tcp[12] >> 4) * 4u;
  if (tcp_header < 20 || ip_header + tcp_header > total) return std::nullopt;
  TcpView view{load32(tcp + 4), load32(tcp + 8), (tcp[13] & 0x10u) != 0, total - ip_header - tcp_header, {}};
  // Options: end (0) and no-op (1) are one byte; the others give their length. SACK is 5.
  for (std::size_t i = 20; i < tcp_header && tcp[i] != 0;) {
    if (tcp[i] == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= tcp_header || tcp[i + 1] < 2 || i + tcp[i + 1] > tcp_header) break;
    if (tcp[i] == 5) {
      for (std::size_t b = i + 2; b + 8 <= i + tcp[i + 1]; b += 8) view.sacks.push_back({load32(tcp + b), load32(tcp + b + 4)});
    }
    i += tcp[i + 1];
  }
  return view;
}

// The sequence number and payload length of an IPv4 TCP packet that carries data.
std::optional<DataSegment> data_segment(const Packet& p) {
  const auto view = tcp_view(p);
  if (!view || view->payload == 0) return std::nullopt;
  return DataSegment{view->seq, view->payload};
}

struct LossPattern {
  const char* name;
  // Indexes of the segments lost when first sent.
  std::set<std::size_t> lost;
  // The stream's last segment is lost too: nothing after it draws duplicate ACKs.
  bool lose_last = false;
  // The first retransmission of the first lost segment is lost as well.
  bool lose_a_retransmission = false;
  // Whether the acknowledgements alone are enough to repair every hole.
  bool repaired_without_timer = true;
  // If so, in how many round trips.
  int round_trips = 1;
};

// Round trips of repair: a round begins with a retransmission and ends when the sender
// hears (acknowledged or SACKed) of anything it sent since then arriving; what is resent
// after that belongs to the next round. Transmissions are counted in the order they go.
struct RepairRounds {
  int rounds = 0;
  bool round_over = false;
  std::size_t round_start = 0;

  void on_retransmission(std::size_t transmission) {
    if (rounds == 0 || round_over) {
      ++rounds;
      round_over = false;
      round_start = transmission;
    }
  }
  void on_arrival_heard(std::size_t transmission) {
    if (rounds > 0 && transmission >= round_start) round_over = true;
  }
};

// The sender's side of the link: drops segments by the pattern, counts retransmissions.
struct LossyLink {
  const LossPattern& pattern;
  bool started = false;
  std::uint32_t first_seq = 0;
  // Past the highest byte sent so far, relative to the first data byte.
  std::uint32_t sent_end = 0;
  std::size_t first_sends = 0;
  std::set<std::uint32_t> lost_offsets;
  std::size_t retransmissions = 0;
  bool lost_a_retransmission = false;
  // Every data segment's latest transmission, by offset.
  std::size_t transmissions = 0;
  std::map<std::uint32_t, std::size_t> latest_transmission;
  RepairRounds rounds;

  bool operator()(Packet& p) {
    const auto segment = data_segment(p);
    if (!segment) return true;
    if (!started) {
      started = true;
      first_seq = segment->seq;
    }
    const std::uint32_t offset = segment->seq - first_seq;
    const std::size_t transmission = transmissions++;
    latest_transmission[offset] = transmission;
    if (offset >= sent_end) {
      const std::size_t index = first_sends++;
      sent_end = offset + static_cast<std::uint32_t>(segment->length);
      const bool last = pattern.lose_last && sent_end == kStreamBytes;
      if (!pattern.lost.contains(index) && !last) return true;
      lost_offsets.insert(offset);
      return false;
    }
    ++retransmissions;
    rounds.on_retransmission(transmission);
    if (pattern.lose_a_retransmission && !lost_a_retransmission && offset == *lost_offsets.begin()) {
      lost_a_retransmission = true;
      return false;
    }
    return true;
  }

  // An acknowledgement reaching the sender may end a round of repair.
  void acknowledgement(const Packet& p) {
    const auto view = tcp_view(p);
    if (!view || !view->has_ack || !started) return;
    const auto covers = [&](std::uint32_t offset) {
      if (offset < view->ack - first_seq) return true;
      return std::ranges::any_of(view->sacks, [&](const SackBlock& b) {
        return offset >= b.left - first_seq && offset < b.right - first_seq;
      });
    };
    for (const auto& [offset, transmission] : latest_transmission) {
      if (covers(offset)) rounds.on_arrival_heard(transmission);
    }
  }
};

void PrintTo(const LossPattern& pattern, std::ostream* out) { *out << pattern.name; }

class TcpLoss : public ::testing::TestWithParam<LossPattern> {};

INSTANTIATE_TEST_SUITE_P(
    Stack, TcpLoss,
    ::testing::Values(LossPattern{.name = "one_segment", .lost = {20}},
                      LossPattern{.name = "a_burst_of_ten", .lost = {20, 21, 22, 23, 24, 25, 26, 27, 28, 29}},
                      LossPattern{.name = "every_other_segment", .lost = {20, 22, 24, 26, 28, 30, 32, 34, 36, 38}},
                      // Repaired only by the timer: no later segment tells of the loss.
                      LossPattern{.name = "the_last_segment", .lose_last = true, .repaired_without_timer = false},
                      // Segments sent after the lost resend are SACKed first: the sender
                      // resends it again, a round trip later.
                      LossPattern{.name = "a_lost_retransmission", .lost = {20}, .lose_a_retransmission = true,
                                  .round_trips = 2},
                      LossPattern{.name = "a_burst_of_ten_and_a_lost_retransmission",
                                  .lost = {20, 21, 22, 23, 24, 25, 26, 27, 28, 29},
                                  .lose_a_retransmission = true,
                                  .round_trips = 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(TcpLoss, EveryHoleIsRepairedAndOnlyTailLossesWaitForTheTimer) {
  const LossPattern& pattern = GetParam();
  DrivenClock clock;
  asio::io_context loop;
  auto a = testing::make_stack(loop, {"10.9.0.1"});
  auto b = testing::make_stack(loop, {"10.9.0.2"});
  testing::Link link;
  LossyLink lossy{pattern};
  link.a_to_b = [&](Packet& p) { return lossy(p); };
  link.arrives_at_a = [&](const Packet& p) { lossy.acknowledgement(p); };
  link.connect(loop, *a, *b);

  std::size_t received = 0;
  bool intact = true;
  bool repaired_with_clock_stopped = false;
  int timer_ticks = 0;
  run(loop, [&]() -> asio::awaitable<void> {
    auto listener = b->listen_tcp(9100);
    CO_ASSERT(listener.has_value());
    asio::co_spawn(loop, [&, l = std::move(*listener)]() mutable -> asio::awaitable<void> {
      auto conn = co_await l.accept();
      if (!conn) co_return;
      std::vector<std::uint8_t> buffer(65536);
      while (received < kStreamBytes) {
        auto n = co_await conn->read_some(buffer);
        if (!n) co_return;
        for (std::size_t i = 0; i < *n; ++i) intact = intact && buffer[i] == static_cast<std::uint8_t>(received + i);
        received += *n;
      }
    }, asio::detached);
    auto conn = co_await a->dial_tcp(Context::background(), {asio::ip::make_address("10.9.0.2"), 9100});
    CO_ASSERT(conn.has_value());
    std::vector<std::uint8_t> stream(kStreamBytes);
    for (std::size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<std::uint8_t>(i);
    CO_ASSERT((co_await conn->write(stream)).has_value());

    // The clock stands still: the stream moves on acknowledgements only, until it is whole
    // or has stopped moving.
    for (std::size_t before = SIZE_MAX; received < kStreamBytes && received != before;) {
      before = received;
      co_await sleep_for(Context::background(), 100ms);
    }
    repaired_with_clock_stopped = received == kStreamBytes;
    // Then the clock moves, one TCP timer interval at a time.
    for (; received < kStreamBytes && timer_ticks < 400; ++timer_ticks) {
      clock.now_ms += TCP_TMR_INTERVAL;
      core::run_timers();
      co_await sleep_for(Context::background(), 1ms);
    }
    CO_ASSERT(received == kStreamBytes);
  }());

  EXPECT_TRUE(intact);
  EXPECT_EQ(received, kStreamBytes);
  EXPECT_EQ(repaired_with_clock_stopped, pattern.repaired_without_timer)
      << lossy.retransmissions << " retransmissions, " << timer_ticks << " timer ticks";
  if (pattern.repaired_without_timer) {
    // Each hole resent once (twice if that resend was lost): no segment that arrived is
    // sent again.
    EXPECT_EQ(lossy.retransmissions, lossy.lost_offsets.size() + (pattern.lose_a_retransmission ? 1 : 0));
    // All of them in the same round trip, however many holes there were.
    EXPECT_EQ(lossy.rounds.rounds, pattern.round_trips);
  }
}

}  // namespace
}  // namespace parlox::netstack
