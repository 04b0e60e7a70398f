/*
 * Sorts an error into one fixed word by a chain of tests in which the first match wins. An error
 * can pass several of them, so the order carries meaning: sentinels come first, then the step of
 * the run that failed, then general network and service faults. A play session that fails to start
 * has its HTTP status looked at before that chain. Path changes skip the chain and map straight to
 * their words.
 */
#include "cli/reasons.hpp"

#include "account/account.hpp"
#include "base/context.hpp"
#include "base/dial.hpp"
#include "connect/signaling.hpp"

namespace parlox::cli {
namespace {

// A deadline counts as no connection here, so callers for whom a timeout means something else must
// test for it first.
bool unreachable(const Error& err) { return is(err, net::ErrNoConnection) || is(err, ErrDeadlineExceeded); }

// A signaling request: the servers, or the offer that waits for the host's answer.
Reason signaling_reason(const Error& err, connect::Step step) {
  // Comes before the network tests, since a refusal is an answer: the service was reached.
  if (err.as<connect::RefusedError>() != nullptr) return Reason::ticket_refused;
  // The service answers the offer only once the host has: past the limit, it was the host
  // that kept silent, not the service.
  if (step == connect::Step::offer && is(err, ErrDeadlineExceeded)) return Reason::host_not_answering;
  // A deadline at the servers step ends here, while at the offer step it was caught above. An
  // offer that found no connection at all still ends here.
  if (unreachable(err)) return Reason::service_unreachable;
  return Reason::service_error;
}

// The switch has no default, so that a compiler can warn when a new step has no case; the return
// after it serves values outside the enum.
Reason run_reason(const Error& err, connect::Step step) {
  switch (step) {
    // Only these two steps look into the error; for the others the step alone settles the word.
    case connect::Step::servers:
    case connect::Step::offer: return signaling_reason(err, step);
    case connect::Step::gather:  // nothing to offer: no path can be found
    case connect::Step::dial: return Reason::no_path;
    case connect::Step::wireguard: return Reason::tunnel_failed;
    case connect::Step::forward: return Reason::ports_unavailable;
  }
  return Reason::failed;
}

}  // namespace

// Apps compare these strings, so changing one breaks them even though the enum still compiles.
std::string_view to_string(Reason reason) {
  switch (reason) {
    case Reason::not_signed_in: return "not_signed_in";
    case Reason::cancelled: return "cancelled";
    case Reason::service_unreachable: return "service_unreachable";
    case Reason::service_error: return "service_error";
    case Reason::sign_in_expired: return "sign_in_expired";
    case Reason::no_agent: return "no_agent";
    case Reason::host_not_found: return "host_not_found";
    case Reason::host_offline: return "host_offline";
    case Reason::ticket_refused: return "ticket_refused";
    case Reason::host_not_answering: return "host_not_answering";
    case Reason::no_path: return "no_path";
    case Reason::ports_unavailable: return "ports_unavailable";
    case Reason::tunnel_failed: return "tunnel_failed";
    case Reason::no_tunnel: return "no_tunnel";
    case Reason::failed: return "failed";
    case Reason::disconnected: return "disconnected";
    case Reason::path_lost: return "path_lost";
    case Reason::session_ended: return "session_ended";
    case Reason::reconnecting: return "reconnecting";
    case Reason::path_recovered: return "path_recovered";
    case Reason::reconnected: return "reconnected";
    case Reason::path_moved: return "path_moved";
    case Reason::channel_lost: return "channel_lost";
    case Reason::channel_open: return "channel_open";
  }
  return "failed";
}

Reason reason_of(const Error& err) {
  if (is(err, account::ErrNotSignedIn)) return Reason::not_signed_in;
  // Ahead of the step test, so that an interrupt during dial reads as cancelled and not as
  // no_path.
  if (is(err, ErrCanceled)) return Reason::cancelled;
  if (is(err, account::ErrSignInExpired)) return Reason::sign_in_expired;
  if (is(err, account::ErrNoAgent)) return Reason::no_agent;
  // Ahead of the general tests: a deadline during dial is no_path, though it would also pass
  // `unreachable`.
  if (const connect::Step* step = connect::failed_step(err)) return run_reason(err, *step);
  if (unreachable(err)) return Reason::service_unreachable;
  if (err.as<account::ProblemError>() != nullptr) return Reason::service_error;
  return Reason::failed;
}

// These statuses speak of the host only in answer to the start request, so they are not in
// `reason_of`. A 404 gives host_not_found and a 409 host_offline; a 500 goes on to the general
// chain, where a plain ProblemError becomes service_error.
Reason session_start_reason(const Error& err) {
  if (const auto* problem = err.as<account::ProblemError>()) {
    if (problem->status == 404) return Reason::host_not_found;
    if (problem->status == 409) return Reason::host_offline;
  }
  return reason_of(err);
}

Reason reason_of(connect::PathChange change) {
  switch (change) {
    case connect::PathChange::lost: return Reason::path_lost;
    case connect::PathChange::reconnecting: return Reason::reconnecting;
    case connect::PathChange::recovered: return Reason::path_recovered;
    case connect::PathChange::reconnected: return Reason::reconnected;
    case connect::PathChange::moved: return Reason::path_moved;
  }
  return Reason::path_moved;
}

}  // namespace parlox::cli
