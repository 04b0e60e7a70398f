// The end of the process on a fault it cannot go on from: a broken invariant of its own,
// never bad input. Before it aborts, the hook registered last runs once, so that what
// outlives the process (a play session at the service) can be wound up. The hook runs on
// the thread of the fault, with the program's state as the fault left it: it must not
// touch what was in use there.
#pragma once

#include <functional>
#include <string_view>

namespace parlox {

// Registers `hook` for its lifetime; the one it replaced comes back afterwards.
class FatalHookScope {
 public:
  explicit FatalHookScope(std::function<void()> hook);
  FatalHookScope(const FatalHookScope&) = delete;
  FatalHookScope& operator=(const FatalHookScope&) = delete;
  ~FatalHookScope();

 private:
  std::function<void()> previous_;
};

// Writes `what` to standard error, runs the hook (once, even when the hook itself faults),
// and aborts.
[[noreturn]] void fatal(std::string_view what);

}  // namespace parlox
