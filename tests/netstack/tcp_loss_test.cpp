// How our TCP sender repairs segments lost on the way, one row per loss pattern, on a
// driven clock that stands still until the test moves it: whatever the sender mends from
// the acknowledgements alone is mended with the clock stopped. A lost tail of a flight,
// which nothing sent after it reports, waits for the clock to move by the loss probe's
// timeout; only what the probe's acknowledgement cannot show (a lost probe, or without
// SACK more than one lost segment) waits for the retransmission timer. Both ends agree to
// SACK unless a row says otherwise, so the sender learns of every hole at once and
// resends them all in one round trip.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "base/asio_context.hpp"
#include "lwip/opt.h"
#include "netstack/core.hpp"
#include "netstack/link.hpp"
#include "netstack/tcp_view.hpp"
#include "support/coroutine_test.hpp"
#include "support/internet_checksum.hpp"

namespace parlox::netstack {
namespace {

using namespace std::chrono_literals;
using parlox::testing::add_checksum_words;
using parlox::testing::finish_checksum;
using parlox::testing::run;
using testing::DrivenClock;
using testing::Packet;
using testing::SackBlock;
using testing::tcp_view;

// About sixty full segments: enough after the losses below for three duplicate ACKs.
constexpr std::size_t kStreamBytes = 60 * TCP_MSS;

// Round trips on the driven clock take no time, so the loss probe's timeout is its floor;
// with a lone segment in flight the probe allows for a delayed ACK as well.
constexpr std::uint32_t kProbeTimeoutMs = TCP_TLP_MIN_PTO_MS;
constexpr std::uint32_t kLoneSegmentProbeTimeoutMs = TCP_TLP_MIN_PTO_MS + TCP_TLP_DELAYED_ACK_MS;
// lwIP's retransmission timeout is never under three slow ticks (two timer intervals each)
// and counts whole ticks from the last ACK, of which the first may come at once: it cannot
// fire sooner than this.
constexpr std::uint32_t kSlowTickMs = 2 * TCP_TMR_INTERVAL;
constexpr std::uint32_t kRetransmissionTimeoutFloorTicks = 3;
constexpr std::uint32_t kEarliestRetransmissionTimeoutMs = (kRetransmissionTimeoutFloorTicks - 1) * kSlowTickMs;

struct DataSegment {
  std::uint32_t seq;
  std::size_t length;
};

// Takes the SACK-permitted option out of an IPv4 TCP SYN (it becomes two no-ops), so that
// the receiver does not agree to SACK, and mends the checksum.
void strip_sack_permitted(Packet& p) {
  if (p.size() < 40 || (p[0] >> 4) != 4 || p[9] != 6) return;
  const std::size_t ip_header = (p[0] & 0x0fu) * 4u;
  const std::size_t total = (std::size_t{p[2]} << 8) | p[3];
  std::uint8_t* tcp = p.data() + ip_header;
  if ((tcp[13] & 0x02u) == 0) return;
  const std::size_t tcp_header = (tcp[12] >> 4) * 4u;
  for (std::size_t i = 20; i + 1 < tcp_header && tcp[i] != 0;) {
    if (tcp[i] == 1) {
      ++i;
      continue;
    }
    const std::size_t length = std::max<std::size_t>(tcp[i + 1], 2);
    if (tcp[i] == 4) tcp[i] = tcp[i + 1] = 1;
    i += length;
  }
  // The checksum covers a pseudo-header (addresses, protocol, length) and the segment.
  const std::size_t tcp_length = total - ip_header;
  tcp[16] = tcp[17] = 0;
  const std::uint32_t pseudo_header =
      add_checksum_words(0, std::span(p.data() + 12, 8)) + 6 + static_cast<std::uint32_t>(tcp_length);
  const std::uint16_t checksum = finish_checksum(add_checksum_words(pseudo_header, std::span(tcp, tcp_length)));
  tcp[16] = static_cast<std::uint8_t>(checksum >> 8);
  tcp[17] = static_cast<std::uint8_t>(checksum);
}

// The sequence number and payload length of an IPv4 TCP packet that carries data.
std::optional<DataSegment> data_segment(const Packet& p) {
  const auto view = tcp_view(p);
  if (!view || view->payload == 0) return std::nullopt;
  return DataSegment{view->seq, view->payload};
}

// What repairs the losses of a row.
enum class Repair {
  // The acknowledgements alone, with the clock stopped.
  acknowledgements,
  // The loss probe, sent once the clock has moved by its timeout, and its acknowledgement.
  loss_probe,
  // Only the retransmission timer, after the probe went.
  retransmission_timer,
};

struct LossPattern {
  const char* name;
  // Indexes of the segments lost when first sent.
  std::set<std::size_t> lost;
  // How many of the stream's last segments are lost too: nothing after them draws
  // duplicate ACKs.
  std::size_t lost_tail = 0;
  // The first retransmission of the first lost segment is lost as well.
  bool lose_a_retransmission = false;
  // Bytes the application writes once the stream has stalled, the clock still stopped.
  std::size_t written_later = 0;
  // Whether the receiver agrees to SACK.
  bool sack = true;
  Repair repaired_by = Repair::acknowledgements;
  // Unless the retransmission timer repairs it: in how many round trips, the probe's
  // among them where it resends a segment.
  int round_trips = 1;
  // Where the clock moves: how long the stalled sender waits before it sends the probe,
  // and whether the probe is new data.
  std::uint32_t probe_timeout_ms = 0;
  bool probe_is_new_data = false;
  // Segments that had arrived and are sent again all the same.
  std::size_t needless_retransmissions = 0;
  // Bytes written once the stream is whole and acknowledged: the first burst of them is
  // as large as the congestion window.
  std::size_t written_after_repair = 0;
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
  const DrivenClock& clock;
  // The clock's time while it stands still. The first data segment sent once it has
  // moved (the loss probe) went at `first_send_on_moving_clock`, and may have been new
  // data rather than a retransmission.
  std::uint32_t stopped_at = 0;
  std::optional<std::uint32_t> first_send_on_moving_clock;
  bool first_send_on_moving_clock_was_new = false;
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
  bool sack_blocks_seen = false;
  // Past the highest byte acknowledged, relative to the first data byte.
  std::uint32_t acked_end = 0;
  // While counting, segments sent for the first time count into a burst, which the next
  // acknowledgement to arrive ends.
  bool counting_burst = false;
  std::size_t burst = 0;

  bool operator()(Packet& p) {
    if (!pattern.sack) strip_sack_permitted(p);
    const auto segment = data_segment(p);
    if (!segment) return true;
    if (!started) {
      started = true;
      first_seq = segment->seq;
    }
    const std::uint32_t offset = segment->seq - first_seq;
    const std::size_t transmission = transmissions++;
    latest_transmission[offset] = transmission;
    if (clock.now_ms != stopped_at && !first_send_on_moving_clock) {
      first_send_on_moving_clock = clock.now_ms;
      first_send_on_moving_clock_was_new = offset >= sent_end;
    }
    if (offset >= sent_end) {
      const std::size_t index = first_sends++;
      if (counting_burst) ++burst;
      sent_end = offset + static_cast<std::uint32_t>(segment->length);
      const bool in_lost_tail = offset < kStreamBytes && sent_end > kStreamBytes - pattern.lost_tail * TCP_MSS;
      if (!pattern.lost.contains(index) && !in_lost_tail) return true;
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
    if (!view || !view->has_ack() || !started) return;
    sack_blocks_seen = sack_blocks_seen || !view->sacks.empty();
    acked_end = std::max(acked_end, view->ack - first_seq);
    counting_burst = false;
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
                      // Segments sent after the lost resend are SACKed first: the sender
                      // resends it again, a round trip later.
                      LossPattern{.name = "a_lost_retransmission", .lost = {20}, .lose_a_retransmission = true,
                                  .round_trips = 2},
                      LossPattern{.name = "a_burst_of_ten_and_a_lost_retransmission",
                                  .lost = {20, 21, 22, 23, 24, 25, 26, 27, 28, 29},
                                  .lose_a_retransmission = true,
                                  .round_trips = 2},
                      // No later segment tells of the loss: the probe resends the last
                      // segment, alone in flight.
                      LossPattern{.name = "the_last_segment", .lost_tail = 1, .repaired_by = Repair::loss_probe,
                                  .probe_timeout_ms = kLoneSegmentProbeTimeoutMs},
                      // The probe resends the last segment; its SACK shows the two holes
                      // below it, which fast recovery resends in the next round trip.
                      LossPattern{.name = "the_last_three_segments", .lost_tail = 3, .repaired_by = Repair::loss_probe,
                                  .round_trips = 2, .probe_timeout_ms = kProbeTimeoutMs},
                      // The data written later is SACKed, one segment short of telling of
                      // the hole; the probe resends the segment missing, not the last one.
                      LossPattern{.name = "the_last_segment_then_more_data", .lost_tail = 1, .written_later = 100,
                                  .repaired_by = Repair::loss_probe, .probe_timeout_ms = kProbeTimeoutMs},
                      // Nothing comes back at all: the probe sends new data, past the
                      // congestion window, and its SACK shows every hole. Recovery resends
                      // them in two round trips: the window was three segments, and halves.
                      LossPattern{.name = "the_whole_first_flight", .lost = {0, 1, 2}, .repaired_by = Repair::loss_probe,
                                  .round_trips = 2, .probe_timeout_ms = kProbeTimeoutMs, .probe_is_new_data = true},
                      // Without SACK the probe still mends a lone lost segment.
                      LossPattern{.name = "the_last_segment_without_sack", .lost_tail = 1, .sack = false,
                                  .repaired_by = Repair::loss_probe, .probe_timeout_ms = kLoneSegmentProbeTimeoutMs},
                      // The probe's ACK is one duplicate ACK, too few to tell of the holes:
                      // the retransmission timer repairs them, going back to the first and
                      // resending the last segment, which the probe had mended, once more.
                      LossPattern{.name = "the_last_three_segments_without_sack", .lost_tail = 3, .sack = false,
                                  .repaired_by = Repair::retransmission_timer, .probe_timeout_ms = kProbeTimeoutMs,
                                  .needless_retransmissions = 1},
                      // The probe is the first retransmission, and lost: the retransmission
                      // timer, started afresh by the probe, repairs the tail.
                      LossPattern{.name = "the_last_segment_and_its_probe", .lost_tail = 1, .lose_a_retransmission = true,
                                  .repaired_by = Repair::retransmission_timer,
                                  .probe_timeout_ms = kLoneSegmentProbeTimeoutMs}),
    [](const auto& info) { return std::string(info.param.name); });

// What a transfer under a loss pattern came to.
struct Transfer {
  // Bytes of the stream (without those written after the repair), and how many arrived
  // in order and intact.
  std::size_t total = 0;
  std::size_t received = 0;
  bool intact = true;
  bool repaired_with_clock_stopped = false;
  // Timer ticks the clock moved by until the stream was whole.
  int timer_ticks = 0;
};

// Sends the stream from one stack to another through `lossy` on the driven clock: first
// with the clock stopped, then moving it one TCP timer interval at a time until the stream
// is whole.
Transfer transfer(const LossPattern& pattern, DrivenClock& clock, LossyLink& lossy) {
  asio::io_context loop;
  auto a = testing::make_stack(loop, {"10.9.0.1"});
  auto b = testing::make_stack(loop, {"10.9.0.2"});
  testing::Link link;
  link.a_to_b = [&](Packet& p) { return lossy(p); };
  link.arrives_at_a = [&](const Packet& p) { lossy.acknowledgement(p); };
  link.connect(loop, *a, *b);

  Transfer t;
  t.total = kStreamBytes + pattern.written_later;
  const std::size_t everything = t.total + pattern.written_after_repair;
  std::size_t& received = t.received;
  run(loop, [&]() -> asio::awaitable<void> {
    auto listener = b->listen_tcp(9100);
    CO_ASSERT(listener.has_value());
    asio::co_spawn(loop, [&, l = std::move(*listener)]() mutable -> asio::awaitable<void> {
      auto conn = co_await l.accept();
      if (!conn) co_return;
      std::vector<std::uint8_t> buffer(65536);
      while (received < everything) {
        auto n = co_await conn->read_some(buffer);
        if (!n) co_return;
        for (std::size_t i = 0; i < *n; ++i) t.intact = t.intact && buffer[i] == static_cast<std::uint8_t>(received + i);
        received += *n;
      }
    }, asio::detached);
    auto conn = co_await a->dial_tcp(Context::background(), {asio::ip::make_address("10.9.0.2"), 9100});
    CO_ASSERT(conn.has_value());
    std::vector<std::uint8_t> stream(everything);
    for (std::size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<std::uint8_t>(i);
    const std::span<const std::uint8_t> first_write(stream.data(), kStreamBytes);
    const std::span<const std::uint8_t> later_write(stream.data() + kStreamBytes, pattern.written_later);
    const std::span<const std::uint8_t> write_after_repair(stream.data() + t.total, pattern.written_after_repair);

    // The clock stands still: the stream moves on acknowledgements only, until it is whole
    // or has stopped moving.
    const auto until_the_stream_stops = [&](std::size_t end) -> asio::awaitable<void> {
      for (std::size_t before = SIZE_MAX; received < end && received != before;) {
        before = received;
        co_await sleep_for(Context::background(), 100ms);
      }
    };
    // The clock moves by one TCP timer interval; the link carries what the timers sent,
    // and the answers to it, until it falls quiet.
    const auto tick = [&]() -> asio::awaitable<void> {
      clock.now_ms += TCP_TMR_INTERVAL;
      core::run_timers();
      for (std::size_t before = SIZE_MAX; link.carried != before;) {
        before = link.carried;
        co_await sleep_for(Context::background(), 1ms);
      }
    };
    CO_ASSERT((co_await conn->write(first_write)).has_value());
    co_await until_the_stream_stops(t.total);
    if (!later_write.empty()) {
      CO_ASSERT((co_await conn->write(later_write)).has_value());
      co_await until_the_stream_stops(t.total);
    }
    t.repaired_with_clock_stopped = received == t.total;
    for (; received < t.total && t.timer_ticks < 400; ++t.timer_ticks) co_await tick();
    CO_ASSERT(received == t.total);
    if (write_after_repair.empty()) co_return;

    // The last ACK may wait for the receiver's delayed-ACK timer.
    for (int ticks = 0; lossy.acked_end != lossy.sent_end && ticks < 400; ++ticks) co_await tick();
    CO_ASSERT(lossy.acked_end == lossy.sent_end);
    lossy.counting_burst = true;
    CO_ASSERT((co_await conn->write(write_after_repair)).has_value());
    co_await until_the_stream_stops(everything);
    CO_ASSERT(received == everything);
  }());
  return t;
}

TEST_P(TcpLoss, EveryHoleIsRepairedAndOnlyTailLossesWaitForTheClock) {
  const LossPattern& pattern = GetParam();
  DrivenClock clock;
  LossyLink lossy{pattern, clock, clock.now_ms};
  const Transfer t = transfer(pattern, clock, lossy);

  EXPECT_TRUE(t.intact);
  EXPECT_EQ(t.received, t.total);
  // The receiver did not agree to SACK where the row says so.
  if (!pattern.sack) {
    EXPECT_FALSE(lossy.sack_blocks_seen);
  }
  EXPECT_EQ(t.repaired_with_clock_stopped, pattern.repaired_by == Repair::acknowledgements)
      << lossy.retransmissions << " retransmissions, " << t.timer_ticks << " timer ticks";
  // Each hole resent once (twice if that resend was lost), whatever resent it, and no
  // segment that arrived is sent again but where the row says so.
  EXPECT_EQ(lossy.retransmissions, lossy.lost_offsets.size() + (pattern.lose_a_retransmission ? 1 : 0) +
                                       pattern.needless_retransmissions);
  if (pattern.repaired_by != Repair::retransmission_timer) {
    // In as many round trips as the row says: from SACK alone, in one, however many holes
    // there were.
    EXPECT_EQ(lossy.rounds.rounds, pattern.round_trips);
  }
  if (pattern.repaired_by == Repair::acknowledgements) return;
  // The probe goes on the first timer tick after its timeout.
  ASSERT_TRUE(lossy.first_send_on_moving_clock.has_value());
  const std::uint32_t probe_sent_after = *lossy.first_send_on_moving_clock - lossy.stopped_at;
  EXPECT_GE(probe_sent_after, pattern.probe_timeout_ms);
  EXPECT_LT(probe_sent_after, pattern.probe_timeout_ms + TCP_TMR_INTERVAL);
  EXPECT_EQ(lossy.first_send_on_moving_clock_was_new, pattern.probe_is_new_data);
  const std::uint32_t repaired_after = static_cast<std::uint32_t>(t.timer_ticks) * TCP_TMR_INTERVAL;
  if (pattern.repaired_by == Repair::loss_probe) {
    // Well before the retransmission timer could have fired.
    EXPECT_LT(repaired_after, kEarliestRetransmissionTimeoutMs) << t.timer_ticks << " timer ticks";
  } else {
    // The probe started the timer afresh, and it fired.
    EXPECT_GE(repaired_after, probe_sent_after + kEarliestRetransmissionTimeoutMs) << t.timer_ticks << " timer ticks";
  }
}

// A probe that resent a segment and mended a loss no other repair saw still answers that
// loss as fast recovery does: the congestion window halves. The first burst written once
// the stream is whole shows the window, against the same stream without a loss.
TEST(TcpLossProbe, ALossTheProbeMendedHalvesTheWindow) {
  constexpr std::size_t kWrittenAfterRepair = 400 * TCP_MSS;
  const LossPattern lossless{.name = "nothing_lost", .written_after_repair = kWrittenAfterRepair};
  const LossPattern tail{.name = "the_last_segment",
                         .lost_tail = 1,
                         .repaired_by = Repair::loss_probe,
                         .written_after_repair = kWrittenAfterRepair};
  const auto first_burst = [](const LossPattern& pattern) {
    DrivenClock clock;
    LossyLink lossy{pattern, clock, clock.now_ms};
    const Transfer t = transfer(pattern, clock, lossy);
    EXPECT_TRUE(t.intact);
    EXPECT_EQ(lossy.retransmissions, lossy.lost_offsets.size());
    return lossy.burst;
  };
  const std::size_t window = first_burst(lossless);
  const std::size_t halved = first_burst(tail);
  // The window of the stream without a loss is far below what is written after it.
  ASSERT_LT(window, kWrittenAfterRepair / TCP_MSS);
  EXPECT_GE(window, 8u);
  // Halved, give or take the segment or two the probe's own ACK added first.
  EXPECT_LE(halved, window / 2 + 2) << "window " << window;
  EXPECT_GE(halved + 2, window / 2) << "window " << window;
}

}  // namespace
}  // namespace parlox::netstack
