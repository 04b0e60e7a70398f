/*
 * Tests which message counters the replay window takes. A hand-written table walks one window
 * across its edges and up to the message limit, and a random run compares the window with a plain
 * set of the counters taken so far. Taking a counter marks it as seen and may move the top, so the
 * order of calls matters throughout.
 */
#include "wireguard/replay.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace parlox::wireguard {
namespace {

constexpr std::uint64_t kWindow = ReplayWindow::kWindowSize;
constexpr std::uint64_t kLimit = kRejectAfterMessages;

// Fed in order to one fresh window; each row says whether that counter is taken.
struct Step {
  std::uint64_t counter;
  bool accepted;
  const char* why;
};

// Each verdict rests on the rows above it, so moving or adding a row can change those below. Once
// kWindow + 5 is taken, the oldest counter in reach is 5: 4 is too old, 5 is a duplicate and 6 is
// still free.
constexpr Step kSteps[] = {
    {0, true, "first counter"},
    {0, false, "duplicate of the first"},
    {5, true, "ahead"},
    {3, true, "behind but never seen"},
    {3, false, "duplicate behind the top"},
    {5, false, "duplicate of the top"},
    {kWindow + 5, true, "jump to one window ahead"},
    {4, false, "one behind the window's edge"},
    {6, true, "one inside the edge, never seen"},
    {5, false, "at the edge, already seen"},
    {kWindow + 4, true, "just below the top"},
    {63, true, "last counter of the first block"},
    {64, true, "first counter of the second block"},
    {10 * kWindow, true, "jump past the whole ring"},
    {9 * kWindow, true, "exactly at the edge after the jump"},
    {9 * kWindow - 1, false, "just past the edge after the jump"},
    {10 * kWindow - 1, true, "recycled block holds no stale bits"},
    {10 * kWindow + 1, true, "next after the top"},
    {10 * kWindow, false, "old top again"},
    {kLimit - 1, true, "last counter a key may carry"},
    {kLimit, false, "the message limit"},
    {kLimit - 1, false, "duplicate at the limit"},
    {kLimit + 1, false, "beyond the limit"},
    {UINT64_MAX, false, "greatest counter"},
    {kLimit - 2, true, "below the limit, never seen"},
    {10 * kWindow + 2, false, "far behind the top now"},
    {0, false, "the very first counter again"},
};

TEST(ReplayWindow, TableOfCases) {
  ReplayWindow window;
  int row = 0;
  for (const Step& s : kSteps) {
    // Asked before accept(), which marks the counter as seen; afterwards a fresh counter would be
    // refused here.
    EXPECT_EQ(window.could_accept(s.counter), s.accepted) << "row " << row << ": " << s.why;
    EXPECT_EQ(window.accept(s.counter), s.accepted) << "row " << row << ": " << s.why;
    ++row;
  }
}

// The window against the rule it stands for: a counter is taken once, if it is under the
// limit and at most the window size behind the greatest counter taken so far.
TEST(ReplayWindow, AgreesWithASetOverRandomTraffic) {
  std::mt19937_64 rng(20240611);
  for (int run = 0; run < 20; ++run) {
    ReplayWindow window;
    std::set<std::uint64_t> seen;
    std::uint64_t greatest = 0;
    for (int i = 0; i < 20000; ++i) {
      std::uint64_t counter;
      switch (rng() % 8) {
        case 0: counter = greatest + rng() % 3000; break;              // jumps, some past the ring
        case 1: counter = greatest > 2100 ? greatest - 2100 + rng() % 200 : rng() % 200; break;  // near the edge
        // Ranges from one above the greatest down to 2198 below it. The min stops at 0 instead of
        // wrapping: greatest 4 and a draw of 100 give 5 - 5 = 0.
        default: counter = greatest + 1 - std::min<std::uint64_t>(greatest + 1, rng() % 2200); break;
      }
      // Adding kWindow to the counter avoids the unsigned wrap of greatest - kWindow while
      // greatest is still small.
      const bool expected =
          counter < kLimit && counter + kWindow >= greatest && !seen.contains(counter);
      ASSERT_EQ(window.accept(counter), expected) << "run " << run << " step " << i << " counter " << counter
                                                  << " greatest " << greatest;
      if (expected) {
        seen.insert(counter);
        greatest = std::max(greatest, counter);
      }
    }
  }
}

// The limit is exclusive: 10 is refused although it is just one ahead of the top.
TEST(ReplayWindow, ShortenedLimitForTests) {
  ReplayWindow window(10);
  EXPECT_TRUE(window.accept(9));
  EXPECT_FALSE(window.accept(10));
}

}  // namespace
}  // namespace parlox::wireguard
