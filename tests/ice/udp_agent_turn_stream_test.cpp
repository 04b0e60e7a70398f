// The UDP agent with TURN servers over TCP and TLS against coturn on loopback: the agent
// opens the stream itself (directly, or through a real web proxy's CONNECT), the relay over
// it carries a connection both ways, and a certificate that does not name the URL's host
// or comes from an unknown authority gives no relay and a gathering error that says why,
// without holding up the gathering.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/tinyproxy.hpp"
#include "ice/coturn.hpp"
#include "ice/loopback.hpp"
#include "support/coroutine_test.hpp"
#include "support/test_ca.hpp"

namespace parlox::ice {
namespace {

namespace asio = boost::asio;
using parlox::testing::run;
using testing::Coturn;
using ::testing::HasSubstr;

ServerUri turn_uri(const std::string& text) {
  auto uri = parse_server_uri(text);
  EXPECT_TRUE(uri) << text;
  uri->username = Coturn::kUser;
  uri->password = Coturn::kPassword;
  return *uri;
}

// Lines the agent logged at `level` and above.
struct LogLines {
  std::shared_ptr<std::string> text = std::make_shared<std::string>();
  Logger logger(Level level) const {
    return Logger(level, [text = text](std::string_view line) { *text += std::string(line) + "\n"; });
  }
};

// A relay-only agent for the one server, and the log it writes.
struct RelayAgent {
  std::shared_ptr<UdpAgent> agent;
  LogLines log;
};

RelayAgent relay_agent(asio::any_io_executor ex, const ServerUri& uri, const std::string& ca_file = {},
                       std::shared_ptr<const net::ProxyConfig> proxy = std::make_shared<net::ProxyConfig>()) {
  RelayAgent out;
  auto config = testing::loopback_config({uri});
  config.core.gather_host = false;
  config.core.gather_srflx = false;
  config.core.log = out.log.logger(Level::debug);
  config.core.timing.relay_acceptance = milliseconds(100);  // the relay is the only way
  config.ca_file = ca_file;
  config.proxy = std::move(proxy);
  out.agent = *UdpAgent::create(ex, std::move(config));
  return out;
}

class TurnStreamAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::have_coturn()) GTEST_SKIP() << "coturn is not installed (scripts/setup.sh installs it)";
  }
};

// A relay over TCP, over TLS to a name and to an IP address, and over TLS through a web
// proxy carries a connection to a host-only agent both ways; the selected pair says which
// transport its relay speaks, and the debug log names it.
TEST_F(TurnStreamAgent, ARelayOverTcpOrTlsCarriesTheConnection) {
  const parlox::testing::TestCa ca("DNS:localhost,IP:127.0.0.1");
  Coturn coturn({.tcp = true, .certificate = ca.certificate(), .private_key = ca.private_key()});
  ASSERT_TRUE(coturn.ready()) << coturn.log();
  parlox::testing::Tinyproxy proxy;
  ASSERT_TRUE(proxy.ready());
  auto through_proxy = std::make_shared<net::ProxyConfig>();
  through_proxy->https = {proxy.url(), "HTTPS_PROXY"};
  through_proxy->proxy_loopback_for_tests = true;
  const std::string tls_port = std::to_string(coturn.tls_port());
  const struct {
    const char* name;
    std::string url;
    ServerTransport transport;
    std::shared_ptr<const net::ProxyConfig> proxy;
  } cases[] = {
      {"TCP", coturn.url("turn") + "?transport=tcp", ServerTransport::tcp, std::make_shared<net::ProxyConfig>()},
      {"TLS to a name", "turns:localhost:" + tls_port, ServerTransport::tls, std::make_shared<net::ProxyConfig>()},
      {"TLS to an IP address", "turns:127.0.0.1:" + tls_port, ServerTransport::tls,
       std::make_shared<net::ProxyConfig>()},
      {"TLS through a web proxy", "turns:localhost:" + tls_port + "?transport=tcp", ServerTransport::tls,
       through_proxy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto client = relay_agent(ex, turn_uri(c.url), ca.ca_file(), c.proxy);
      auto host = *UdpAgent::create(ex, testing::loopback_config());
      auto pair = co_await testing::gather_and_connect(*client.agent, *host, seconds(10));
      CO_ASSERT(pair.dialer && pair.acceptor);
      const auto selected = client.agent->selected_pair();
      CO_ASSERT(selected);
      EXPECT_EQ(selected->local.type, CandidateType::relay);
      EXPECT_EQ(selected->relay_transport, c.transport);
      EXPECT_THAT(*client.log.text, HasSubstr("ice: relay over " + std::string(to_string(c.transport))));

      std::vector<std::uint8_t> buf(2048);
      for (int round = 0; round < 3; ++round) {
        const std::vector<std::uint8_t> ping(1001 + round, static_cast<std::uint8_t>(round));
        EXPECT_TRUE(pair.dialer->write(ping));
        pair.acceptor->set_read_deadline(Clock::now() + seconds(2));
        auto n = co_await pair.acceptor->read(buf);
        CO_ASSERT(n && *n == ping.size());
        EXPECT_TRUE(std::equal(ping.begin(), ping.end(), buf.begin()));
        const std::vector<std::uint8_t> pong{9, static_cast<std::uint8_t>(round), 7};
        EXPECT_TRUE(pair.acceptor->write(pong));
        pair.dialer->set_read_deadline(Clock::now() + seconds(2));
        n = co_await pair.dialer->read(buf);
        CO_ASSERT(n && *n == pong.size());
        EXPECT_EQ(buf[1], round);
      }
      client.agent->close();
      host->close();
    });
  }
  EXPECT_THAT(proxy.log(), HasSubstr("CONNECT localhost:" + tls_port));
}

// The product writes from the loop's thread, a test may write from another: what such a
// thread writes goes out over the stream in order while the loop reads and writes too.
TEST_F(TurnStreamAgent, WritesFromAnotherThreadGoOutOverTheStream) {
  Coturn coturn({.tcp = true});
  ASSERT_TRUE(coturn.ready()) << coturn.log();
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto client = relay_agent(ex, turn_uri(coturn.url("turn") + "?transport=tcp"));
    auto host = *UdpAgent::create(ex, testing::loopback_config());
    auto pair = co_await testing::gather_and_connect(*client.agent, *host, seconds(10));
    CO_ASSERT(pair.dialer && pair.acceptor);
    constexpr int kDatagrams = 200;
    std::thread writer([conn = pair.dialer] {
      for (int i = 0; i < kDatagrams; ++i) {
        const std::vector<std::uint8_t> datagram{static_cast<std::uint8_t>(i), 1, 2, 3, 4};
        (void)conn->write(datagram);
      }
    });
    std::vector<std::uint8_t> buf(2048);
    int received = 0;
    int in_order = 0;
    for (; received < kDatagrams; ++received) {
      // The loop's own traffic beside it: keepalives, and data the other way.
      (void)pair.acceptor->write(std::vector<std::uint8_t>{7, 7, 7});
      pair.acceptor->set_read_deadline(Clock::now() + seconds(2));
      auto n = co_await pair.acceptor->read(buf);
      if (!n) break;
      in_order += *n == 5 && buf[0] == static_cast<std::uint8_t>(received) ? 1 : 0;
    }
    writer.join();
    EXPECT_EQ(received, kDatagrams);
    EXPECT_EQ(in_order, kDatagrams);
    client.agent->close();
    host->close();
  });
}

// The certificate must come from a trusted authority and name the URL's host: its names for
// a host name, its IP addresses for an IP literal. A refused one gives no relay, ends the
// gathering at once, and the gathering error and the log name the problem.
TEST_F(TurnStreamAgent, ACertificateThatDoesNotNameTheServerGivesNoRelay) {
  const parlox::testing::TestCa named_elsewhere("DNS:turn.parlox.test");
  const parlox::testing::TestCa names_only_localhost("DNS:localhost");
  const struct {
    const char* name;
    const parlox::testing::TestCa& ca;
    std::string host;
    bool trusted;
    std::string problem;
  } cases[] = {
      {"a certificate for another name", named_elsewhere, "localhost", true, "hostname mismatch"},
      {"an IP-literal URL, a certificate without that address", names_only_localhost, "127.0.0.1", true,
       "IP address mismatch"},
      {"an authority nobody trusts", names_only_localhost, "localhost", false, "unable to get local issuer certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Coturn coturn({.certificate = c.ca.certificate(), .private_key = c.ca.private_key()});
    ASSERT_TRUE(coturn.ready()) << coturn.log();
    run([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      const std::string url = "turns:" + c.host + ":" + std::to_string(coturn.tls_port());
      auto client = relay_agent(ex, turn_uri(url), c.trusted ? c.ca.ca_file() : "");
      const auto started = Clock::now();
      CO_ASSERT(co_await testing::gather(*client.agent));
      EXPECT_LT(Clock::now() - started, AgentTiming{}.gather_timeout);
      EXPECT_TRUE(client.agent->local_candidates().empty());
      const std::string why = "tls handshake: certificate verify failed: " + c.problem;
      EXPECT_THAT(client.agent->gather_errors(),
                  ::testing::ElementsAre("ice: TURN server TLS " + c.host + ":" + std::to_string(coturn.tls_port()) +
                                         ": turn: no connection to the server: " + why));
      EXPECT_THAT(*client.log.text, HasSubstr("ice: TURN allocation failed"));
      EXPECT_THAT(*client.log.text, HasSubstr(why));
      client.agent->close();
    });
  }
}

}  // namespace
}  // namespace parlox::ice
