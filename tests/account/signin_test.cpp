/*
 * Exercises both ways of getting an account: through a link that is polled until someone confirms
 * it, and from an agent on the same PC. The link tests call start_login for a code and poll token,
 * then finish_login, which polls until it has an account, the link expires or the context ends.
 * The agent tests make one host_login call to a lab agent whose answers can be replaced.
 * Successful sign-ins are compared with the account file, and failed ones must leave no file
 * behind where that is checked.
 */
#include <boost/json.hpp>

#include "account_fixture.hpp"
#include "lab/http_server.hpp"
#include "lab/service.hpp"

namespace parlox::account {
namespace {

using namespace std::chrono_literals;
using lab::HttpServer;
using lab::RecordedRequest;
using lab::Reply;

class SignIn : public AccountTest {
 protected:
  HttpServer server;
  lab::Service service{server, "granted-token", {"Ada Lovelace", "ada@example.com", "https://img/ada.png"}};

  // Counts the token requests recorded so far; each comparison adds 1 or 0.
  size_t polls() const {
    size_t n = 0;
    for (const auto& r : server.requests()) n += r.path() == "/app/links/token";
    return n;
  }
};

TEST_F(SignIn, StartLoginPostsTheDeviceNameAndReadsTheLink) {
  auto link = run(start_login(Context::background(), server.url(), "den-pc"));
  ASSERT_TRUE(link) << link.error().message();
  EXPECT_EQ(link->code, "WXYZ-0001");
  EXPECT_EQ(link->poll_token, "poll-1");
  EXPECT_EQ(link->verify_url, server.url() + "/link?code=WXYZ-0001");
  EXPECT_FALSE(link->expires_at.is_zero());
  const auto sent = server.requests().back();
  EXPECT_EQ(sent.body, R"({"device_name":"den-pc"})");
  // There is no token yet at this stage, so the request must go out without one.
  EXPECT_FALSE(sent.header("Authorization"));
}

TEST_F(SignIn, PollsAgainAtOnceUntilConfirmedAndSavesTheAccount) {
  // Three polls are answered empty and the fourth brings the account, hence the count of 4 below.
  // The pause given to finish_login is one hour, so a single wrongly taken pause would stall the
  // test.
  service.set_auto_confirm_after(3);
  auto link = run(start_login(Context::background(), server.url() + "/", "pc"));
  ASSERT_TRUE(link);
  // The API base is the caller's, trailing slash and all, never something from the answer.
  auto account = run(finish_login(Context::background(), server.url() + "/", *link, 1h));
  ASSERT_TRUE(account) << account.error().message();
  EXPECT_EQ(polls(), 4u) << "three empty answers, each polled again without the pause";
  EXPECT_EQ(*account, (Account{server.url() + "/", "granted-token", "Ada Lovelace", "ada@example.com",
                               "https://img/ada.png", false}));
  EXPECT_EQ(*load(), *account);
}

TEST_F(SignIn, A410EndsTheSignInAsExpired) {
  // The hour-long pause has a use here as well: if a 410 were treated like a failed poll, the call
  // would wait instead of returning at once.
  service.expire_links();
  Link link{"C", "poll-1", "u", {}};
  auto account = run(finish_login(Context::background(), server.url(), link, 1h));
  ASSERT_FALSE(account);
  EXPECT_TRUE(is(account.error(), ErrSignInExpired));
  EXPECT_EQ(account.error().message(), "the sign-in expired; start it again");
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(SignIn, FailedPollsAreRetriedAfterThePauseUntilTheContextEnds) {
  int failures = 2;
  // The counter goes 2, 1, 0: the first two requests get a 503 and the third gets the account. It
  // is captured by reference so that it keeps its value between requests.
  server.route("POST", "/app/links/token", [&failures](const RecordedRequest&) {
    if (failures-- > 0) return Reply::json(503, R"({"title":"Service Unavailable"})");
    return Reply::json(200, R"({"status":"ok","token":"t","user":{"display_name":"Ann"}})");
  });
  const auto started = std::chrono::steady_clock::now();
  auto account = run(finish_login(Context::background(), server.url(), Link{"C", "p", "u", {}}, 40ms));
  ASSERT_TRUE(account);
  // Two pauses of 40 ms make 80 ms. Only the lower bound is checked, so a slow machine cannot fail
  // the test.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 80ms) << "two failures, two pauses";
  EXPECT_EQ(account->name, "Ann");
  EXPECT_EQ(account->email, "");

  // A link without expiry gives a deadline already past: the first failure ends it.
  const Context past = Context::with_deadline(Context::background(), Context::Clock::now());
  auto expired = run(finish_login(past, server.url(), Link{"C", "p", "u", {}}, 40ms));
  ASSERT_FALSE(expired);
  EXPECT_TRUE(is(expired.error(), ErrDeadlineExceeded));
}

class HostSignIn : public AccountTest {};

TEST_F(HostSignIn, TakesTheAccountAndItsApiFromTheAgent) {
  lab::LocalAgent agent("https://api.owner.example", "owner-token", {"Owner", "o@example.com", ""});
  auto account = run(host_login(Context::background(), agent.address()));
  ASSERT_TRUE(account) << account.error().message();
  // The API base is the one the agent reports, not the address it was reached at, and the host
  // flag is set. The empty picture is left out of the saved file.
  EXPECT_EQ(*account, (Account{"https://api.owner.example", "owner-token", "Owner", "o@example.com", "", true}));
  EXPECT_EQ(read_file(),
            "{\n  \"api\": \"https://api.owner.example\",\n  \"token\": \"owner-token\",\n  \"name\": \"Owner\",\n"
            "  \"email\": \"o@example.com\",\n  \"host\": true\n}");
  const auto sent = agent.server().requests().back();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.body, "");
  EXPECT_FALSE(sent.header("Authorization"));
}

TEST_F(HostSignIn, ReportsWhatWentWrongWithTheAgent) {
  lab::LocalAgent agent("a", "t", {});
  // An error status passes on the agent's own text without its trailing newline, so an empty body
  // gives an empty message. A 200 that has an empty token or is not JSON gets one fixed message
  // instead.
  const struct {
    Reply reply;
    std::string message;
  } cases[] = {
      {Reply::text(500, "the agent is not signed in\n"), "the agent is not signed in"},
      {Reply::text(503, ""), ""},
      {Reply::json(200, R"({"api":"a","token":"","user":{}})"), "the parlox agent gave no account"},
      {Reply::json(200, "not json"), "the parlox agent gave no account"},
  };
  for (const auto& c : cases) {
    agent.server().route("POST", "/v1/account", [&c](const RecordedRequest&) { return c.reply; });
    auto account = run(host_login(Context::background(), agent.address()));
    ASSERT_FALSE(account);
    EXPECT_EQ(account.error().message(), c.message);
  }
  EXPECT_FALSE(std::filesystem::exists(file()));

  // Nothing is expected to listen on port 1, so the connection fails and is reported as an absent
  // agent.
  auto nobody = run(host_login(Context::background(), "127.0.0.1:1"));
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().message(), "no parlox agent on this PC");

  // The space makes the address itself invalid, which must not be mistaken for an agent that is
  // not running.
  auto bad_address = run(host_login(Context::background(), "bad host:1"));
  ASSERT_FALSE(bad_address);
  EXPECT_NE(bad_address.error().message(), "no parlox agent on this PC");
}

}  // namespace
}  // namespace parlox::account
