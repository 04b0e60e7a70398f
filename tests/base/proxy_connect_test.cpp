// The HTTP and WebSocket clients through a real web proxy (tinyproxy on loopback): https
// and wss through CONNECT, http as forwarded requests, with and without the proxy's
// credentials, and the errors of a proxy that refuses, is no proxy, or is not there.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <regex>

#include "base/asio_context.hpp"
#include "base/dial.hpp"
#include "base/http.hpp"
#include "base/websocket.hpp"
#include "lab/http_server.hpp"
#include "support/process.hpp"
#include "support/test_ca.hpp"
#include "tinyproxy.hpp"

namespace parlox::http {
namespace {

using namespace std::chrono_literals;
using lab::HttpServer;
using lab::RecordedRequest;
using lab::Reply;
using testing::Tinyproxy;
using testing::TinyproxyOptions;

constexpr const char* kUser = "alice";
constexpr const char* kPassword = "s3cr-et_";

// Every server of these tests is on loopback: the proxy is put in front of them anyway.
net::ProxyConfig through(const std::string& proxy_url) {
  net::ProxyConfig config;
  config.http = {proxy_url, "the test's proxy"};
  config.https = {proxy_url, "the test's proxy"};
  config.proxy_loopback_for_tests = true;
  return config;
}

class ThroughProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::have_tinyproxy()) GTEST_SKIP() << "tinyproxy is not installed (scripts/setup.sh installs it)";
    for (HttpServer* server : {&secure, &plain}) {
      server->route("GET", "/page", [](const RecordedRequest& r) { return Reply::text(200, "page for " + r.target); });
    }
  }

  Result<Response> fetch(const std::string& url, const std::string& proxy_url, std::chrono::milliseconds limit = 20s) {
    Options options;
    options.ca_file = ca.ca_file();
    options.timeout = limit;
    options.proxy = through(proxy_url);
    Request request;
    request.url = url;
    return run_to_completion(send_once(Context::background(), std::move(request), std::move(options)));
  }

  // What a fetch of `url` came to: the page, "status ..." for another answer, or the error
  // after its "Get <url>: ".
  static std::string outcome(const std::string& url, const Result<Response>& page) {
    if (page) return page->status == 200 ? page->body : "status " + page->status_line();
    const std::string prefix = "Get " + quote(url) + ": ";
    const std::string message = page.error().message();
    return message.starts_with(prefix) ? message.substr(prefix.size()) : message;
  }

  std::string secure_url() const { return "https://localhost:" + std::to_string(secure.port()) + "/page?q=1"; }
  std::string plain_url() const { return plain.url() + "/page?q=1"; }

  testing::TestCa ca;
  HttpServer secure{lab::TlsFiles{ca.certificate(), ca.private_key()}};
  HttpServer plain;
};

TEST_F(ThroughProxy, HttpsByConnectAndHttpForwarded) {
  Tinyproxy proxy;
  ASSERT_TRUE(proxy.ready()) << proxy.log();

  auto secure_page = fetch(secure_url(), proxy.url());
  ASSERT_TRUE(secure_page) << secure_page.error().message();
  EXPECT_EQ(secure_page->body, "page for /page?q=1");
  EXPECT_NE(proxy.log().find("CONNECT localhost:" + std::to_string(secure.port()) + " HTTP/1.1"), std::string::npos)
      << proxy.log();

  auto plain_page = fetch(plain_url(), proxy.url());
  ASSERT_TRUE(plain_page) << plain_page.error().message();
  EXPECT_EQ(plain_page->body, "page for /page?q=1") << "the proxy passes the request on in origin form";
  EXPECT_NE(proxy.log().find("GET " + plain_url() + " HTTP/1.1"), std::string::npos) << proxy.log();
}

TEST_F(ThroughProxy, CredentialsGoToTheProxyAloneAndNeverIntoMessages) {
  Tinyproxy proxy(TinyproxyOptions{kUser, kPassword, {}});
  ASSERT_TRUE(proxy.ready()) << proxy.log();
  const struct {
    const char* name;
    std::string credentials;
    std::string secure, plain;  // what the fetch came to
  } cases[] = {
      {"none", "", "proxy " + proxy.name() + " refused CONNECT: 407 Proxy Authentication Required",
       "proxy " + proxy.name() + " refused the request: 407 Proxy Authentication Required"},
      // tinyproxy answers wrong credentials with 401, which only CONNECT tells from the server's own.
      {"a wrong password", "alice:wr0ng", "proxy " + proxy.name() + " refused CONNECT: 401 Unauthorized",
       "status 401 Unauthorized"},
      {"the right ones, percent-encoded", "alice:s3cr%2Det_", "page for /page?q=1", "page for /page?q=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [url, want] : {std::pair{secure_url(), c.secure}, std::pair{plain_url(), c.plain}}) {
      const std::string got = outcome(url, fetch(url, proxy.url(c.credentials)));
      EXPECT_EQ(got, want);
      EXPECT_EQ(got.find("wr0ng"), std::string::npos);
      EXPECT_EQ(got.find("s3cr"), std::string::npos);
    }
  }
  for (const HttpServer* server : {&secure, &plain}) {
    ASSERT_FALSE(server->requests().empty());
    for (const auto& seen : server->requests()) {
      EXPECT_FALSE(seen.header("Proxy-Authorization")) << "the proxy's credentials reached the server";
    }
  }
}

// A listening socket that is never accepted from: connections complete and then hear nothing.
class SilentListener {
 public:
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  uint16_t port_ = 0;
};

TEST_F(ThroughProxy, AProxyThatRefusesIsNotThereOrIsNoProxyIsNamed) {
  Tinyproxy strict(TinyproxyOptions{{}, {}, {443}});
  ASSERT_TRUE(strict.ready()) << strict.log();
  const uint16_t closed_port = Tinyproxy::free_tcp_port();
  const std::string closed = "127.0.0.1:" + std::to_string(closed_port);
  HttpServer web_server;  // answers CONNECT as any request: 404, or 200 with a page
  web_server.route("CONNECT", "localhost:" + std::to_string(secure.port()),
                   [](const RecordedRequest&) { return Reply::text(200, "<html>welcome</html>"); });
  const std::string web = "127.0.0.1:" + std::to_string(web_server.port());
  SilentListener silent;

  const struct {
    const char* name;
    std::string proxy_url;
    std::string url;
    std::string error;  // after "Get <url>: "
  } cases[] = {
      {"CONNECT to a port it does not allow", strict.url(), secure_url(),
       "proxy " + strict.name() + " refused CONNECT: 403 Access violation"},
      {"nothing listening", "http://alice:s3cret@" + closed, secure_url(),
       "proxy " + closed + " cannot be reached: dial tcp " + closed + ": connection refused"},
      {"nothing listening, plain http", "http://" + closed, plain_url(),
       "proxy " + closed + " cannot be reached: dial tcp " + closed + ": connection refused"},
      {"a web server that knows no such page", "http://alice:s3cret@" + web,
       "https://localhost:1/", "proxy " + web + " refused CONNECT: 404 Not Found"},
      {"a web server that answers with a page", "http://" + web, secure_url(),
       "proxy " + web + " sent more than its answer to CONNECT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = fetch(c.url, c.proxy_url);
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().message(), "Get " + quote(c.url) + ": " + c.error);
    EXPECT_EQ(page.error().message().find("s3cret"), std::string::npos);
    EXPECT_EQ(is(page.error(), net::ErrNoConnection), c.error.find("cannot be reached") != std::string::npos);
  }
  EXPECT_TRUE(secure.requests().empty());
  EXPECT_TRUE(plain.requests().empty());

  // A proxy that takes the connection and never answers is bounded by the request's limit.
  auto hung = fetch(secure_url(), silent.url(), 100ms);
  ASSERT_FALSE(hung);
  EXPECT_TRUE(is(hung.error(), ErrDeadlineExceeded)) << hung.error().message();
}

TEST_F(ThroughProxy, WebSocketsGoByConnect) {
  Tinyproxy proxy(TinyproxyOptions{kUser, kPassword, {}});
  ASSERT_TRUE(proxy.ready()) << proxy.log();

  asio::io_context loop;  // the connections' sockets live on it from dial to read
  // ws:// to the lab's server.
  plain.websocket("/live", [](const RecordedRequest&) { return Reply::empty(101); });
  ws::DialOptions options;
  options.headers = {{"Authorization", "Bearer tok"}};
  options.proxy = through(proxy.url(std::string(kUser) + ":" + kPassword));
  const std::string ws_url = "ws://127.0.0.1:" + std::to_string(plain.port()) + "/live";
  auto channel = run_to_completion(loop, ws::Connection::dial(Context::background(), ws_url, options));
  ASSERT_TRUE(channel) << channel.error().message();
  auto peer = plain.wait_for_peer(5s);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->handshake().header("Authorization"), "Bearer tok");
  EXPECT_FALSE(peer->handshake().header("Proxy-Authorization"));
  peer->send_text("hello");
  auto message = run_to_completion(loop, (*channel)->read(Context::with_timeout(Context::background(), 5s)));
  ASSERT_TRUE(message) << message.error().message();
  EXPECT_EQ(*message, "hello");
  EXPECT_NE(proxy.log().find("CONNECT 127.0.0.1:" + std::to_string(plain.port())), std::string::npos) << proxy.log();

  // wss:// to a WebSocket server we did not write (Node's `ws`), with its TLS.
  testing::ProcessOptions peer_options;
  peer_options.keep_stdin_open = true;
  testing::Process server("/usr/bin/env",
                          {"node", std::string(WS_PEER_DIR) + "/server.js", "tok", ca.certificate(), ca.private_key()},
                          peer_options);
  ASSERT_TRUE(server.wait_for_output("port ", 10s)) << "node did not start the ws peer";
  std::smatch m;
  const std::string out = server.output();
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(port (\d+))")));
  options.headers.push_back({"User-Agent", "parlox-client/proxy-test"});
  options.ca_file = ca.ca_file();
  const std::string wss_url = "wss://localhost:" + m[1].str() + "/me/live";
  auto secure_channel = run_to_completion(loop, ws::Connection::dial(Context::background(), wss_url, options));
  ASSERT_TRUE(secure_channel) << secure_channel.error().message();
  EXPECT_TRUE(server.wait_for_output("connected parlox-client/proxy-test", 5s));
  server.write_stdin("{\"through\":\"the proxy\"}\n");
  auto secure_message = run_to_completion(loop, (*secure_channel)->read(Context::with_timeout(Context::background(), 5s)));
  ASSERT_TRUE(secure_message) << secure_message.error().message();
  EXPECT_EQ(*secure_message, "{\"through\":\"the proxy\"}");
  EXPECT_NE(proxy.log().find("CONNECT localhost:" + m[1].str()), std::string::npos) << proxy.log();

  // Without the credentials the proxy refuses, and the error says so.
  options.proxy = through(proxy.url());
  auto refused = run_to_completion(loop, ws::Connection::dial(Context::background(), wss_url, options));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "proxy " + proxy.name() + " refused CONNECT: 407 Proxy Authentication Required");
  server.close_stdin();
}

}  // namespace
}  // namespace parlox::http
