// The process's one lwIP core. lwIP keeps its state in globals, so every stack of a
// process shares it: this owns lwIP's initialisation, the event loop it is bound to while
// any stack is open, the timer that runs lwIP's timeouts, the clock behind `sys_now()`,
// and the tally of what the far end's packets broke (input faults). Everything here runs
// on that loop's thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace parlox::netstack {

namespace asio = boost::asio;

// The milliseconds that lwIP's timers read; tests may drive it. The default is the
// monotonic clock. Timeouts already pending move to the new clock's time.
using MillisecondClock = std::function<std::uint32_t()>;
void set_clock(MillisecondClock clock);

// An input fault: where lwIP met a packet that broke what it expects of the far end (a
// segment whose numbers make no sense together, say), dropped it, or stopped the timer it
// set going, and went on. `what` is lwIP's text for the check, one of a fixed set.
struct InputFaultCount {
  std::string_view what;
  std::uint64_t count = 0;
};
// Every kind of input fault this process has met, with how often, in order of first sight.
std::vector<InputFaultCount> input_faults();

class Stack;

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

// Names the stack that lwIP works for until the scope ends, so that an input fault is
// also counted and logged by that stack. Scopes nest.
class StackScope {
 public:
  explicit StackScope(Stack* stack);
  StackScope(const StackScope&) = delete;
  StackScope& operator=(const StackScope&) = delete;
  ~StackScope();

 private:
  Stack* previous_;
};

}  // namespace core
}  // namespace parlox::netstack
