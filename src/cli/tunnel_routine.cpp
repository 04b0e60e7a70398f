#include "cli/tunnel_routine.hpp"

#include <optional>

#include "base/asio_context.hpp"
#include "base/system.hpp"
#include "base/text.hpp"
#include "cli/control.hpp"
#include "cli/hints.hpp"
#include "cli/setup_clock.hpp"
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
  const std::string why =
      session.path_reason.text.empty() ? std::string() : "\n  Why not direct: " + session.path_reason.text;
  return "\n✔ tunnel up over " + tunnel::shown_path(first) + " (" + session.local + " ↔ " + session.remote + ")" +
         why + "\n  Add this host in Moonlight:  " + session.address() +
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

// What a status request from another window is told: the host, and the last step while
// the tunnel is set up, or its figures once it is up.
struct Shown {
  std::string host_id;
  std::string host_name;
  std::string step;
  const connect::Session* session = nullptr;
  TunnelView* view = nullptr;

  Event event() const {
    Event e = view != nullptr ? stats_event(view->latest(), "tunnel") : Event{.event = "tunnel", .message = step};
    e.host_name = host_name;
    e.host_id = host_id;
    if (session != nullptr) e.listen = session->address();
    e.pid = sys::process_id();
    return e;
  }
};

// The control endpoint's answers: "status" tells what `shown` holds; "down" also ends the
// command's context, as an interrupt would.
control::Handler control_handler(const Context& ctx, const Shown& shown) {
  return [ctx, &shown](std::string_view request) -> std::string {
    if (request == "down") ctx.cancel();
    else if (request != "status") return R"({"event":"error","message":"unknown request"})";
    return json::encode(shown.event());
  };
}

Reason closed_reason(bool interrupted, const connect::Session& session) {
  if (interrupted) return Reason::disconnected;
  return session.service_refused() ? Reason::session_ended : Reason::path_lost;
}

}  // namespace

Result<std::optional<asio::ip::address>> parse_listen(std::string_view text) {
  if (text == "auto") return std::optional<asio::ip::address>();
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(text, ec);
  // A zone ("fe80::1%lo") names an interface, not an address Moonlight can be given.
  if (ec || (ip.is_v6() && ip.to_v6().scope_id() != 0)) return fail_with("--listen must be auto or an IP address");
  return std::optional<asio::ip::address>(ip);
}

int run_tunnel(asio::io_context& loop, const Context& ctx, const Output& out, const TunnelRequest& request) {
  const Logger log(request.verbose ? Level::debug : Level::info);
  Shown shown{.host_id = request.host_id};
  const control::Server endpoint(loop.get_executor(), control_handler(ctx, shown));
  if (const auto& failure = endpoint.failure()) {
    log.debug("no control endpoint: parlox status will not see this tunnel", {{"err", failure->message()}});
  }

  // The probe only informs: a service slow to answer it must not hold up the run.
  auto info = run_to_completion(
      loop, connect::probe(Context::with_timeout(ctx, request.probe_limit), request.api, request.token));
  if (info) {
    shown.host_name = info->host_name;
    const std::string note = info->better_path.empty()
                                 ? std::string()
                                 : "note: Moonlight already reaches this host over " +
                                       text::for_terminal(info->better_path) +
                                       ", which is faster than a tunnel; connecting anyway";
    out.emit(Event{.event = "info", .host_name = info->host_name, .better_path = info->better_path}, note);
  }

  SetupClock clock(loop.get_executor(), !out.json() && request.view.status_line, request.view.status_period);
  connect::Options options{.api_url = request.api,
                           .token = request.token,
                           .listen_ip = request.listen_ip,
                           .log = &log,
                           .renew_ticket = request.renew_ticket,
                           .tuning = request.tuning};
  options.on_state = [&out, &clock, &shown](const std::string& message) {
    clock.stop();
    shown.step = message;
    out.emit(Event{.event = "state", .message = message}, "… " + message);
  };
  options.on_step = [&clock](connect::Step step, std::chrono::nanoseconds limit) { clock.start(step, limit); };
  options.on_path = [&out](connect::PathChange change, const std::string& message) {
    out.emit(Event{.event = "state", .message = message, .reason = std::string(to_string(reason_of(change)))},
             "… " + message);
  };
  const auto speed_tests = std::make_shared<SpeedTestReporter>(out, request.view.stats_every.count() > 0);
  options.on_speed_test = speed_tests->callback();
  auto session = run_to_completion(loop, connect::run(ctx, std::move(options)));
  clock.stop();
  if (!session) return fail_with_hint(out, session.error(), request.service_check);

  // The relay's transport as the path stands now, a moment after it was found.
  const auto path_now = (*session)->figures().path;
  out.emit(Event{.event = "up",
                 .path = (*session)->path,
                 .local = (*session)->local,
                 .remote = (*session)->remote,
                 .listen = (*session)->address(),
                 .relay_transport = path_now.relay_transport,
                 .path_reason = std::string(to_string((*session)->path_reason.reason))},
           up_text(**session, path_now));
  if (!out.json()) print_line(kNextStep);
  TunnelView view(**session, out, request.view);
  shown.session = session->get();
  shown.view = &view;
  const bool interrupted = run_to_completion(loop, wait_for_end(ctx, **session, view));
  // The status line goes before the closing line, which would otherwise be drawn under
  // it; the last figures come before "closed", which the app takes as the end.
  view.end_status();
  const std::string reason(to_string(closed_reason(interrupted, **session)));
  if (interrupted) {
    out.emit(Event{.event = "closed", .message = "disconnected", .reason = reason}, "disconnecting");
  } else {
    // A lost path whose renewal found none: what this side saw of it.
    const auto no_path = (*session)->renewal_found_no_path();
    out.emit(Event{.event = "closed",
                   .message = kClosedByItself,
                   .reason = reason,
                   .path_reason = no_path ? std::string(to_string(no_path->reason)) : std::string()},
             "");
    print_error_line(kClosedByItself);
    if (no_path && !out.json()) print_error_line(std::string(kNoPathSeen) + no_path->text);
  }
  view.print_summary();
  shown.view = nullptr;
  shown.session = nullptr;
  (*session)->close();
  return interrupted ? kExitOk : kExitFailure;
}

}  // namespace parlox::cli
