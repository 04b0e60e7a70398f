/*
 * Repeats a watch with growing pauses in between. `watch_with_retries` times each run, and
 * `after_watch` turns that time into the wait to make now and the pause to carry into the next
 * round.
 */
#include "cli/pairings_retry.hpp"

#include <algorithm>

#include "account/account.hpp"
#include "base/asio_context.hpp"

namespace parlox::cli {

RetryStep after_watch(const RetrySchedule& schedule, std::chrono::milliseconds pause,
                      Context::Clock::duration lasted) {
  const auto wait = lasted > schedule.long_lived ? schedule.first_pause : pause;
  // The cap applies after doubling: a wait of 16 s gives min(32, 30) = 30 s next.
  return {wait, std::min(wait * 2, schedule.longest_pause)};
}

boost::asio::awaitable<Result<>> watch_with_retries(Context ctx, std::function<boost::asio::awaitable<Result<>>()> watch,
                                                    RetrySchedule schedule, PauseCallback on_pause) {
  std::chrono::milliseconds pause = schedule.first_pause;
  while (!ctx.done()) {
    const auto started = Context::Clock::now();
    auto ended = co_await watch();
    if (!ended && is(ended.error(), account::ErrNotSignedIn)) co_return ended;
    const RetryStep step = after_watch(schedule, pause, Context::Clock::now() - started);
    // An interrupt during the watch skips the notice, as no further attempt follows.
    if (on_pause && !ctx.done()) on_pause(step.wait);
    co_await sleep_for(ctx, step.wait);
    pause = step.next_pause;
  }
  co_return Result<>{};
}

}  // namespace parlox::cli
