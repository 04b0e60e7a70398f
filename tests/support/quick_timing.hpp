// ICE timings short enough for tests that watch a path go dark: keepalives every 50 ms, the
// path reported lost after 300 ms of silence, and given up after `failed`.
#pragma once

#include <chrono>

#include "ice/agent.hpp"

namespace parlox::testing {

inline ice::AgentTiming quick_timing(std::chrono::milliseconds failed = std::chrono::seconds(1)) {
  ice::AgentTiming quick;
  quick.keepalive_interval = std::chrono::milliseconds(50);
  quick.disconnected_timeout = std::chrono::milliseconds(300);
  quick.failed_timeout = failed;
  return quick;
}

}  // namespace parlox::testing
