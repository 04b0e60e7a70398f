#include "cli/play.hpp"

#include <chrono>

#include "base/asio_context.hpp"
#include "cli/hints.hpp"

namespace parlox::cli {
namespace {
using namespace std::chrono_literals;
constexpr auto kStopSessionLimit = 10s;
}  // namespace

int play(boost::asio::io_context& loop, const Context& ctx, const Output& out, const account::Account& account,
         const std::string& host_id, TunnelRequest tunnel) {
  out.emit(Event{.event = "state", .message = "starting a session on the host"}, "… starting a session on the host");
  auto session_id = run_to_completion(loop, account.start_session(ctx, host_id));
  if (!session_id) return fail_with_hint(out, session_id.error(), kCheckAccountApi);

  // From here on exactly one stop request goes out, whatever happens, with a limit of its
  // own: an interrupt must not keep the session running at the service.
  const auto stop_session = [&](const Context& stop_ctx) {
    (void)run_to_completion(loop, account.stop_session(stop_ctx, *session_id));
  };
  auto ticket = run_to_completion(loop, account.tunnel_ticket(ctx, *session_id));
  if (!ticket) {
    stop_session(Context::background());  // the request's own limit applies
    return fail_with_hint(out, ticket.error(), kCheckAccountApi);
  }
  tunnel.api = ticket->api_url;
  tunnel.token = ticket->token;
  const int code = run_tunnel(loop, ctx, out, tunnel);
  // Not the interruptible context: the stop goes out after an interrupt too.
  stop_session(Context::with_timeout(Context::background(), kStopSessionLimit));
  return code;
}

}  // namespace parlox::cli
