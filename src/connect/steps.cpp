#include "connect/steps.hpp"

namespace parlox::connect {

std::string_view to_string(Step step) {
  switch (step) {
    case Step::servers: return "servers";
    case Step::gather: return "gather";
    case Step::offer: return "offer";
    case Step::dial: return "dial";
    case Step::wireguard: return "wireguard";
    case Step::forward: return "forward";
  }
  return "unknown";
}

std::string_view to_string(PathState state) {
  switch (state) {
    case PathState::up: return "up";
    case PathState::lost: return "lost";
    case PathState::reconnecting: return "reconnecting";
  }
  return "unknown";
}

Error failed_at(Step step, const Error& cause) {
  // The innermost step counts: a renewal's error may pass through here twice.
  if (cause.as<StepError>() != nullptr) return cause;
  return Error::make_wrapping<StepError>(cause, step);
}

const Step* failed_step(const Error& err) {
  const auto* failed = err.as<StepError>();
  return failed ? &failed->step : nullptr;
}

}  // namespace parlox::connect
