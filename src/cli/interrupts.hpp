// Ends a context on the system's interrupts: SIGINT and SIGTERM on POSIX systems
// (interrupts_posix.cpp); Ctrl+C, Ctrl+Break, the console's closing, log-off and shutdown on
// Windows (interrupts_windows.cpp). Once the first interrupt has come, later ones are
// swallowed until `stop()`, so that the command can wind down.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "base/context.hpp"

namespace parlox::cli {

class InterruptWatch {
 public:
  InterruptWatch(boost::asio::any_io_executor executor, Context ctx);
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;
  ~InterruptWatch();

  // Ends the registration; the context is left as it is.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace parlox::cli
