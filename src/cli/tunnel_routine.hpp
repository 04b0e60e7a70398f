// The tunnel routine of "connect" and "play": probe, run, report "up", and wait while the
// tunnel is in use. While it runs, "parlox status" and "parlox down" in another window
// reach it through its control endpoint.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "base/context.hpp"
#include "cli/output.hpp"
#include "cli/tunnel_view.hpp"
#include "connect/run.hpp"

namespace parlox::cli {

inline constexpr std::chrono::seconds kProbeBeforeRunLimit{5};

struct TunnelRequest {
  std::string api;
  std::string token;
  std::optional<boost::asio::ip::address> listen_ip;  // from --listen, checked; unset: auto
  bool verbose = false;
  // The probe before the run tells the host's name and nothing the run needs; it gets this
  // long, then the run goes on without it.
  std::chrono::nanoseconds probe_limit = kProbeBeforeRunLimit;
  // What the user can check when the service does not answer (text mode's hint); empty:
  // only the network.
  std::string service_check;
  // The status line, the stats events and their periods; with the status line, the set-up's
  // waits are counted on it too, at the same period.
  ViewSettings view;
  // Where a renewed tunnel's ticket comes from; null: the same ticket again.
  connect::TicketSource renew_ticket;
  connect::Tuning tuning;  // the run's timings and agent; the product's unless a test shortens them
  // The host's id as the user named it (play), for status requests.
  std::string host_id;
};

// Opens the tunnel of one ticket, reports it and waits while it is in use; gives the exit
// code. The loop is the one the interruptible context lives on; "parlox down" ends that
// context as an interrupt would.
int run_tunnel(boost::asio::io_context& loop, const Context& ctx, const Output& out, const TunnelRequest& request);

// A ticket word: a parlox://connect link names its own API; a bare token goes to `api`.
Result<connect::DeepLink> parse_ticket(const std::string& api, const std::string& ticket);

// The --listen text: "auto" (nothing), or an IP address without a zone; an error otherwise.
Result<std::optional<boost::asio::ip::address>> parse_listen(std::string_view text);

}  // namespace parlox::cli
