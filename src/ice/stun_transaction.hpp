// Retransmission of a STUN request over UDP (RFC 8489 §6.2.1).
//
// With the defaults a request goes out at 0, 500, 1500, 3500, 7500, 15500 and 31500 ms and
// the transaction fails at 39500 ms: the interval doubles after each send, and after the
// last send the client waits Rm times the initial RTO.
#pragma once

#include "ice/time.hpp"

namespace parlox::ice {

struct RetransmitTiming {
  // "the initial value for RTO SHOULD be configurable and SHOULD be greater than 500 ms"
  // (500 ms is the value the RFC's own example uses).
  Duration initial_rto = milliseconds(500);
  // "Rc SHOULD be configurable and SHOULD have a default of 7."
  int max_sends = 7;
  // "Rm SHOULD be configurable and SHOULD have a default of 16."
  int last_wait_factor = 16;
};

class Retransmission {
 public:
  enum class Step { wait, resend, timed_out };

  // The first send happens at `now`, by the caller.
  Retransmission(const RetransmitTiming& timing, TimePoint now)
      : timing_(timing), rto_(timing.initial_rto), deadline_(now + timing.initial_rto) {}

  TimePoint deadline() const { return deadline_; }

  // What to do at `now`: nothing yet, send again, or give up.
  Step poll(TimePoint now) {
    if (now < deadline_) return Step::wait;
    if (sends_ >= timing_.max_sends) return Step::timed_out;
    ++sends_;
    rto_ *= 2;
    deadline_ = sends_ >= timing_.max_sends ? deadline_ + timing_.initial_rto * timing_.last_wait_factor
                                            : deadline_ + rto_;
    return Step::resend;
  }

 private:
  RetransmitTiming timing_;
  Duration rto_;
  TimePoint deadline_;
  int sends_ = 1;
};

}  // namespace parlox::ice
