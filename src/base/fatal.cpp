#include "base/fatal.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace parlox {
namespace {

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}

std::function<void()>& hook() {
  static std::function<void()> h;
  return h;
}

}  // namespace

FatalHookScope::FatalHookScope(std::function<void()> h) {
  const std::lock_guard lock(hook_mutex());
  previous_ = std::exchange(hook(), std::move(h));
}

FatalHookScope::~FatalHookScope() {
  const std::lock_guard lock(hook_mutex());
  hook() = std::move(previous_);
}

void fatal(std::string_view what) {
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  // A second fault, in the hook or on another thread meanwhile, aborts at once.
  static std::atomic<bool> entered{false};
  if (!entered.exchange(true)) {
    std::function<void()> h;
    {
      const std::lock_guard lock(hook_mutex());
      h = hook();
    }
    if (h) h();
  }
  std::abort();
}

}  // namespace parlox
