// While a step of the set-up waits on the network, a status line on the terminal says how
// long it has waited and how long it may: forty seconds of "… asking the host to answer"
// without a sign of life read as a hang. The line goes at the next step's message.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "connect/steps.hpp"

namespace parlox::cli {

inline constexpr std::chrono::seconds kSetupClockPeriod{1};

// "  waiting for the host's answer: 12 s (gives up after 45 s)".
std::string setup_clock_text(connect::Step step, std::chrono::nanoseconds waited, std::chrono::nanoseconds limit);

class SetupClock {
 public:
  // `shown`: standard output is a terminal that redraws a line in place, in text mode.
  SetupClock(boost::asio::any_io_executor executor, bool shown,
             std::chrono::nanoseconds period = kSetupClockPeriod);
  SetupClock(const SetupClock&) = delete;
  SetupClock& operator=(const SetupClock&) = delete;
  ~SetupClock();

  // Counts the wait of `step` from now.
  void start(connect::Step step, std::chrono::nanoseconds limit);
  // Erases the line, if one shows, and stops counting.
  void stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace parlox::cli
