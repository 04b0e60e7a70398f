// The play session around a tunnel: start a session on one of the user's hosts, take its
// ticket, run the tunnel routine, and stop the session on every way out once it started.
#pragma once

#include <boost/asio/io_context.hpp>
#include <string>

#include "account/account.hpp"
#include "base/context.hpp"
#include "cli/output.hpp"
#include "cli/tunnel_routine.hpp"

namespace parlox::cli {

// Plays on `host_id` and gives the exit code. `tunnel` holds the routine's --listen text,
// verbosity and timings; its API URL and token come from the session's ticket.
int play(boost::asio::io_context& loop, const Context& ctx, const Output& out, const account::Account& account,
         const std::string& host_id, TunnelRequest tunnel);

}  // namespace parlox::cli
