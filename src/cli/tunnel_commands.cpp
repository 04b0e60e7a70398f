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
#include "cli/commands.hpp"
#include "cli/hints.hpp"
#include "cli/output.hpp"
#include "cli/play.hpp"
#include "cli/tunnel_routine.hpp"
#include "cli/usage_faults.hpp"
#include "connect/run.hpp"
#include "connect/signaling.hpp"

namespace parlox::cli {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kProbeLimit = 20s;
constexpr const char* kListenHelp = "address Moonlight will connect to (auto: the first free of 127.0.0.1…127.0.0.9)";
constexpr const char* kJsonHelp = "print JSON events, one per line, and disconnect when stdin closes";
constexpr const char* kStatsHelp = "with --json, a stats event every `SECONDS` while the tunnel is up (0: none)";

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

Result<connect::DeepLink> parse_ticket(const std::string& api, const std::string& ticket) {
  if (ticket.starts_with("parlox://")) return connect::parse_deep_link(ticket);
  return connect::DeepLink{api, ticket};
}

// The one word after the flags as a ticket. On a wrong word count or a bad link it says
// why (the fault and the usage text, or the link's error) and gives nothing: the command
// exits 2.
std::optional<connect::DeepLink> ticket_word(std::string_view command, const FlagSet& flags, const Args& words,
                                             bool parsed, const std::string& api) {
  if (!parsed) {
    usage();
    return std::nullopt;
  }
  if (!positionals_ok(flags, words, {command, "ticket", "a ticket or a parlox://connect link"})) return std::nullopt;
  auto ticket = parse_ticket(api, flags.args()[0]);
  if (!ticket) {
    print_error_line("error: " + ticket.error().message());
    return std::nullopt;
  }
  return *ticket;
}

}  // namespace

int run_connect(const Args& args) {
  std::string api = build::kDefaultApi;
  std::string listen = "auto";
  bool json = false;
  bool verbose = false;
  int stats = 0;
  FlagSet flags("connect");
  flags.add("api", &api, "parlox API base URL");
  flags.add("listen", &listen, kListenHelp);
  flags.add("json", &json, kJsonHelp);
  flags.add("verbose", &verbose, "debug logging");
  flags.add("stats", &stats, kStatsHelp);
  const auto ticket = ticket_word("connect", flags, args, flags.parse(args).has_value(), api);
  if (!ticket) return kExitUsage;
  const auto view = view_settings(json, stats);
  if (!view) return kExitUsage;
  asio::io_context loop;
  Interruptible interrupt(loop.get_executor(), json);
  const Output out(json);
  TunnelRequest request{
      .api = ticket->api_url, .token = ticket->token, .listen = listen, .verbose = verbose, .view = *view};
  // A link names its own API; a bare token goes to --api.
  if (!flags.args()[0].starts_with("parlox://")) request.service_check = kCheckApiFlag;
  const int code = run_tunnel(loop, interrupt.context(), out, request);
  interrupt.stop();
  return code;
}

int run_probe(const Args& args) {
  std::string api = build::kDefaultApi;
  FlagSet flags("probe");
  flags.add("api", &api, "parlox API base URL");
  const auto ticket = ticket_word("probe", flags, args, flags.parse(args).has_value(), api);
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
  std::string listen = "auto";
  bool json = false;
  bool verbose = false;
  int stats = 0;
  FlagSet flags("play");
  flags.add("listen", &listen, kListenHelp);
  flags.add("json", &json, kJsonHelp);
  flags.add("verbose", &verbose, "debug logging");
  flags.add("stats", &stats, kStatsHelp);
  if (!flags.parse(args)) {
    usage();
    return kExitUsage;
  }
  if (!positionals_ok(flags, args, {"play", "host id", "a host id"})) return kExitUsage;
  const auto view = view_settings(json, stats);
  if (!view) return kExitUsage;
  const Output out(json);
  auto account = account::load();
  if (!account) return out.fail(account.error());

  asio::io_context loop;
  Interruptible interrupt(loop.get_executor(), json);
  const int code = play(loop, interrupt.context(), out, *account, flags.args()[0],
                        {.listen = listen, .verbose = verbose, .view = *view});
  interrupt.stop();
  return code;
}

}  // namespace parlox::cli
