// The clock of the port-mapping core: the ICE core's own, so that a mapping's deadlines and
// the agent's mix. The core never reads it; the caller passes `now` in.
#pragma once

#include "ice/time.hpp"

namespace parlox::portmap {

using ice::Clock;
using ice::Duration;
using ice::milliseconds;
using ice::seconds;
using ice::TimePoint;

}  // namespace parlox::portmap
