// The clock of the protocol cores. They never read it: the caller passes `now` in, which is
// what lets tests and simulations drive time.
#pragma once

#include <chrono>

namespace parlox::ice {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;
using std::chrono::milliseconds;
using std::chrono::seconds;

}  // namespace parlox::ice
