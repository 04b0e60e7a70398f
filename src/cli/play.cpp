#include "cli/play.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <thread>

#include "base/asio_context.hpp"
#include "base/fatal.hpp"
#include "cli/hints.hpp"
#include "connect/signaling.hpp"

namespace parlox::cli {
namespace {
using namespace std::chrono_literals;
constexpr auto kStopSessionLimit = 10s;
// How long a fault that ends the process waits for the stop request.
constexpr auto kStopBeforeFatalLimit = 3s;
// A stop that takes longer than this says that it waits, and how to leave at once.
constexpr auto kStopNoticeAfter = 1s;
constexpr const char* kStopNotice = "waiting for the service to stop the play session";
// How long the start request may still run after an interrupt.
constexpr auto kStartAfterInterrupt = 10s;

// The context of a request that must finish once sent: it ends `grace` after `ctx` ends, not
// with it. Lives on the loop of `executor`.
class Outlasting {
 public:
  Outlasting(const asio::any_io_executor& executor, const Context& ctx, Context::Clock::duration grace)
      : timer_(executor), watch_(executor, ctx, [this, grace] {
          timer_.expires_after(grace);
          timer_.async_wait([end = ctx_](boost::system::error_code ec) {
            if (!ec) end.cancel();
          });
        }) {}
  const Context& context() const { return ctx_; }

 private:
  Context ctx_ = Context::with_cancel(Context::background());
  asio::steady_timer timer_;
  ContextWatch watch_;  // last: it goes first, before what its callback touches
};

// A ticket request that the service turned down for good: the play session ended, or the
// account is no longer signed in. Renewing the tunnel stops there.
Error as_refusal(const Error& error) {
  if (is(error, account::ErrNotSignedIn)) return Error::make<connect::RefusedError>(401, error.message());
  const auto* problem = error.as<account::ProblemError>();
  if (problem != nullptr && connect::refuses_for_good(problem->status)) {
    return Error::make<connect::RefusedError>(problem->status, error.message());
  }
  return error;
}

// Stops the play session, and says so when the service is slow to answer.
asio::awaitable<Result<>> stop_session(const account::Account& account, std::string id, Context ctx,
                                       const Output& out, std::chrono::nanoseconds notice_after) {
  asio::steady_timer notice(co_await asio::this_coro::executor);
  notice.expires_after(notice_after);
  notice.async_wait([&out](boost::system::error_code ec) {
    if (ec) return;
    out.emit(Event{.event = "state", .message = kStopNotice},
             std::string("… ") + kStopNotice + " (Ctrl+C again leaves it to the service)");
  });
  auto stopped = co_await account.stop_session(std::move(ctx), std::move(id));
  notice.cancel();
  co_return stopped;
}

}  // namespace

int play(boost::asio::io_context& loop, const Context& ctx, const Output& out, const account::Account& account,
         const std::string& host_id, TunnelRequest tunnel, const Interrupts& later) {
  out.emit(Event{.event = "state", .message = "starting a session on the host"}, "… starting a session on the host");
  if (auto interrupted = ctx.err()) return out.fail(*interrupted);
  // Once sent, the start request runs to its answer even after an interrupt: only the
  // answer names a session that the service made, and that session must be stopped. The
  // ticket request below then ends at once with the interrupt, and the stop goes out.
  auto session_id = [&] {
    const Outlasting start(loop.get_executor(), ctx, kStartAfterInterrupt);
    return run_to_completion(loop, account.start_session(start.context(), host_id));
  }();
  if (!session_id) {
    return fail_with_hint(out, session_id.error(), kCheckAccountApi, session_start_reason(session_id.error()));
  }

  // From here on exactly one stop request goes out, whatever happens, with a limit of its
  // own: an interrupt must not keep the session running at the service. An interrupt that
  // comes while it waits leaves the session to the service.
  const auto stop = [&](std::optional<std::chrono::nanoseconds> limit) {
    const Context until_interrupt = later ? later() : Context::background();
    const Context stop_ctx = limit ? Context::with_timeout(until_interrupt, *limit) : until_interrupt;
    // A stop request that fails is not reported: the session ends at the service anyway.
    (void)run_to_completion(loop, stop_session(account, *session_id, stop_ctx, out, kStopNoticeAfter));
  };
  // A fault that ends the process stops the session first. The loop is stuck in the fault,
  // so the request goes out from a loop of its own on a thread of its own.
  const FatalHookScope stop_before_fatal([&account, &session_id] {
    std::thread([&] {
      (void)run_to_completion(
          account.stop_session(Context::with_timeout(Context::background(), kStopBeforeFatalLimit), *session_id));
    }).join();
  });
  auto ticket = run_to_completion(loop, account.tunnel_ticket(ctx, *session_id));
  if (!ticket) {
    stop(std::nullopt);  // the request's own limit applies
    return fail_with_hint(out, ticket.error(), kCheckAccountApi);
  }
  tunnel.api = ticket->api_url;
  tunnel.token = ticket->token;
  // A lost path is renewed with a new ticket for the same play session.
  tunnel.renew_ticket = [&account, id = *session_id](Context ticket_ctx) -> asio::awaitable<Result<connect::Ticket>> {
    auto renewed = co_await account.tunnel_ticket(std::move(ticket_ctx), id);
    if (!renewed) co_return fail_with(as_refusal(renewed.error()));
    co_return connect::Ticket{std::move(renewed->api_url), std::move(renewed->token)};
  };
  tunnel.host_id = host_id;
  const int code = run_tunnel(loop, ctx, out, tunnel);
  // Not the interruptible context: the stop goes out after an interrupt too.
  stop(kStopSessionLimit);
  return code;
}

}  // namespace parlox::cli
