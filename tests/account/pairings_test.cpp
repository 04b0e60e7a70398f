/*
 * Drives the live pairing channel from both ends: the account dials a lab server, and the test
 * plays the server through the peer it gets back. Watch runs the blocking call on its own thread
 * and turns callbacks into text lines, so a test can send messages, wait for a number of lines,
 * then compare them in order. The usual sequence is to start the watch, wait for the peer, send,
 * and finally end the channel before asking for the result. Handshake refusals and PIN
 * confirmation need no second thread and are run directly.
 */
#include <condition_variable>
#include <thread>

#include "account_fixture.hpp"
#include "lab/http_server.hpp"
#include "lab/service.hpp"

namespace parlox::account {
namespace {

using namespace std::chrono_literals;
using lab::HttpServer;
using lab::RecordedRequest;
using lab::Reply;

// Only https becomes wss; http and an address with no scheme both become ws. All trailing slashes
// go before the path is added, so "/v1//" gives "/v1/me/live".
TEST(LiveUrl, SwapsTheSchemeAndAppendsThePath) {
  EXPECT_EQ(live_url("https://api.example.com/"), "wss://api.example.com/me/live");
  EXPECT_EQ(live_url("https://api.example.com/v1//"), "wss://api.example.com/v1/me/live");
  EXPECT_EQ(live_url("http://127.0.0.1:7480"), "ws://127.0.0.1:7480/me/live");
  EXPECT_EQ(live_url("api.example.com"), "ws://api.example.com/me/live");
}

// A watch running on a thread of its own; what the callbacks saw, as lines.
class Watch {
 public:
  // The thread starts in the body, once every member it uses has been constructed. It takes its
  // own copy of the account but reaches the rest through this, so the Watch must stay in place
  // until the join.
  Watch(const Account& account, Context ctx) : ctx_(std::move(ctx)) {
    thread_ = std::thread([this, account] {
      result_ = run_to_completion(account.watch_pairings(
          ctx_,
          [this](const std::string& id, const std::string& name, const std::vector<protocol::PendingPair>& requests) {
            add("pairings " + id + " " + name + " " + json::encode(requests));
          },
          [this](const std::string& id, const std::string& status, const std::optional<AgentLive>& agent) {
            add("host " + id + " " + status + " " + (agent ? json::encode(*agent) : "none"));
          },
          [this](const protocol::MeSession& session) { add("session " + json::encode(session)); }));
    });
  }
  // A failed ASSERT leaves a test early with the watch still running. Cancelling first lets the
  // join return, and destroying a thread that is still joinable would end the process. After
  // finish() there is nothing left to join.
  ~Watch() {
    ctx_.cancel();
    if (thread_.joinable()) thread_.join();
  }

  // Returns true as soon as at least that many lines exist, including lines added before the call,
  // and false after five seconds.
  bool wait_for(size_t lines) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return seen_.size() >= lines; });
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Call this once, and only after something has been done to end the watch: it neither cancels
  // nor times out, and a second join would throw. The join also makes it correct to read result_
  // without the lock.
  Result<> finish() {
    thread_.join();
    return result_;
  }

 private:
  void add(std::string line) {
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(line));
    cv_.notify_all();
  }
  Context ctx_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
  Result<> result_ = fail_with("not finished");
  std::thread thread_;
};

class LiveChannel : public AccountTest {
 protected:
  HttpServer server;
  lab::Service service{server, "tok", {"Ann", "", ""}};
  Account account{server.url(), "tok", "Ann", "", "", false};

  // The payload is pasted in as raw JSON, so a test can pass an object or, to provoke a mismatch,
  // a bare string.
  static std::string envelope(const std::string& type, const std::string& payload) {
    return R"({"v":1,"type":")" + type + R"(","id":"m","ts":"2026-12-15T02:45:36Z","payload":)" + payload + "}";
  }
};

TEST_F(LiveChannel, HandsEachKnownMessageToItsCallbackInOrder) {
  Watch watch(account, Context::with_cancel(Context::background()));
  auto peer = server.wait_for_peer(5s);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->handshake().header("Authorization"), "Bearer tok");
  EXPECT_EQ(peer->handshake().header("User-Agent"), user_agent());

  peer->send_text(envelope("me.pair_pending",
                           R"({"host_id":"h1","host_name":"Gaming PC","requests":[{"pair_secret":"s1","client_ip":"10.0.0.2"}]})"));
  // An unknown type and a payload of the wrong shape are both skipped without ending the channel.
  // That is why seven messages go out but five lines are awaited.
  peer->send_text(envelope("me.something_new", R"({"x":1})"));
  peer->send_text(envelope("me.session", R"("a string, not a session")"));
  peer->send_text(envelope("me.pair_pending", R"({"host_id":"h1","host_name":"Gaming PC","requests":[]})"));
  peer->send_text(envelope("me.host", R"({"host_id":"h1","status":"online"})"));
  // With no status in the payload the callback gets an empty string, which shows as the two spaces
  // in "host h2  {".
  peer->send_text(envelope("me.host", R"({"host_id":"h2","agent":{"version":"1.2.3"}})"));
  // A binary frame is handled just like a text frame with the same content.
  peer->send_binary(envelope("me.session", R"({"host_id":"h1","host_name":"Gaming PC","session_id":"s","status":"running"})"));
  ASSERT_TRUE(watch.wait_for(5));
  EXPECT_EQ(watch.seen(), (std::vector<std::string>{
                              R"(pairings h1 Gaming PC [{"pair_secret":"s1","client_ip":"10.0.0.2"}])",
                              "pairings h1 Gaming PC []",
                              "host h1 online none",
                              R"(host h2  {"version":"1.2.3"})",
                              R"(session {"host_id":"h1","host_name":"Gaming PC","session_id":"s","status":"running"})",
                          }));

  // Even a normal close with status 1000 comes back as an error, so the caller can tell why the
  // watch stopped.
  peer->close(1000, "bye");
  auto ended = watch.finish();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), "websocket: closed by the server with status 1000 \"bye\"");
}

TEST_F(LiveChannel, AMessageThatIsNotJsonClosesWith1007) {
  Watch watch(account, Context::with_cancel(Context::background()));
  auto peer = server.wait_for_peer(5s);
  ASSERT_TRUE(peer);
  peer->send_text("this is not JSON");
  auto ended = watch.finish();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message().rfind("failed to unmarshal JSON: ", 0), 0u) << ended.error().message();
  // This status is the one the server received: the client closes the channel itself when it
  // cannot parse a message.
  EXPECT_EQ(peer->wait_closed(5s), 1007);
}

TEST_F(LiveChannel, AMessageOverTheLimitClosesWith1009) {
  Watch watch(account, Context::with_cancel(Context::background()));
  auto peer = server.wait_for_peer(5s);
  ASSERT_TRUE(peer);
  // The host id alone fills the whole limit, so the envelope around it pushes the message over
  // whatever value the constant has.
  peer->send_text(envelope("me.host", R"({"host_id":")" + std::string(kLiveMessageLimit, 'x') + R"("})"));
  auto ended = watch.finish();
  ASSERT_FALSE(ended);
  EXPECT_EQ(peer->wait_closed(5s), 1009);
}

TEST_F(LiveChannel, ADroppedConnectionOrCancellationEndsTheWatch) {
  {
    Watch watch(account, Context::with_cancel(Context::background()));
    auto peer = server.wait_for_peer(5s);
    ASSERT_TRUE(peer);
    peer->drop();
    EXPECT_FALSE(watch.finish());
  }
  // Copies of a context share their cancellation: cancelling this one ends the watch that holds
  // its own copy.
  const Context ctx = Context::with_cancel(Context::background());
  Watch watch(account, ctx);
  ASSERT_TRUE(server.wait_for_peer(5s));
  ctx.cancel();
  auto ended = watch.finish();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(is(ended.error(), ErrCanceled));
}

TEST_F(LiveChannel, AHandshakeAnswered401ForgetsTheAccountButOtherRefusalsDoNot) {
  // The account is saved first so that the file's presence tells the two refusals apart: it
  // survives the 403 and is gone after the 401. The null callbacks are never needed, as no message
  // arrives before the handshake is refused.
  ASSERT_TRUE(save(account));
  server.websocket("/me/live", [](const RecordedRequest&) { return Reply::json(403, R"({"title":"Forbidden"})"); });
  auto forbidden = run(account.watch_pairings(Context::background(), nullptr, nullptr, nullptr));
  ASSERT_FALSE(forbidden);
  EXPECT_FALSE(is(forbidden.error(), ErrNotSignedIn));
  EXPECT_TRUE(std::filesystem::exists(file()));

  service.revoke();
  server.websocket("/me/live", [](const RecordedRequest&) { return Reply::json(401, "{}"); });
  auto revoked = run(account.watch_pairings(Context::background(), nullptr, nullptr, nullptr));
  ASSERT_FALSE(revoked);
  EXPECT_TRUE(is(revoked.error(), ErrNotSignedIn));
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(LiveChannel, TheHandshakeHasItsOwnTimeLimitAndTheTokenStaysOutOfErrors) {
  // A server that accepts the connection but never answers the handshake: the caller's
  // deadline (standing in for the 15-second limit) ends the dial.
  server.websocket("/me/live", [](const RecordedRequest&) {
    Reply r;
    r.hang = true;
    return r;
  });
  auto hung = run(account.watch_pairings(Context::with_timeout(Context::background(), 100ms), nullptr, nullptr, nullptr));
  ASSERT_FALSE(hung);
  EXPECT_TRUE(is(hung.error(), ErrDeadlineExceeded));
  EXPECT_EQ(hung.error().message().find("tok"), std::string::npos);
}

TEST_F(LiveChannel, ConfirmPairingTellsWhetherTheDeviceIsBound) {
  // The last field decides the answer to a correct PIN: both confirmations succeed, but the first
  // yields true and the second false. The wrong PIN tried first does not use up the request, since
  // "s1" can still be confirmed afterwards.
  service.add_pending_pairing({"h1", "Gaming PC", "s1", "10.0.0.2", "1234", true});
  service.add_pending_pairing({"h1", "Gaming PC", "s2", "10.0.0.3", "5678", false});

  auto wrong = run(account.confirm_pairing(Context::background(), "h1", "s1", "0000"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "the PIN does not match");

  auto bound = run(account.confirm_pairing(Context::background(), "h1", "s1", "1234"));
  ASSERT_TRUE(bound);
  EXPECT_TRUE(*bound);
  EXPECT_EQ(server.requests().back().body, R"({"pair_secret":"s1","pin":"1234"})");

  auto accepted = run(account.confirm_pairing(Context::background(), "h1", "s2", "5678"));
  ASSERT_TRUE(accepted);
  EXPECT_FALSE(*accepted);
}

}  // namespace
}  // namespace parlox::account
