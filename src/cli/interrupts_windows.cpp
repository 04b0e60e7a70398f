// Console control events arrive on a thread the system starts for them. Ctrl+C and
// Ctrl+Break are answered at once (the process goes on and ends by itself); for the
// console's closing, log-off and shutdown the system ends the process as soon as the
// handler returns, so the handler waits until the command has wound down (`stop()`), up to
// the few seconds the system allows.
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "cli/interrupts.hpp"

namespace parlox::cli {
namespace {

constexpr auto kWindDownWait = std::chrono::milliseconds(4500);

// The one watch that is registered; a process runs one command at a time.
std::mutex registered_mu;
std::condition_variable stopped;
const std::function<void()>* registered = nullptr;
int calls_under_way = 0;

BOOL WINAPI on_control(DWORD event) {
  std::unique_lock lock(registered_mu);
  if (registered == nullptr) return FALSE;  // the system's default: end the process
  // The callback runs unlocked (it may take the watch's own locks); `stop()` waits for it.
  const std::function<void()>* call = registered;
  ++calls_under_way;
  lock.unlock();
  (*call)();
  lock.lock();
  --calls_under_way;
  stopped.notify_all();
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    stopped.wait_for(lock, kWindDownWait, [] { return registered == nullptr; });
  }
  return TRUE;
}

}  // namespace

struct InterruptWatch::Impl {
  std::function<void()> on_interrupt;
  bool active = true;
};

InterruptWatch::InterruptWatch(boost::asio::any_io_executor, std::function<void()> on_interrupt)
    : impl_(std::make_shared<Impl>(Impl{std::move(on_interrupt)})) {
  {
    std::lock_guard lock(registered_mu);
    registered = &impl_->on_interrupt;
  }
  ::SetConsoleCtrlHandler(on_control, TRUE);
}

InterruptWatch::~InterruptWatch() { stop(); }

void InterruptWatch::stop() {
  if (!impl_->active) return;
  impl_->active = false;
  ::SetConsoleCtrlHandler(on_control, FALSE);
  std::unique_lock lock(registered_mu);
  if (registered == &impl_->on_interrupt) registered = nullptr;
  stopped.wait(lock, [] { return calls_under_way == 0; });
  stopped.notify_all();
}

}  // namespace parlox::cli
