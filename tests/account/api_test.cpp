#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>
#include <functional>

#include "account_fixture.hpp"
#include "base/http.hpp"
#include "lab/http_server.hpp"
#include "lab/service.hpp"
#include "support/test_ca.hpp"

namespace parlox::account {
namespace {

using namespace std::chrono_literals;
using lab::HttpServer;
using lab::RecordedRequest;
using lab::Reply;

struct Answer {
  std::string status;
  std::string token;
  static constexpr auto json_members() {
    return std::tuple{json::member("status", &Answer::status), json::member("token", &Answer::token)};
  }
};

class Api : public AccountTest {
 protected:
  HttpServer server;

  Result<> call_path(std::string method, std::string path, std::optional<boost::json::value> body = std::nullopt,
                     Decoder out = nullptr, std::string token = "tok") {
    return run(call(Context::background(), std::move(method), server.url(), std::move(path), std::move(token),
                    std::move(body), std::move(out)));
  }
};

TEST_F(Api, SendsTheConventionalHeadersAndDecodesTheAnswer) {
  server.route("POST", "/app/links/token", [](const RecordedRequest&) {
    return Reply::json(200, R"({"status":"ok","token":"new","extra":[1,2]})");
  });
  Answer answer;
  boost::json::object body{{"poll_token", "p"}};
  ASSERT_TRUE(call_path("POST", "/app/links/token", boost::json::value(body), into(answer)));
  EXPECT_EQ(answer.token, "new");

  const auto seen = server.requests().back();
  EXPECT_EQ(seen.header("Accept"), "application/json");
  EXPECT_EQ(seen.header("User-Agent"), user_agent());
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  EXPECT_EQ(seen.header("Authorization"), "Bearer tok");
  EXPECT_EQ(seen.body, R"({"poll_token":"p"})");
}

TEST_F(Api, NoBodyMeansNoContentTypeAndNoTokenMeansNoAuthorization) {
  server.route("GET", "/me", [](const RecordedRequest&) { return Reply::json(200, "{}"); });
  ASSERT_TRUE(call_path("GET", "/me", std::nullopt, nullptr, ""));
  const auto seen = server.requests().back();
  EXPECT_FALSE(seen.header("Content-Type"));
  EXPECT_FALSE(seen.header("Authorization"));
}

TEST_F(Api, TrailingSlashesOfTheBaseAreDropped) {
  server.route("GET", "/me", [](const RecordedRequest&) { return Reply::json(200, "{}"); });
  auto r = run(call(Context::background(), "GET", server.url() + "//", "/me", "", std::nullopt, nullptr));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(server.requests().back().target, "/me");

  server.route("GET", "/hosts", [](const RecordedRequest&) { return Reply::json(200, "{}"); });
  ASSERT_TRUE(call_path("GET", "/hosts?limit=100"));
  EXPECT_EQ(server.requests().back().target, "/hosts?limit=100");
}

TEST_F(Api, EmptySuccessLeavesTheRecordAndBadJsonIsAnUnexpectedAnswer) {
  server.route("DELETE", "/app/token", [](const RecordedRequest&) { return Reply::empty(204); });
  server.route("GET", "/empty", [](const RecordedRequest&) { return Reply::json(200, ""); });
  server.route("GET", "/me", [](const RecordedRequest&) { return Reply::text(200, "<html>hello</html>"); });

  Answer answer{"before", "kept"};
  ASSERT_TRUE(call_path("DELETE", "/app/token", std::nullopt, into(answer)));
  ASSERT_TRUE(call_path("GET", "/empty", std::nullopt, into(answer)));
  EXPECT_EQ(answer.token, "kept");

  auto bad = call_path("GET", "/me", std::nullopt, into(answer));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("unexpected answer from /me: json: ", 0), 0u) << bad.error().message();
}

TEST_F(Api, ProblemAnswersBecomeProblemErrors) {
  const struct {
    int status;
    std::string body;
    std::string message;
  } cases[] = {
      {404, R"({"title":"Not Found"})", "not found"},
      {400, R"({"title":"Bad Request","detail":"Host ID Is Missing"})", "Host ID Is Missing"},
      {500, "", "500 internal server error"},
      {502, "<html>proxy</html>", "502 bad gateway"},
      {409, R"({"status":200,"title":"Conflict"})", "conflict"},
      {403, R"({"status":"oops"})", "403 forbidden"},
      {403, R"({"title":"ÄRGER Forbidden"})", "ärger forbidden"},
      {422, R"({"title":"ΟΔΟΣ Ошибка ŁÓDŹ"})", "οδος ошибка łódź"},
  };
  for (const auto& c : cases) {
    server.route("GET", "/p", [c](const RecordedRequest&) { return Reply::json(c.status, c.body); });
    auto r = call_path("GET", "/p");
    ASSERT_FALSE(r) << c.status;
    const auto* problem = as<ProblemError>(r.error());
    ASSERT_NE(problem, nullptr);
    EXPECT_EQ(problem->status, c.status);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST_F(Api, UnauthorizedThroughTheAccountForgetsIt) {
  server.route("GET", "/me", [](const RecordedRequest&) { return Reply::json(401, R"({"title":"Unauthorized"})"); });
  write_file(R"({"api":"x","token":"t","name":"n"})");

  auto direct = call_path("GET", "/me");
  ASSERT_FALSE(direct);
  ASSERT_NE(as<ProblemError>(direct.error()), nullptr);
  EXPECT_EQ(as<ProblemError>(direct.error())->status, 401);
  EXPECT_TRUE(std::filesystem::exists(file())) << "a direct call never deletes the account";

  const Account account{server.url(), "t", "n", "", "", false};
  auto through = run(account.call(Context::background(), "GET", "/me"));
  ASSERT_FALSE(through);
  EXPECT_TRUE(is(through.error(), ErrNotSignedIn));
  EXPECT_EQ(through.error().message(), "not signed in: run parlox login");
  EXPECT_FALSE(std::filesystem::exists(file()));

  server.route("GET", "/gone", [](const RecordedRequest&) { return Reply::json(410, R"({"title":"Gone"})"); });
  write_file(R"({"api":"x","token":"t","name":"n"})");
  auto gone = run(account.call(Context::background(), "GET", "/gone"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(as<ProblemError>(gone.error())->status, 410);
  EXPECT_TRUE(std::filesystem::exists(file())) << "only 401 forgets the account";
}

TEST_F(Api, AnswerIsCutAtFourMebibytesBeforeDecoding) {
  // A JSON document that is complete only past the limit: cut, it no longer parses.
  const std::string padding(kBodyLimit, ' ');
  server.route("GET", "/big", [padding](const RecordedRequest&) {
    return Reply::json(200, R"({"token":"t")" + padding + "}");
  });
  Answer answer;
  auto r = call_path("GET", "/big", std::nullopt, into(answer));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("unexpected answer from /big: ", 0), 0u);

  // Exactly at the limit it is read whole.
  const std::string fits = R"({"token":"t")" + std::string(kBodyLimit - 13, ' ') + "}";
  ASSERT_EQ(fits.size(), kBodyLimit);
  server.route("GET", "/fits", [fits](const RecordedRequest&) { return Reply::json(200, fits); });
  ASSERT_TRUE(call_path("GET", "/fits", std::nullopt, into(answer)));
  EXPECT_EQ(answer.token, "t");
}

TEST_F(Api, NothingIsSentForABadBodyOrUrl) {
  auto bad_body = call_path("POST", "/x", boost::json::value(std::nan("")));
  ASSERT_FALSE(bad_body);
  auto bad_url = run(call(Context::background(), "GET", "http://exa mple/", "/me", "t", std::nullopt, nullptr));
  ASSERT_FALSE(bad_url);
  EXPECT_EQ(bad_url.error().message().rfind("parse ", 0), 0u);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Api, TransportFailuresAndCancellationComeBackAsTheyAre) {
  server.route("GET", "/slow", [](const RecordedRequest&) {
    Reply r;
    r.hang = true;
    return r;
  });
  const Context ctx = Context::with_timeout(Context::background(), 50ms);
  auto slow = run(call(ctx, "GET", server.url(), "/slow", "t", std::nullopt, nullptr));
  ASSERT_FALSE(slow);
  EXPECT_TRUE(is(slow.error(), ErrDeadlineExceeded));

  auto refused = run(call(Context::background(), "GET", "http://127.0.0.1:1", "/me", "t", std::nullopt, nullptr));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("connection refused"), std::string::npos);
}

TEST_F(Api, HttpsNeedsATrustedCertificate) {
  testing::TestCa ca;
  HttpServer secure(lab::TlsFiles{ca.certificate(), ca.private_key()});
  secure.route("GET", "/me", [](const RecordedRequest&) { return Reply::json(200, "{}"); });
  const std::string base = "https://localhost:" + std::to_string(secure.port());

  {
    testing::ScopedEnv roots("SSL_CERT_FILE", "/nonexistent");
    auto refused = run(call(Context::background(), "GET", base, "/me", "t", std::nullopt, nullptr));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("certificate verify failed"), std::string::npos);
  }
  testing::ScopedEnv roots("SSL_CERT_FILE", ca.ca_file());
  auto trusted = run(call(Context::background(), "GET", base, "/me", "t", std::nullopt, nullptr));
  EXPECT_TRUE(trusted) << trusted.error().message();
}

class SignedIn : public AccountTest {
 protected:
  HttpServer server;
  lab::Service service{server, "tok", {"Ann", "ann@example.com", "https://img/ann.png"}};
  Account account{server.url(), "tok", "Ann", "ann@example.com", "https://img/ann.png", false};
};

TEST_F(SignedIn, RefreshWritesOnlyWhenTheProfileChanged) {
  // The stored form differs from what save() would write, so any rewrite shows.
  const std::string stored = R"({"api":")" + server.url() +
                             R"(","token":"tok","name":"Ann","email":"ann@example.com","avatar":"https://img/ann.png"})";
  write_file(stored);

  auto same = run(account.refresh(Context::background()));
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(*same, account);
  EXPECT_EQ(read_file(), stored);

  service.set_profile({"Ann", "ann@new.example", "https://img/ann.png"});
  auto changed = run(account.refresh(Context::background()));
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->email, "ann@new.example");
  EXPECT_EQ(load()->email, "ann@new.example");

  service.set_profile({"Ann", "", "https://img/ann.png"});
  auto cleared = run(changed->refresh(Context::background()));
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->email, "");
  EXPECT_EQ(read_file().find("email"), std::string::npos);
}

TEST_F(SignedIn, RefreshAfterRevocationForgetsTheAccount) {
  ASSERT_TRUE(save(account));
  service.revoke();
  auto refreshed = run(account.refresh(Context::background()));
  ASSERT_FALSE(refreshed);
  EXPECT_TRUE(is(refreshed.error(), ErrNotSignedIn));
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(SignedIn, LogoutRevokesAndDeletes) {
  ASSERT_TRUE(save(account));
  ASSERT_TRUE(run(logout(Context::background())));
  EXPECT_TRUE(service.revoked());
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_EQ(server.requests().back().method, "DELETE");
  EXPECT_EQ(server.requests().back().target, "/app/token");

  auto again = run(logout(Context::background()));
  ASSERT_FALSE(again);
  EXPECT_TRUE(is(again.error(), ErrNotSignedIn));
  EXPECT_EQ(server.requests().size(), 1u) << "without an account nothing is sent";
}

TEST_F(SignedIn, LogoutSignsOutLocallyWhenTheApiIsUnreachableOrRefuses) {
  account.api = "http://127.0.0.1:1";
  ASSERT_TRUE(save(account));
  ASSERT_TRUE(run(logout(Context::background())));
  EXPECT_FALSE(std::filesystem::exists(file()));

  // A 401 to the revocation has already removed the file: still a clean sign-out.
  account.api = server.url();
  account.token = "stale";
  ASSERT_TRUE(save(account));
  ASSERT_TRUE(run(logout(Context::background())));
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(SignedIn, ATokenWithALineBreakNeverBecomesAHeaderOfItsOwn) {
  // The token comes from the network and from the file; a line break in it would smuggle
  // headers into every request made with it.
  account.token = "T\r\nX-Injected: yes";
  ASSERT_TRUE(save(account));
  const std::vector<std::pair<std::string, std::function<Result<>()>>> requests = {
      {"/me", [&]() -> Result<> {
         auto r = run(account.refresh(Context::background()));
         return r ? Result<>{} : fail_with(r.error());
       }},
      {"/hosts", [&]() -> Result<> {
         auto r = run(account.hosts(Context::background()));
         return r ? Result<>{} : fail_with(r.error());
       }},
      {"/me/live", [&] { return run(account.watch_pairings(Context::background(), nullptr, nullptr, nullptr)); }},
  };
  for (const auto& [path, request] : requests) {
    SCOPED_TRACE(path);
    auto result = request();
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message().find(R"(invalid value for header "Authorization")"), std::string::npos)
        << result.error().message();
    EXPECT_EQ(result.error().message().find("Injected"), std::string::npos) << "the error leaks the token";
  }
  for (const auto& seen : server.requests()) EXPECT_FALSE(seen.header("X-Injected")) << seen.target;
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(std::filesystem::exists(file())) << "a token that was never sent is not a revoked one";
}

TEST_F(SignedIn, TheLabServiceAnswersAMalformedBodyWithAProblem) {
  const struct {
    std::string path;
    std::string body;
    std::string detail;
  } cases[] = {
      {"/app/links", "not json", "the body is not a JSON object"},
      {"/app/links", "{}", R"(the body lacks the string \"device_name\")"},
      {"/app/links/token", "[1]", "the body is not a JSON object"},
      {"/app/links/token", R"({"poll_token":5})", R"(the body lacks the string \"poll_token\")"},
      {"/hosts/h1/pairings/confirm", "{", "the body is not a JSON object"},
      {"/hosts/h1/pairings/confirm", R"({"pair_secret":"s"})", R"(the body lacks the string \"pin\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    http::Request request;
    request.method = "POST";
    request.url = server.url() + c.path;
    request.headers = {{"Authorization", "Bearer tok"}, {"Content-Type", "application/json"}};
    request.body = c.body;
    auto answer = run_to_completion([](http::Request r) -> boost::asio::awaitable<Result<http::Response>> {
      const auto executor = co_await boost::asio::this_coro::executor;
      http::Client client(executor);
      co_return co_await client.send(Context::background(), std::move(r));
    }(std::move(request)));
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->status, 400);
    EXPECT_EQ(answer->body, R"({"status":400,"title":"Bad Request","detail":")" + c.detail + R"("})");
  }
}

}  // namespace
}  // namespace parlox::account
