// How "pairings" keeps the live channel: a channel that fails quickly is tried again after
// 1, 2, 4, 8, 16 and then every 30 seconds; one that stayed open for over a minute starts
// the pauses again from 1 second. Only a rejected token ends the watch with an error.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>

#include "base/context.hpp"
#include "base/error.hpp"

namespace parlox::cli {

struct RetrySchedule {
  std::chrono::milliseconds first_pause{1000};
  std::chrono::milliseconds longest_pause{30'000};
  std::chrono::milliseconds long_lived{60'000};  // a channel open longer than this resets the pauses
};

struct RetryStep {
  std::chrono::milliseconds wait;        // before the next attempt
  std::chrono::milliseconds next_pause;  // the pause after that one
};

// The wait after a watch that lasted `lasted`, given the current `pause`.
RetryStep after_watch(const RetrySchedule& schedule, std::chrono::milliseconds pause,
                      Context::Clock::duration lasted);

// Told of each wait before the next attempt, as it begins.
using PauseCallback = std::function<void(std::chrono::milliseconds wait)>;

// Runs `watch` again and again until `ctx` ends (then succeeds) or it fails with the
// not-signed-in error (then gives that error). Every other failure is swallowed.
boost::asio::awaitable<Result<>> watch_with_retries(Context ctx, std::function<boost::asio::awaitable<Result<>>()> watch,
                                                    RetrySchedule schedule = {}, PauseCallback on_pause = {});

}  // namespace parlox::cli
