#include <gtest/gtest.h>

#include "account/account.hpp"
#include "base/asio_context.hpp"
#include "cli/pairings_retry.hpp"

namespace parlox::cli {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

TEST(PairingsRetry, PausesDoubleUpToThirtySecondsAndResetAfterALongChannel) {
  const RetrySchedule schedule;
  milliseconds pause = schedule.first_pause;
  std::vector<long> waits;
  for (int i = 0; i < 7; ++i) {
    const RetryStep step = after_watch(schedule, pause, 10ms);
    waits.push_back(step.wait.count() / 1000);
    pause = step.next_pause;
  }
  EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 16, 30, 30}));

  const RetryStep reset = after_watch(schedule, pause, 61s);
  EXPECT_EQ(reset.wait, 1s);
  EXPECT_EQ(reset.next_pause, 2s);
  EXPECT_EQ(after_watch(schedule, 30s, 60s).wait, 30s) << "a minute exactly is not long-lived";
}

TEST(PairingsRetry, SwallowsFailuresUntilStoppedButNotARejectedToken) {
  const RetrySchedule quick{milliseconds(1), milliseconds(4), milliseconds(1000)};
  const Context ctx = Context::with_cancel(Context::background());
  int attempts = 0;
  auto stopped = run_to_completion(watch_with_retries(
      ctx,
      [&]() -> boost::asio::awaitable<Result<>> {
        if (++attempts == 5) ctx.cancel();
        co_return fail_with("websocket: connection refused");
      },
      quick));
  EXPECT_TRUE(stopped);
  EXPECT_EQ(attempts, 5);

  attempts = 0;
  auto rejected = run_to_completion(watch_with_retries(
      Context::background(),
      [&]() -> boost::asio::awaitable<Result<>> {
        co_return ++attempts < 3 ? fail_with("refused") : fail_with(account::ErrNotSignedIn);
      },
      quick));
  ASSERT_FALSE(rejected);
  EXPECT_TRUE(is(rejected.error(), account::ErrNotSignedIn));
  EXPECT_EQ(attempts, 3);
}

}  // namespace
}  // namespace parlox::cli
