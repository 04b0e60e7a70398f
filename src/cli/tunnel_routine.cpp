#include "cli/tunnel_routine.hpp"

#include <optional>

#include "base/asio_context.hpp"
#include "base/text.hpp"
#include "cli/hints.hpp"
#include "connect/signaling.hpp"

namespace parlox::cli {
namespace {

namespace asio = boost::asio;

constexpr const char* kClosedByItself =
    "the tunnel closed (nothing used it for 10 minutes, or the path to the host was lost)";
// Moonlight asks for a PIN the first time it meets a host; the user confirms it elsewhere.
constexpr const char* kNextStep =
    "  Moonlight may ask for a PIN when you add the host: parlox pairings (in another window) shows the request.";

std::string up_text(const connect::Session& session, const tunnel::PathInfo& now) {
  tunnel::PathInfo first{session.path, session.local, session.remote, now.relay_transport};
  return "\n✔ tunnel up over " + tunnel::shown_path(first) + " (" + session.local + " ↔ " + session.remote +
         ")\n  Add this host in Moonlight:  " + session.address() +
         "\n  Keep this window open while you play. Ctrl+C disconnects.\n";
}

// Shows the tunnel's figures until whichever ends first, the command's context or the
// session; true when the command's context ended.
asio::awaitable<bool> wait_for_end(const Context& ctx, const connect::Session& session, TunnelView& view) {
  const Context either = Context::with_cancel(session.done());
  const auto registration = ctx.on_done([either] { either.cancel(); });
  co_await view.show_until(either);
  co_return ctx.done();
}

}  // namespace

int run_tunnel(asio::io_context& loop, const Context& ctx, const Output& out, const TunnelRequest& request) {
  const std::string& api = request.api;
  const std::string& token = request.token;
  const std::string& listen = request.listen;
  std::optional<asio::ip::address> listen_ip;
  if (listen != "auto") {
    boost::system::error_code ec;
    listen_ip = asio::ip::make_address(listen, ec);
    // A zone ("fe80::1%lo") names an interface, not an address Moonlight can be given.
    if (!ec && listen_ip->is_v6() && listen_ip->to_v6().scope_id() != 0) ec = asio::error::invalid_argument;
    if (ec) {
      print_error_line("error: --listen must be auto or an IP address");
      return kExitUsage;
    }
  }
  const Logger log(request.verbose ? Level::debug : Level::info);

  // The probe only informs: a service slow to answer it must not hold up the run.
  auto info = run_to_completion(loop, connect::probe(Context::with_timeout(ctx, request.probe_limit), api, token));
  if (info) {
    const std::string note = info->better_path.empty()
                                 ? std::string()
                                 : "note: Moonlight already reaches this host over " +
                                       text::for_terminal(info->better_path) +
                                       ", which is faster than a tunnel; connecting anyway";
    out.emit(Event{.event = "info", .host_name = info->host_name, .better_path = info->better_path}, note);
  }

  connect::Options options{.api_url = api,
                           .token = token,
                           .listen_ip = listen_ip,
                           .log = &log,
                           .renew_ticket = request.renew_ticket,
                           .tuning = request.tuning};
  options.on_state = [&out](const std::string& message) {
    out.emit(Event{.event = "state", .message = message}, "… " + message);
  };
  const auto speed_tests = std::make_shared<SpeedTestReporter>(out, request.view.stats_every.count() > 0);
  options.on_speed_test = speed_tests->callback();
  auto session = run_to_completion(loop, connect::run(ctx, std::move(options)));
  if (!session) return fail_with_hint(out, session.error(), request.service_check);

  // The relay's transport as the path stands now, a moment after it was found.
  const auto path_now = (*session)->figures().path;
  out.emit(Event{.event = "up",
                 .path = (*session)->path,
                 .local = (*session)->local,
                 .remote = (*session)->remote,
                 .listen = (*session)->address(),
                 .relay_transport = path_now.relay_transport},
           up_text(**session, path_now));
  if (!out.json()) print_line(kNextStep);
  TunnelView view(**session, out, request.view);
  const bool interrupted = run_to_completion(loop, wait_for_end(ctx, **session, view));
  // The last figures come before "closed", which the app takes as the end; a reader gets the
  // summary after the closing line.
  if (out.json()) view.finish();
  if (interrupted) {
    out.emit(Event{.event = "closed", .message = "disconnected"}, "disconnecting");
  } else {
    out.emit(Event{.event = "closed", .message = kClosedByItself}, "");
    print_error_line(kClosedByItself);
  }
  if (!out.json()) view.finish();
  (*session)->close();
  return interrupted ? kExitOk : kExitFailure;
}


}  // namespace parlox::cli
