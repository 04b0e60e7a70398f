// The play session around a tunnel: start a session on one of the user's hosts, take its
// ticket, run the tunnel routine, and stop the session on every way out once it started.
#pragma once

#include <boost/asio/io_context.hpp>
#include <functional>
#include <string>

#include "account/account.hpp"
#include "base/context.hpp"
#include "cli/output.hpp"
#include "cli/tunnel_routine.hpp"

namespace parlox::cli {

// A context that ends on the next interrupt from the moment it is made (null: none does).
using Interrupts = std::function<Context()>;

// Plays on `host_id` and gives the exit code. `tunnel` holds the routine's listen address,
// verbosity and timings; its API URL and token come from the session's ticket. The stop
// request at the end ends early on an interrupt from `later`.
int play(boost::asio::io_context& loop, const Context& ctx, const Output& out, const account::Account& account,
         const std::string& host_id, TunnelRequest tunnel, const Interrupts& later = nullptr);

}  // namespace parlox::cli
