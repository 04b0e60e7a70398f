// "connect", "probe" and "play": a tunnel from a ticket, from a deep link, or from a play
// session started on one of the user's hosts.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>

#include "account/account.hpp"
#include "base/asio_context.hpp"
#include "base/flags.hpp"
#include "base/system.hpp"
#include "build_config.hpp"
#include "cli/command_flags.hpp"
#include "cli/commands.hpp"
#include "cli/hints.hpp"
#include "cli/output.hpp"
#include "cli/play.hpp"
#include "cli/port_check.hpp"
#include "cli/tunnel_routine.hpp"
#include "cli/usage_faults.hpp"
#include "connect/run.hpp"
#include "connect/signaling.hpp"

namespace parlox::cli {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kProbeLimit = 20s;

// What the tunnel shows while up: the status line on a terminal in text mode, stats events
// with --stats in JSON mode. Gives nothing (the fault and the usage written) for a --stats
// value out of range.
std::optional<ViewSettings> view_settings(bool json, int stats_seconds) {
  if (stats_seconds < 0 || stats_seconds > kMaxStatsSeconds) {
    usage_fault("--stats must be 0 to " + std::to_string(kMaxStatsSeconds) + " seconds");
    return std::nullopt;
  }
  ViewSettings view;
  view.status_line = !json && sys::output_redraws_in_place();
  view.stats_every = std::chrono::seconds(json ? stats_seconds : 0);
  return view;
}

// The one word after the flags as a ticket. On a wrong word count or a bad link it says
// why (the fault and the usage text, or the link's error) and gives nothing: the command
// exits 2.
std::optional<connect::DeepLink> ticket_word(std::string_view command, const FlagSet& flags, const Args& words,
                                             const std::string& api) {
  if (!positionals_ok(flags, words, {command, "ticket", "a ticket or a parlox://connect link"})) return std::nullopt;
  auto ticket = parse_ticket(api, flags.args()[0]);
  if (!ticket) {
    print_error_line("error: " + ticket.error().message());
    return std::nullopt;
  }
  return *ticket;
}

// What connect and play check before any request: the view's flags, and the listen value.
// Gives the request's settings, or nothing (said on standard error): exit 2.
std::optional<TunnelRequest> checked_request(const TunnelFlags& given) {
  const auto view = view_settings(given.json, given.stats);
  if (!view) return std::nullopt;
  auto listen_ip = parse_listen(given.listen);
  if (!listen_ip) {
    print_error_line("error: " + listen_ip.error().message());
    return std::nullopt;
  }
  return TunnelRequest{.listen_ip = *listen_ip, .verbose = given.verbose, .view = *view};
}

}  // namespace

Result<connect::DeepLink> parse_ticket(const std::string& api, const std::string& ticket) {
  if (ticket.starts_with("parlox://")) return connect::parse_deep_link(ticket);
  return connect::DeepLink{api, ticket};
}

int run_connect(const Args& args) {
  TunnelFlags given(/*with_api=*/true);
  FlagSet flags("connect");
  given.define(flags);
  if (auto done = parse_words("connect", flags, args, true)) return *done;
  const auto ticket = ticket_word("connect", flags, args, given.api);
  if (!ticket) return kExitUsage;
  auto request = checked_request(given);
  if (!request) return kExitUsage;
  request->api = ticket->api_url;
  request->token = ticket->token;
  // A link names its own API; a bare token goes to --api.
  if (!flags.args()[0].starts_with("parlox://")) request->service_check = kCheckApiFlag;

  asio::io_context loop;
  const Output out(given.json);
  if (auto ports = check_listen_ports(loop.get_executor(), request->listen_ip); !ports) return out.fail(ports.error());
  Interruptible interrupt(loop.get_executor(), given.json);
  const int code = run_tunnel(loop, interrupt.context(), out, *request);
  interrupt.stop();
  return code;
}

int run_probe(const Args& args) {
  ProbeFlags given;
  FlagSet flags("probe");
  given.define(flags);
  if (auto done = parse_words("probe", flags, args, true)) return *done;
  const auto ticket = ticket_word("probe", flags, args, given.api);
  if (!ticket) return kExitUsage;
  const Context ctx = Context::with_timeout(Context::background(), kProbeLimit);
  auto info = run_to_completion(connect::probe(ctx, ticket->api_url, ticket->token));
  if (!info) {
    print_error_line("error: " + info.error().message());
    return kExitFailure;
  }
  print_line(json::encode(*info));
  return kExitOk;
}

int run_play(const Args& args) {
  TunnelFlags given(/*with_api=*/false);
  FlagSet flags("play");
  given.define(flags);
  if (auto done = parse_words("play", flags, args, true)) return *done;
  if (!positionals_ok(flags, args, {"play", "host id", "a host id"})) return kExitUsage;
  auto request = checked_request(given);
  if (!request) return kExitUsage;
  const Output out(given.json);
  auto account = account::load();
  if (!account) return out.fail(account.error());

  asio::io_context loop;
  // Before the session starts: one that could not forward would only be stopped again.
  if (auto ports = check_listen_ports(loop.get_executor(), request->listen_ip); !ports) return out.fail(ports.error());
  Interruptible interrupt(loop.get_executor(), given.json);
  const int code = play(loop, interrupt.context(), out, *account, flags.args()[0], std::move(*request),
                        [&interrupt] { return interrupt.next_interrupt(); });
  interrupt.stop();
  return code;
}

}  // namespace parlox::cli
