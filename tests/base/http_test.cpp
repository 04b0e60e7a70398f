#include "base/http.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/asio_context.hpp"
#include "base/websocket.hpp"
#include "lab/http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace parlox::http {
namespace {

using namespace std::chrono_literals;
using lab::HttpServer;
using lab::RecordedRequest;
using lab::Reply;

// Sends `request` with a fresh client, on a loop of its own.
Result<Response> fetch(Request request, Options options = {}, Context ctx = Context::background()) {
  return run_to_completion([](Request r, Options o, Context c) -> asio::awaitable<Result<Response>> {
    const auto executor = co_await asio::this_coro::executor;
    Client client(executor, o);
    co_return co_await client.send(c, std::move(r));
  }(std::move(request), std::move(options), std::move(ctx)));
}

Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

TEST(HttpClient, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  HttpServer server;
  server.route("POST", "/things", [](const RecordedRequest&) {
    Reply r = Reply::json(201, R"({"ok":true})");
    r.headers.push_back({"X-Trace", "abc"});
    return r;
  });
  Request request;
  request.method = "POST";
  request.url = server.url() + "/things?limit=100";
  request.headers = {{"User-Agent", "parlox-client/test"}, {"Content-Type", "application/json"}};
  request.body = R"({"a":1})";

  auto response = fetch(request);
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->status_line(), "201 Created");
  EXPECT_EQ(response->header("x-trace"), "abc");
  EXPECT_EQ(response->body, R"({"ok":true})");

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/things?limit=100");
  EXPECT_EQ(seen[0].header("User-Agent"), "parlox-client/test");
  EXPECT_EQ(seen[0].header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(seen[0].body, R"({"a":1})");
}

TEST(HttpClient, CutsTheBodyAtTheLimit) {
  HttpServer server;
  server.route("GET", "/big", [](const RecordedRequest&) { return Reply::text(200, std::string(300'000, 'x')); });
  Options options;
  options.body_limit = 100'000;
  auto response = fetch(get(server.url() + "/big"), options);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body.size(), 100'000u);
  EXPECT_TRUE(response->truncated);

  options.body_limit = 300'000;
  response = fetch(get(server.url() + "/big"), options);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body.size(), 300'000u);
  EXPECT_FALSE(response->truncated);
}

TEST(HttpClient, TimeLimitAndContextEndARequestWithTheContextsError) {
  HttpServer server;
  server.route("GET", "/hang", [](const RecordedRequest&) {
    Reply r;
    r.hang = true;
    return r;
  });
  const std::string url = server.url() + "/hang";

  Options limited;
  limited.timeout = 50ms;
  auto timed_out = fetch(get(url), limited);
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(is(timed_out.error(), ErrDeadlineExceeded));
  EXPECT_EQ(timed_out.error().message(), "Get \"" + url + "\": context deadline exceeded");

  const Context cancelled = Context::with_cancel(Context::background());
  std::thread canceller([cancelled] {
    std::this_thread::sleep_for(30ms);
    cancelled.cancel();
  });
  auto stopped = fetch(get(url), {}, cancelled);
  canceller.join();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(is(stopped.error(), ErrCanceled));
}

TEST(HttpClient, TransportAndUrlErrorsAreClear) {
  auto refused = fetch(get("http://127.0.0.1:1/x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Get \"http://127.0.0.1:1/x\": dial tcp 127.0.0.1:1: connection refused");

  EXPECT_EQ(fetch(get("ftp://example.com/")).error().message(), "unsupported protocol scheme \"ftp\"");
  EXPECT_EQ(fetch(get("http://exa mple.com/")).error().message().rfind("parse \"http://exa mple.com/\": ", 0), 0u);
  EXPECT_FALSE(check_url("/relative/only"));
  EXPECT_TRUE(check_url("http://[::1]:80/x"));
}

TEST(HttpClient, FollowsRedirectsLikeAStandardClient) {
  HttpServer server, other;
  auto redirect = [](int status, std::string location) {
    return [status, location](const RecordedRequest&) {
      Reply r = Reply::empty(status);
      r.headers.push_back({"Location", location});
      return r;
    };
  };
  server.route("POST", "/see-other", redirect(303, "/landing"));
  server.route("POST", "/temporary", redirect(307, "/landing"));
  server.route("GET", "/away", redirect(302, other.url() + "/landing"));
  server.route("GET", "/loop", redirect(302, "/loop"));
  server.route("GET", "/landing", [](const RecordedRequest&) { return Reply::text(200, "landed"); });
  server.route("POST", "/landing", [](const RecordedRequest& r) { return Reply::text(200, "posted " + r.body); });
  other.route("GET", "/landing", [](const RecordedRequest&) { return Reply::text(200, "elsewhere"); });

  Request post;
  post.method = "POST";
  post.body = "payload";
  post.headers = {{"Content-Type", "text/plain"}, {"Authorization", "Bearer secret"}};

  post.url = server.url() + "/see-other";
  auto see_other = fetch(post);
  ASSERT_TRUE(see_other);
  EXPECT_EQ(see_other->body, "landed");
  auto seen = server.requests();
  EXPECT_EQ(seen.back().method, "GET");
  EXPECT_EQ(seen.back().body, "");
  EXPECT_FALSE(seen.back().header("Content-Type"));
  EXPECT_EQ(seen.back().header("Authorization"), "Bearer secret") << "same host keeps credentials";

  post.url = server.url() + "/temporary";
  auto temporary = fetch(post);
  ASSERT_TRUE(temporary);
  EXPECT_EQ(temporary->body, "posted payload");

  Request away = get(server.url() + "/away");
  away.headers = {{"Authorization", "Bearer secret"}};
  other.route("GET", "/landing", [](const RecordedRequest&) { return Reply::text(200, "elsewhere"); });
  auto moved = fetch(away);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->body, "elsewhere");

  auto looping = fetch(get(server.url() + "/loop"));
  ASSERT_FALSE(looping);
  EXPECT_EQ(looping.error().message(), "Get \"" + server.url() + "/loop\": stopped after 10 redirects");

  Options no_follow;
  no_follow.follow_redirects = false;
  auto raw = fetch(get(server.url() + "/away"), no_follow);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->status, 302);
}

// What a request carries stays with its origin (scheme, host and port): the bearer token is
// dropped on the way to another one, and a body is never resent there.
TEST(HttpClient, CredentialsAndBodiesStayWithTheirOrigin) {
  HttpServer server, other;
  const std::string other_port = other.url();
  const std::string other_name = "http://localhost:" + std::to_string(other.port());
  const struct {
    const char* name;
    std::string method;
    int status;
    std::string location;
    bool authorized;  // the landing request still carries the token
    std::string error;  // else the redirect is refused with this
  } cases[] = {
      {"same origin", "GET", 302, server.url() + "/landing", true, ""},
      {"another port of the host", "GET", 302, other_port + "/landing", false, ""},
      {"another host name", "GET", 302, other_name + "/landing", false, ""},
      {"a body turned into a GET elsewhere", "POST", 303, other_port + "/landing", false, ""},
      {"a body repeated to another port", "POST", 307, other_port + "/landing", false,
       "refusing to send the request body to another origin \"" + other_port + "\""},
      {"a body repeated to another host", "POST", 308, other_name + "/landing", false,
       "refusing to send the request body to another origin \"" + other_name + "\""},
  };
  server.route("GET", "/landing", [](const RecordedRequest&) { return Reply::text(200, "landed"); });
  other.route("GET", "/landing", [](const RecordedRequest&) { return Reply::text(200, "landed"); });
  other.route("POST", "/landing", [](const RecordedRequest&) { return Reply::text(200, "landed"); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.route(c.method, "/away", [status = c.status, location = c.location](const RecordedRequest&) {
      Reply r = Reply::empty(status);
      r.headers.push_back({"Location", location});
      return r;
    });
    const size_t landed_before = server.requests().size() + other.requests().size();
    Request away = get(server.url() + "/away");
    away.method = c.method;
    if (c.method == "POST") away.body = "tunnel token";
    away.headers = {{"Authorization", "Bearer secret"}, {"Accept", "application/json"}};
    auto moved = fetch(away);
    if (!c.error.empty()) {
      ASSERT_FALSE(moved);
      EXPECT_EQ(moved.error().message(), "Post \"" + server.url() + "/away\": " + c.error);
      EXPECT_EQ(server.requests().size() + other.requests().size(), landed_before + 1) << "only the first request";
      continue;
    }
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_EQ(moved->body, "landed");
    const auto landed = c.location.starts_with(server.url()) ? server.requests().back() : other.requests().back();
    EXPECT_EQ(landed.header("Authorization").has_value(), c.authorized);
    EXPECT_EQ(landed.header("Accept"), "application/json");
    EXPECT_EQ(landed.body, "");
  }
}

TEST(HttpClient, ReusesAKeptAliveConnection) {
  HttpServer server;
  server.route("GET", "/ping", [](const RecordedRequest&) { return Reply::text(200, "pong"); });
  auto count = run_to_completion([](std::string url) -> asio::awaitable<size_t> {
    const auto executor = co_await asio::this_coro::executor;
    Client client(executor);
    for (int i = 0; i < 5; ++i) {
      auto r = co_await client.send(Context::background(), get(url));
      if (!r || r->body != "pong") co_return 0;
    }
    co_return client.connections_opened();
  }(server.url() + "/ping"));
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(server.connections_accepted(), 1u);
}

TEST(HttpClient, ReconnectsWhenTheServerClosedTheKeptConnection) {
  HttpServer server;
  server.route("GET", "/once", [](const RecordedRequest&) {
    Reply r = Reply::text(200, "bye");
    r.close = true;
    return r;
  });
  auto ok = run_to_completion([](std::string url) -> asio::awaitable<bool> {
    const auto executor = co_await asio::this_coro::executor;
    Client client(executor);
    auto first = co_await client.send(Context::background(), get(url));
    auto second = co_await client.send(Context::background(), get(url));
    co_return first && second && second->body == "bye";
  }(server.url() + "/once"));
  EXPECT_TRUE(ok);
}

// Dials a WebSocket with `headers`, on a loop of its own.
Result<std::unique_ptr<ws::Connection>> dial_ws(std::string url, std::vector<Header> headers,
                                                Context ctx = Context::background()) {
  ws::DialOptions options;
  options.headers = std::move(headers);
  return run_to_completion(ws::Connection::dial(std::move(ctx), std::move(url), std::move(options)));
}

TEST(HttpClient, AHeaderThatWouldSplitTheRequestFailsItBeforeAnythingIsSent) {
  HttpServer server;
  server.route("GET", "/me", [](const RecordedRequest&) { return Reply::json(200, "{}"); });
  server.websocket("/live", [](const RecordedRequest&) { return Reply::empty(101); });
  struct Case {
    Header header;
    std::string error;  // after "Get \"<url>\": " or "websocket: "
  };
  const std::vector<Case> cases = {
      {{"Authorization", "Bearer T\r\nX-Injected: yes"}, R"(invalid value for header "Authorization": it holds CR, LF or NUL)"},
      {{"Authorization", "Bearer T\nX-Injected: yes"}, R"(invalid value for header "Authorization": it holds CR, LF or NUL)"},
      {{"User-Agent", "agent\rX-Injected: yes"}, R"(invalid value for header "User-Agent": it holds CR, LF or NUL)"},
      {{"X-Trace", std::string("a\0b", 3)}, R"(invalid value for header "X-Trace": it holds CR, LF or NUL)"},
      {{"X-Injected: yes\r\nX-Trace", "v"}, R"(invalid header name "X-Injected: yes\r\nX-Trace")"},
      {{"X Trace", "v"}, R"(invalid header name "X Trace")"},
      {{"", "v"}, R"(invalid header name "")"},
  };
  const std::string url = server.url() + "/me";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Request request = get(url);
    request.headers = {{"Accept", "application/json"}, c.header};
    auto sent = fetch(request);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), "Get " + quote(url) + ": " + c.error);

    auto dialled = dial_ws("ws://127.0.0.1:" + std::to_string(server.port()) + "/live", {c.header});
    ASSERT_FALSE(dialled);
    EXPECT_EQ(dialled.error().message(), "websocket: " + c.error);
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(server.connections_accepted(), 0u);

  // Values that only look unusual still go out as they are.
  Request fine = get(url);
  fine.headers = {{"X-Trace", "a\tb \xc3\xa4 :;"}};
  ASSERT_TRUE(fetch(fine));
  EXPECT_EQ(server.requests().back().header("X-Trace"), "a\tb \xc3\xa4 :;");
}

TEST(HttpClient, AnEndedContextFailsARequestBeforeItIsSent) {
  HttpServer server;
  server.route("GET", "/ping", [](const RecordedRequest&) { return Reply::text(200, "pong"); });
  server.websocket("/live", [](const RecordedRequest&) { return Reply::empty(101); });
  const Context cancelled = Context::with_cancel(Context::background());
  cancelled.cancel();
  const Context expired = Context::with_deadline(Context::background(), Context::Clock::now() - 1s);

  // The first request leaves a kept connection behind: the ended ones must not use it.
  auto errors = run_to_completion([](std::string url, Context c, Context e) -> asio::awaitable<std::vector<Error>> {
    const auto executor = co_await asio::this_coro::executor;
    Client client(executor);
    std::vector<Error> out;
    auto first = co_await client.send(Context::background(), get(url));
    if (!first) out.push_back(first.error());
    for (const Context& ended : {c, e}) {
      auto r = co_await client.send(ended, get(url));
      out.push_back(r ? Error("sent") : r.error());
    }
    co_return out;
  }(server.url() + "/ping", cancelled, expired));
  ASSERT_EQ(errors.size(), 2u) << errors[0].message();
  EXPECT_TRUE(is(errors[0], ErrCanceled)) << errors[0].message();
  EXPECT_TRUE(is(errors[1], ErrDeadlineExceeded)) << errors[1].message();
  EXPECT_EQ(server.requests().size(), 1u);

  auto fresh = fetch(get(server.url() + "/ping"), {}, expired);
  ASSERT_FALSE(fresh);
  EXPECT_TRUE(is(fresh.error(), ErrDeadlineExceeded));
  auto dialled = dial_ws("ws://127.0.0.1:" + std::to_string(server.port()) + "/live", {}, cancelled);
  ASSERT_FALSE(dialled);
  EXPECT_TRUE(is(dialled.error(), ErrCanceled));
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.connections_accepted(), 1u);
}

// Without settings of its own a client reads the system's: here the environment's. Loopback
// servers are reached directly all the same, so a proxy in a developer's environment never
// stands in front of the tests' own servers.
TEST(HttpClient, ReadsTheSystemsProxySettingsAndKeepsLoopbackDirect) {
  HttpServer server;
  server.route("GET", "/ping", [](const RecordedRequest&) { return Reply::text(200, "pong"); });
  server.websocket("/live", [](const RecordedRequest&) { return Reply::empty(101); });
  testing::ScopedEnv secure("https_proxy", "socks5://alice:s3cret@proxy.invalid:1080");
  testing::ScopedEnv plain("http_proxy", "http://127.0.0.1:1");  // nothing listens there
  testing::ScopedEnv exempt("no_proxy", ""), exempt_upper("NO_PROXY", "");  // the machine's own are not ours

  const std::string unsupported = R"(https_proxy: proxy scheme "socks5" is not supported (only http:// proxies are))";
  auto request = fetch(get("https://api.example.invalid/me"));
  ASSERT_FALSE(request);
  EXPECT_EQ(request.error().message(), "Get \"https://api.example.invalid/me\": " + unsupported);
  auto channel = dial_ws("wss://api.example.invalid/me/live", {});
  ASSERT_FALSE(channel);
  EXPECT_EQ(channel.error().message(), unsupported);

  auto direct = fetch(get(server.url() + "/ping"));
  ASSERT_TRUE(direct) << direct.error().message();
  EXPECT_EQ(direct->body, "pong");
  asio::io_context loop;  // outlives the connection
  auto live = run_to_completion(
      loop, ws::Connection::dial(Context::background(), "ws://localhost:" + std::to_string(server.port()) + "/live", {}));
  ASSERT_TRUE(live) << live.error().message();
  EXPECT_TRUE(server.wait_for_peer(5s));
}

class HttpsClient : public ::testing::Test {
 protected:
  testing::TestCa ca;
  HttpServer server{lab::TlsFiles{ca.certificate(), ca.private_key()}};
  void SetUp() override {
    server.route("GET", "/secure", [](const RecordedRequest&) { return Reply::text(200, "secret"); });
  }
  std::string localhost_url() const { return "https://localhost:" + std::to_string(server.port()) + "/secure"; }
};

TEST_F(HttpsClient, TrustsOnlyAKnownAuthority) {
  auto untrusted = fetch(get(localhost_url()));
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().message().find("certificate verify failed"), std::string::npos)
      << untrusted.error().message();

  Options trusting;
  trusting.ca_file = ca.ca_file();
  auto trusted = fetch(get(localhost_url()), trusting);
  ASSERT_TRUE(trusted) << trusted.error().message();
  EXPECT_EQ(trusted->body, "secret");
}

TEST_F(HttpsClient, NeverFollowsARedirectToPlainHttp) {
  HttpServer plain;
  plain.route("GET", "/landing", [](const RecordedRequest&) { return Reply::text(200, "in the clear"); });
  server.route("GET", "/down", [to = plain.url() + "/landing"](const RecordedRequest&) {
    Reply r = Reply::empty(302);
    r.headers.push_back({"Location", to});
    return r;
  });
  Options trusting;
  trusting.ca_file = ca.ca_file();
  const std::string url = "https://localhost:" + std::to_string(server.port()) + "/down";
  auto moved = fetch(get(url), trusting);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(), "Get \"" + url + "\": refusing a redirect from https to http");
  EXPECT_TRUE(plain.requests().empty());
}

TEST_F(HttpsClient, RefusesACertificateForAnotherName) {
  Options trusting;
  trusting.ca_file = ca.ca_file();
  // The certificate names "localhost" only; the same server by its IP address must fail.
  auto mismatch = fetch(get(server.url() + "/secure"), trusting);
  ASSERT_FALSE(mismatch);
  EXPECT_NE(mismatch.error().message().find("certificate verify failed"), std::string::npos)
      << mismatch.error().message();
}

}  // namespace
}  // namespace parlox::http
