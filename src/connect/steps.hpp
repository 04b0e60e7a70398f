// The steps of a connection run, as a caller that explains them to a user needs them: which
// step is waiting on the network and for how long at most, where a run failed, and what
// happened to the path once the tunnel is up. The run's messages stay its own words; these
// are the facts beside them.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace parlox::connect {

enum class Step {
  servers,    // the STUN/TURN servers from the service
  gather,     // this side's candidates
  offer,      // the offer sent, the host's answer awaited through the service
  dial,       // the ICE checks
  wireguard,  // the tunnel device over the ICE connection
  forward,    // Moonlight's ports on this PC
};

std::string_view to_string(Step step);

// A failed run's error: the cause's message, unchanged, with the step it failed in. The
// cause stays inside, so `is()` still finds a cancellation or a deadline.
class StepError final : public Error::Node {
 public:
  StepError(std::shared_ptr<const Error::Node> cause, Step step)
      : Error::Node(cause->message(), cause), step(step) {}
  const Step step;
};

Error failed_at(Step step, const Error& cause);

// The step a run's error failed in; null for an error that did not come from a run.
const Step* failed_step(const Error& err);

// News of the path after the first selection, each reported with its message.
enum class PathChange {
  lost,          // nothing from the host for a while; the agent tries to recover
  reconnecting,  // the path stayed lost: a new tunnel is on its way
  recovered,     // the lost path carries traffic again
  reconnected,   // a new tunnel took over Moonlight's ports
  moved,         // the selected pair changed (off the relay, or after the peer's new address)
};

// What the path is doing now.
enum class PathState {
  up,
  lost,          // reported lost, not renewed yet
  reconnecting,  // reported lost, a new tunnel on its way
};

std::string_view to_string(PathState state);

}  // namespace parlox::connect
