// The system's interrupts: SIGINT, SIGTERM and SIGHUP (the terminal closed) on POSIX systems
// (interrupts_posix.cpp); Ctrl+C, Ctrl+Break, the console's closing, log-off and shutdown on
// Windows (interrupts_windows.cpp). Each one is told to the callback; the registration
// stays until `stop()`, so that none of them ends the process while the command winds down.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>

namespace parlox::cli {

class InterruptWatch {
 public:
  // `on_interrupt` runs on the executor's loop (POSIX) or on the thread the system starts
  // for the event (Windows); it must only end contexts.
  InterruptWatch(boost::asio::any_io_executor executor, std::function<void()> on_interrupt);
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;
  ~InterruptWatch();

  // Ends the registration.
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace parlox::cli
