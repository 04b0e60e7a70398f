// Why something happened, as one short word an app can act on: the "reason" member beside
// the message of "error", "closed" and the path's "state" events. The messages stay for
// people; the words are fixed, and the README lists each one and when it comes. A fault
// that needs telling apart gets a word of its own here and a line in that list; the words
// of why a path could not go direct ("path_reason") are a separate list, made where the run
// knows it (connect/path_reason.hpp).
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "connect/steps.hpp"

namespace parlox::cli {

enum class Reason {
  // "error": why a command failed
  not_signed_in,        // no account, or the service no longer takes its token (exit 3)
  cancelled,            // an interrupt, a hang-up, the end of standard input, or `parlox down`
  service_unreachable,  // no connection to the service, or no answer from it in time
  service_error,        // the service answered with a failure of its own (its words in the message)
  sign_in_expired,      // the sign-in link expired before it was confirmed
  no_agent,             // login --host: no parlox agent answers on this PC
  host_not_found,       // play: no such host among the user's
  host_offline,         // play: the host is not online
  ticket_refused,       // the service refused the tunnel token: not valid, or its session ended
  host_not_answering,   // the service took the offer, but the host's answer never came
  no_path,              // neither a direct path nor the TURN relay got through
  ports_unavailable,    // Moonlight's ports cannot be opened on the address (in use, or not this PC's)
  tunnel_failed,        // the host's answer could not be used, or WireGuard could not start
  no_tunnel,            // status, down: no running tunnel answers (or none to that host)
  failed,               // anything else
  // "closed": why the tunnel ended
  disconnected,   // the user ended it (as cancelled, once up)
  path_lost,      // "closed": the path stayed lost until the tunnel gave up; "state": the path went silent
  session_ended,  // the service would not renew a lost path: the play session ended there
  // "state": the path's news once up (path_lost as above)
  reconnecting,    // a new tunnel is being opened for the lost path
  path_recovered,  // the lost path carries traffic again
  reconnected,     // a new tunnel carries Moonlight's ports
  path_moved,      // the path changed (off the relay, or to the host's new address)
  // "state" of "pairings": the live channel
  channel_lost,  // the live channel ended or could not be opened; it is tried again
  channel_open,  // the live channel is open again
};
// The last word above: a new one goes before it, or takes its place here.
inline constexpr Reason kLastReason = Reason::channel_open;

std::string_view to_string(Reason reason);

// The reason of a failure, from what the error is or wraps: a sentinel (not signed in,
// cancelled, the sign-in's ends), the step of a connection run it failed in, an answer of
// the service, a connection that was never made.
Reason reason_of(const Error& err);

// A play session that could not start: a host the service does not know or that is offline
// has a word of its own; the rest as `reason_of`.
Reason session_start_reason(const Error& err);

Reason reason_of(connect::PathChange change);

}  // namespace parlox::cli
