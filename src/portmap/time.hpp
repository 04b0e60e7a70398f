// The clock of the port-mapping core. It never reads it: the caller passes `now` in, which
// lets tests drive time. The same clock as the ICE agent's, so that deadlines mix.
#pragma once

#include <chrono>

namespace parlox::portmap {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;
using std::chrono::milliseconds;
using std::chrono::seconds;

}  // namespace parlox::portmap
