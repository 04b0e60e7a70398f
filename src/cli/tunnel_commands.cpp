// "connect", "probe" and "play": a tunnel from a ticket, from a deep link, or from a play
// session started on one of the user's hosts.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>

#include "account/account.hpp"
#include "base/asio_context.hpp"
#include "base/flags.hpp"
#include "build_config.hpp"
#include "cli/commands.hpp"
#include "cli/output.hpp"
#include "connect/run.hpp"
#include "connect/signaling.hpp"

namespace parlox::cli {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kProbeLimit = 20s;
constexpr auto kStopSessionLimit = 10s;
constexpr const char* kListenHelp = "address Moonlight will connect to (auto: the first free of 127.0.0.1…127.0.0.9)";
constexpr const char* kJsonHelp = "print JSON events, one per line, and disconnect when stdin closes";
constexpr const char* kClosedByItself =
    "the tunnel closed (nothing used it for 10 minutes, or the path to the host was lost)";

Result<connect::DeepLink> parse_ticket(const std::string& api, const std::string& ticket) {
  if (ticket.starts_with("parlox://")) return connect::parse_deep_link(ticket);
  return connect::DeepLink{api, ticket};
}

// The one word after the flags as a ticket. On a wrong word count or a bad link it says
// why (the usage text, or the link's error) and gives nothing: the command exits 2.
std::optional<connect::DeepLink> ticket_word(const FlagSet& flags, bool parsed, const std::string& api) {
  if (!parsed || flags.args().size() != 1) {
    usage();
    return std::nullopt;
  }
  auto ticket = parse_ticket(api, flags.args()[0]);
  if (!ticket) {
    print_error_line("error: " + ticket.error().message());
    return std::nullopt;
  }
  return *ticket;
}

std::string up_text(const connect::Session& session) {
  return "\n✔ tunnel up over " + session.path + " (" + session.local + " ↔ " + session.remote +
         ")\n  Add this host in Moonlight:  " + session.address() +
         "\n  Keep this window open while you play. Ctrl+C disconnects.\n";
}

// Waits for whichever ends first, the command's context or the session; true when the
// command's context ended.
asio::awaitable<bool> wait_for_end(const Context& ctx, const connect::Session& session) {
  const Context either = Context::with_cancel(session.done());
  const auto registration = ctx.on_done([either] { either.cancel(); });
  co_await wait_done(either);
  co_return ctx.done();
}

// Opens the tunnel of one ticket, reports it and waits while it is in use; gives the exit
// code. The loop is the one the interruptible context lives on.
int run_tunnel(asio::io_context& loop, const Context& ctx, const Output& out, const std::string& api,
               const std::string& token, bool verbose, const std::string& listen) {
  std::optional<asio::ip::address> listen_ip;
  if (listen != "auto") {
    boost::system::error_code ec;
    listen_ip = asio::ip::make_address(listen, ec);
    if (ec) {
      print_error_line("error: --listen must be auto or an IP address");
      return kExitUsage;
    }
  }
  const Logger log(verbose ? Level::debug : Level::info);

  auto info = run_to_completion(loop, connect::probe(ctx, api, token));
  if (info) {
    const std::string note = info->better_path.empty()
                                 ? std::string()
                                 : "note: Moonlight already reaches this host over " + info->better_path +
                                       ", which is faster than a tunnel; connecting anyway";
    out.emit(Event{.event = "info", .host_name = info->host_name, .better_path = info->better_path}, note);
  }

  connect::Options options{.api_url = api, .token = token, .listen_ip = listen_ip, .log = &log};
  options.on_state = [&out](const std::string& message) {
    out.emit(Event{.event = "state", .message = message}, "… " + message);
  };
  auto session = run_to_completion(loop, connect::run(ctx, std::move(options)));
  if (!session) return out.fail(session.error());

  out.emit(Event{.event = "up",
                 .path = (*session)->path,
                 .local = (*session)->local,
                 .remote = (*session)->remote,
                 .listen = (*session)->address()},
           up_text(**session));
  const bool interrupted = run_to_completion(loop, wait_for_end(ctx, **session));
  if (interrupted) {
    out.emit(Event{.event = "closed", .message = "disconnected"}, "disconnecting");
    (*session)->close();
    return kExitOK;
  }
  out.emit(Event{.event = "closed", .message = kClosedByItself}, "");
  print_error_line(kClosedByItself);
  (*session)->close();
  return kExitFailure;
}

}  // namespace

int run_connect(const Args& args) {
  std::string api = build::kDefaultAPI;
  std::string listen = "auto";
  bool json = false;
  bool verbose = false;
  FlagSet flags("connect");
  flags.add("api", &api, "parlox API base URL");
  flags.add("listen", &listen, kListenHelp);
  flags.add("json", &json, kJsonHelp);
  flags.add("verbose", &verbose, "debug logging");
  const auto ticket = ticket_word(flags, flags.parse(args).has_value(), api);
  if (!ticket) return kExitUsage;
  asio::io_context loop;
  Interruptible interrupt(loop.get_executor(), json);
  const Output out(json);
  const int code = run_tunnel(loop, interrupt.context(), out, ticket->api_url, ticket->token, verbose, listen);
  interrupt.stop();
  return code;
}

int run_probe(const Args& args) {
  std::string api = build::kDefaultAPI;
  FlagSet flags("probe");
  flags.add("api", &api, "parlox API base URL");
  const auto ticket = ticket_word(flags, flags.parse(args).has_value(), api);
  if (!ticket) return kExitUsage;
  const Context ctx = Context::with_timeout(Context::background(), kProbeLimit);
  auto info = run_to_completion(connect::probe(ctx, ticket->api_url, ticket->token));
  if (!info) {
    print_error_line("error: " + info.error().message());
    return kExitFailure;
  }
  print_line(json::encode(*info));
  return kExitOK;
}

int run_play(const Args& args) {
  std::string listen = "auto";
  bool json = false;
  bool verbose = false;
  FlagSet flags("play");
  flags.add("listen", &listen, kListenHelp);
  flags.add("json", &json, kJsonHelp);
  flags.add("verbose", &verbose, "debug logging");
  if (!flags.parse(args) || flags.args().size() != 1) {
    usage();
    return kExitUsage;
  }
  const Output out(json);
  auto account = account::load();
  if (!account) return out.fail(account.error());

  asio::io_context loop;
  Interruptible interrupt(loop.get_executor(), json);
  const Context& ctx = interrupt.context();
  out.emit(Event{.event = "state", .message = "starting a session on the host"}, "… starting a session on the host");
  auto session_id = run_to_completion(loop, account->start_session(ctx, flags.args()[0]));
  if (!session_id) {
    const int code = out.fail(session_id.error());
    interrupt.stop();
    return code;
  }
  // From here on exactly one stop request goes out, whatever happens, with a limit of its
  // own: an interrupt must not keep the session running at the service.
  const auto stop_session = [&](const Context& stop_ctx) {
    (void)run_to_completion(loop, account->stop_session(stop_ctx, *session_id));
  };
  auto ticket = run_to_completion(loop, account->tunnel_ticket(ctx, *session_id));
  if (!ticket) {
    stop_session(Context::background());  // the request's own limit applies
    const int code = out.fail(ticket.error());
    interrupt.stop();
    return code;
  }
  const int code = run_tunnel(loop, ctx, out, ticket->api_url, ticket->token, verbose, listen);
  // Not the interruptible context: the stop goes out after an interrupt too.
  stop_session(Context::with_timeout(Context::background(), kStopSessionLimit));
  interrupt.stop();
  return code;
}

}  // namespace parlox::cli
