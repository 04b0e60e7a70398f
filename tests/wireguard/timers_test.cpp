// The timers alone, on a driven clock, with jitter turned off so that deadlines are exact.
#include "wireguard/timers.hpp"

#include <gtest/gtest.h>

namespace parlox::wireguard {
namespace {

using namespace std::chrono_literals;

TimerSettings exact() {
  TimerSettings s;
  s.rekey_timeout_jitter_max = Duration::zero();
  return s;
}

struct Clocked {
  TimerSettings settings = exact();
  RandomSource random = random_bytes;
  Timers timers{settings, random};
  TimePoint now{};

  // Moves to `t` past the start and says what expired on the way.
  Timers::Expired at(Duration t) {
    now = TimePoint{} + t;
    return timers.expire(now);
  }
  // Moves to `t` when nothing is due there, for recording an event.
  TimePoint quiet_at(Duration t) {
    const Timers::Expired e = at(t);
    EXPECT_FALSE(e.send_initiation || e.send_keepalive || e.gave_up || e.zero_key_material);
    return now;
  }
};

TEST(Timers, KeepaliveAnswersReceivedDataUnlessSomethingWasSent) {
  Clocked c;
  c.timers.on_data_received(c.quiet_at(0s));
  EXPECT_EQ(c.timers.next_deadline(), TimePoint{} + 10s);
  EXPECT_FALSE(c.at(9s).send_keepalive);
  EXPECT_TRUE(c.at(10s).send_keepalive);
  EXPECT_EQ(c.timers.next_deadline(), std::nullopt);

  c.timers.on_data_received(c.quiet_at(20s));
  c.timers.on_any_authenticated_packet_sent(c.quiet_at(25s));
  EXPECT_FALSE(c.at(40s).send_keepalive) << "the reply made it unneeded";
}

TEST(Timers, DataDuringAPendingKeepaliveAsksForAnotherOne) {
  Clocked c;
  c.timers.on_data_received(c.quiet_at(0s));
  c.timers.on_data_received(c.quiet_at(4s));
  EXPECT_TRUE(c.at(10s).send_keepalive);
  EXPECT_FALSE(c.at(19s).send_keepalive);
  EXPECT_TRUE(c.at(20s).send_keepalive);
  EXPECT_EQ(c.timers.next_deadline(), std::nullopt);
}

TEST(Timers, UnansweredDataStartsAHandshake) {
  Clocked c;
  c.timers.on_data_sent(c.quiet_at(0s));
  c.timers.on_data_sent(c.quiet_at(3s));  // does not push the deadline out
  EXPECT_FALSE(c.at(14s).send_initiation);
  EXPECT_TRUE(c.at(15s).send_initiation);

  c.timers.on_data_sent(c.quiet_at(20s));
  c.timers.on_any_authenticated_packet_received(c.quiet_at(21s));
  EXPECT_FALSE(c.at(60s).send_initiation) << "an answer came";
}

TEST(Timers, RetransmissionsStopAfterTheAttemptTime) {
  Clocked c;
  ASSERT_EQ(c.settings.max_handshake_attempts(), 18);
  // The first initiation and 19 retransmissions: 20 in all, the reference's count.
  const int retransmissions = 19;
  c.timers.on_handshake_initiated(c.quiet_at(0s));
  for (int attempt = 1; attempt <= retransmissions; ++attempt) {
    const auto expired = c.at(attempt * 5s);
    ASSERT_TRUE(expired.send_initiation) << attempt;
    ASSERT_FALSE(expired.gave_up) << attempt;
    c.timers.on_handshake_initiated(c.now);
  }
  const auto last = c.at((retransmissions + 1) * 5s);
  EXPECT_FALSE(last.send_initiation);
  EXPECT_TRUE(last.gave_up);
  EXPECT_EQ(c.timers.next_deadline(), c.now + 3 * c.settings.reject_after_time) << "keys erased later";
  EXPECT_TRUE(c.at((retransmissions + 1) * 5s + 540s).zero_key_material);
}

TEST(Timers, CompletedHandshakeStopsRetransmission) {
  Clocked c;
  c.timers.on_handshake_initiated(c.quiet_at(0s));
  c.timers.on_handshake_complete(c.quiet_at(1s));
  EXPECT_EQ(c.timers.handshake_attempts(), 0);
  EXPECT_FALSE(c.at(6s).send_initiation);
  EXPECT_EQ(c.timers.last_handshake_completed(), TimePoint{} + 1s);
}

TEST(Timers, JitterStaysWithinItsBound) {
  TimerSettings settings;
  const RandomSource random = random_bytes;
  Timers timers(settings, random);
  for (int i = 0; i < 200; ++i) {
    timers.on_handshake_initiated(TimePoint{});
    const auto delay = *timers.next_deadline() - TimePoint{};
    ASSERT_GE(delay, settings.rekey_timeout);
    ASSERT_LT(delay, settings.rekey_timeout + settings.rekey_timeout_jitter_max);
  }
}

// The jitter comes from the random source it is given: the same bytes give the same
// deadlines, so a test can replay a run exactly.
TEST(Timers, JitterReplaysTheGivenRandomBytes) {
  TimerSettings settings;
  // 0x00030d40 little-endian: 200000 microseconds, below the 334 ms bound.
  const RandomSource random = [](MutableBytes out) {
    const std::uint8_t word[4] = {0x40, 0x0d, 0x03, 0x00};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = word[i % 4];
  };
  Timers timers(settings, random);
  timers.on_handshake_initiated(TimePoint{});
  EXPECT_EQ(timers.next_deadline(), TimePoint{} + settings.rekey_timeout + 200ms);
  timers.on_data_sent(TimePoint{} + 1s);
  timers.on_handshake_complete(TimePoint{} + 1s);
  EXPECT_EQ(timers.next_deadline(), TimePoint{} + 1s + settings.keepalive_timeout + settings.rekey_timeout + 200ms);
}

TEST(Timers, PersistentKeepaliveOnlyWhenAnIntervalIsSet) {
  Clocked c;
  c.timers.on_any_authenticated_packet_traversal(c.quiet_at(0s));
  EXPECT_EQ(c.timers.next_deadline(), std::nullopt);
  c.settings.persistent_keepalive_interval = 15s;
  c.timers.on_any_authenticated_packet_traversal(c.quiet_at(1s));
  c.timers.on_any_authenticated_packet_traversal(c.quiet_at(5s));
  EXPECT_FALSE(c.at(19s).send_keepalive) << "restarted by the later packet";
  EXPECT_TRUE(c.at(20s).send_keepalive);
}

}  // namespace
}  // namespace parlox::wireguard
