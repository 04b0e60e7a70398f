// The process's one lwIP core. lwIP keeps its state in globals, so every stack of a
// process shares it: this owns lwIP's initialisation, the event loop it is bound to while
// any stack is open, the timer that runs lwIP's timeouts, and the clock behind `sys_now()`.
// Everything here runs on that loop's thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>

#include "base/error.hpp"

namespace parlox::netstack {

namespace asio = boost::asio;

// The milliseconds that lwIP's timers read; tests may drive it. The default is the
// monotonic clock. Timeouts already pending move to the new clock's time.
using MillisecondClock = std::function<std::uint32_t()>;
void set_clock(MillisecondClock clock);

namespace core {

// Binds the core to `executor` for the first open stack; a second event loop is refused
// while stacks are open on another.
Result<> acquire(const asio::any_io_executor& executor);
// Called when a stack closes; the last one unbinds the core and stops its timer.
void release();
// After every entry into lwIP: brings the timer forward when lwIP now wants it sooner.
void reschedule();
// Runs every lwIP timeout that is due by the clock (tests call it after moving the clock).
void run_timers();

}  // namespace core
}  // namespace parlox::netstack
