// The live channel and pairing confirmation.
#include <boost/asio/use_awaitable.hpp>

#include "account/account.hpp"
#include "base/websocket.hpp"

namespace parlox::account {
namespace {

namespace asio = boost::asio;

struct ConfirmAnswer {
  std::string id;
  static constexpr auto json_members() { return std::tuple{json::member("id", &ConfirmAnswer::id)}; }
};

// Hands one envelope to its callback; a payload that does not fit its type is skipped.
void dispatch(const protocol::Envelope& envelope, const PairingCallback& on_pairing, const HostCallback& on_host,
              const SessionCallback& on_session) {
  // A type not named here falls through without effect, so a new kind of event does not end the
  // watch.
  if (envelope.type == "me.pair_pending") {
    protocol::HostPairPending pending;
    if (envelope.decode(pending)) on_pairing(pending.host_id, pending.host_name, pending.requests);
  } else if (envelope.type == "me.host") {
    HostLive live;
    if (envelope.decode(live)) on_host(live.host_id, live.status, live.agent);
  } else if (envelope.type == "me.session") {
    protocol::MeSession session;
    if (envelope.decode(session)) on_session(session);
  }
}

}  // namespace

std::string live_url(std::string_view api) {
  std::string url(api);
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/me/live";
  if (url.starts_with("https://")) return "wss://" + url.substr(8);
  if (url.starts_with("http://")) return "ws://" + url.substr(7);
  return "ws://" + url;
}

// Runs until something fails, so it never returns success: a refused dial, a failed read or a
// message that is not valid JSON ends it. Callbacks run between two reads, and a slow one holds up
// the next message.
asio::awaitable<Result<>> Account::watch_pairings(Context ctx, PairingCallback on_pairing, HostCallback on_host,
                                                 SessionCallback on_session, std::function<void()> on_open) const {
  ws::DialOptions options;
  options.headers = {{"Authorization", "Bearer " + token}, {"User-Agent", user_agent()}};
  // The time limit covers the handshake only. The reads below use the plain `ctx`, so a quiet
  // channel is not cut off by it.
  auto dialled = co_await ws::Connection::dial(Context::with_timeout(ctx, kLiveHandshakeLimit), live_url(api),
                                               std::move(options));
  if (!dialled) {
    // The dial does not go through `Account::call`, so the 401 rule is repeated here: forget the
    // account and report that nobody is signed in.
    if (const auto* refused = dialled.error().as<ws::HandshakeError>(); refused && refused->status == 401) {
      forget();
      co_return fail_with(ErrNotSignedIn);
    }
    co_return fail_with(dialled.error());
  }
  // From here the connection is dropped, without a closing handshake, on every way out.
  std::unique_ptr<ws::Connection> channel = std::move(*dialled);
  channel->set_read_limit(kLiveMessageLimit);
  if (on_open) on_open();
  for (;;) {
    auto message = co_await channel->read(ctx);
    if (!message) co_return fail_with(message.error());
    protocol::Envelope envelope;
    // A broken envelope ends the watch, while a payload that does not fit its type is merely
    // skipped in `dispatch`.
    if (auto decoded = json::decode(*message, envelope); !decoded) {
      co_await channel->close(ws::kCloseInvalidPayload, "failed to unmarshal JSON");
      co_return fail_with(Error::wrap("failed to unmarshal JSON", decoded.error()));
    }
    dispatch(envelope, on_pairing, on_host, on_session);
  }
}

asio::awaitable<Result<bool>> Account::confirm_pairing(Context ctx, std::string host_id, std::string pair_secret,
                                                      std::string pin) const {
  ConfirmAnswer answer;
  boost::json::object body{{"pair_secret", pair_secret}, {"pin", pin}};
  auto confirmed = co_await call(std::move(ctx), "POST", "/hosts/" + escape_segment(host_id) + "/pairings/confirm",
                                 boost::json::value(std::move(body)), into(answer));
  if (!confirmed) co_return fail_with(confirmed.error());
  // Success carries true only if the answer named an id. An answer with an empty body leaves it
  // empty and gives false.
  co_return !answer.id.empty();
}

}  // namespace parlox::account
