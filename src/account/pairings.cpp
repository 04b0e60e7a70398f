// The live channel and pairing confirmation.
#include <boost/asio/use_awaitable.hpp>

#include "account/account.hpp"
#include "base/websocket.hpp"

namespace parlox::account {
namespace {

namespace asio = boost::asio;

struct ConfirmAnswer {
  std::string ID;
  static constexpr auto json_members() { return std::tuple{json::member("id", &ConfirmAnswer::ID)}; }
};

// Hands one envelope to its callback; a payload that does not fit its type is skipped.
void dispatch(const protocol::Envelope& envelope, const PairingCallback& on_pairing, const HostCallback& on_host,
              const SessionCallback& on_session) {
  if (envelope.Type == "me.pair_pending") {
    protocol::HostPairPending pending;
    if (envelope.Decode(pending)) on_pairing(pending.HostID, pending.HostName, pending.Requests);
  } else if (envelope.Type == "me.host") {
    HostLive live;
    if (envelope.Decode(live)) on_host(live.HostID, live.Status, live.Agent);
  } else if (envelope.Type == "me.session") {
    protocol::MeSession session;
    if (envelope.Decode(session)) on_session(session);
  }
}

}  // namespace

std::string liveURL(std::string_view api) {
  std::string url(api);
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/me/live";
  if (url.starts_with("https://")) return "wss://" + url.substr(8);
  if (url.starts_with("http://")) return "ws://" + url.substr(7);
  return "ws://" + url;
}

asio::awaitable<Result<>> Account::WatchPairings(Context ctx, PairingCallback on_pairing, HostCallback on_host,
                                                 SessionCallback on_session) const {
  ws::DialOptions options;
  options.headers = {{"Authorization", "Bearer " + Token}, {"User-Agent", UserAgent}};
  auto dialled = co_await ws::Connection::dial(Context::with_timeout(ctx, kLiveHandshakeLimit), liveURL(API),
                                               std::move(options));
  if (!dialled) {
    if (const auto* refused = dialled.error().as<ws::HandshakeError>(); refused && refused->Status == 401) {
      forget();
      co_return fail_with(ErrNotSignedIn);
    }
    co_return fail_with(dialled.error());
  }
  // From here the connection is dropped, without a closing handshake, on every way out.
  std::unique_ptr<ws::Connection> channel = std::move(*dialled);
  channel->set_read_limit(kLiveMessageLimit);
  for (;;) {
    auto message = co_await channel->read(ctx);
    if (!message) co_return fail_with(message.error());
    protocol::Envelope envelope;
    if (auto decoded = json::decode(*message, envelope); !decoded) {
      co_await channel->close(ws::kCloseInvalidPayload, "failed to unmarshal JSON");
      co_return fail_with(Error::wrap("failed to unmarshal JSON", decoded.error()));
    }
    dispatch(envelope, on_pairing, on_host, on_session);
  }
}

asio::awaitable<Result<bool>> Account::ConfirmPairing(Context ctx, std::string host_id, std::string pair_secret,
                                                      std::string pin) const {
  ConfirmAnswer answer;
  boost::json::object body{{"pair_secret", pair_secret}, {"pin", pin}};
  auto confirmed = co_await Call(std::move(ctx), "POST", "/hosts/" + escape_segment(host_id) + "/pairings/confirm",
                                 boost::json::value(std::move(body)), into(answer));
  if (!confirmed) co_return fail_with(confirmed.error());
  co_return !answer.ID.empty();
}

}  // namespace parlox::account
