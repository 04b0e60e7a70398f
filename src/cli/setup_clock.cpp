/*
 * Redraws a status line once per period while a step waits, by a timer whose handler arms it
 * again. Starting a step ends the count before it and notes the step, its limit and the time; each
 * tick builds the text from these. Stopping cancels the timer and erases the line, and the
 * destructor does the same.
 */
#include "cli/setup_clock.hpp"

#include <boost/asio/steady_timer.hpp>

#include "base/console.hpp"

namespace parlox::cli {

namespace {

std::string_view waiting_for(connect::Step step) {
  switch (step) {
    case connect::Step::servers: return "waiting for the service";
    case connect::Step::gather: return "gathering";
    case connect::Step::offer: return "waiting for the host's answer";
    case connect::Step::dial: return "trying the pairs";
    case connect::Step::wireguard: return "starting WireGuard";
    case connect::Step::forward: return "opening the ports";
  }
  return "waiting";
}

// Cuts fractions off: 1.9 s shows as "1 s".
std::string seconds(std::chrono::nanoseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " s";
}

}  // namespace

std::string setup_clock_text(connect::Step step, std::chrono::nanoseconds waited, std::chrono::nanoseconds limit) {
  std::string text = "  " + std::string(waiting_for(step)) + ": " + seconds(waited);
  // A limit of zero or less leaves out the part about giving up.
  if (limit.count() > 0) text += " (gives up after " + seconds(limit) + ")";
  return text;
}

// Shared with the timer's handler, which may run after the clock has gone.
struct SetupClock::State {
  State(boost::asio::any_io_executor executor, bool shown, std::chrono::nanoseconds period)
      : timer(executor), shown(shown), period(period) {}
  boost::asio::steady_timer timer;
  const bool shown;
  const std::chrono::nanoseconds period;
  connect::Step step = connect::Step::servers;
  std::chrono::nanoseconds limit{};
  std::chrono::steady_clock::time_point started;
  // True once a tick has drawn the line, so that stopping erases nothing that this clock did not
  // write.
  bool showing = false;

  // The first line comes after a full period, so a shorter step shows none. The handler holds a
  // weak pointer: a pending wait must not keep the state alive.
  void arm(const std::shared_ptr<State>& self) {
    timer.expires_after(period);
    timer.async_wait([weak = std::weak_ptr<State>(self)](boost::system::error_code ec) {
      const auto state = weak.lock();
      if (ec || !state) return;
      state->showing = true;
      // Measured from the start and not by counting ticks, so late ticks add no error.
      const auto waited = std::chrono::steady_clock::now() - state->started;
      console::show_status(setup_clock_text(state->step, waited, state->limit));
      state->arm(state);
    });
  }
};

SetupClock::SetupClock(boost::asio::any_io_executor executor, bool shown, std::chrono::nanoseconds period)
    : state_(std::make_shared<State>(std::move(executor), shown, period)) {}

SetupClock::~SetupClock() { stop(); }

void SetupClock::start(connect::Step step, std::chrono::nanoseconds limit) {
  // With no timer armed, no line is ever drawn and a later stop has nothing to erase.
  if (!state_->shown) return;
  stop();
  state_->step = step;
  state_->limit = limit;
  state_->started = std::chrono::steady_clock::now();
  state_->arm(state_);
}

void SetupClock::stop() {
  state_->timer.cancel();
  // The exchange resets the flag, so a second stop, such as the destructor's, leaves the terminal
  // alone.
  if (std::exchange(state_->showing, false)) console::clear_status();
}

}  // namespace parlox::cli
