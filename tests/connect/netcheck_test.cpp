// The network check's servers part against coturn on loopback, over UDP, TCP and TLS, as
// the service names them: what each answered, the relay it granted with the service's
// credentials or refused with others, silence, a closed port, a certificate for another
// name. Then the verdicts the NAT lab cannot stage.
#include "connect/netcheck.hpp"

#include <gtest/gtest.h>

#include "base/asio_context.hpp"
#include "ice/coturn.hpp"
#include "lab/http_server.hpp"
#include "support/test_ca.hpp"

namespace parlox::connect::netcheck {
namespace {

using namespace std::chrono_literals;
using ice::testing::Coturn;

// Short waits: a loopback server answers in microseconds (a sanitizer's build on a loaded
// machine, in tens of milliseconds), and silence is given up soon.
Options quick_options(const std::string& ca_file) {
  Options options;
  options.probe.binding_rto = 100ms;
  options.probe.binding_sends = 2;
  options.probe.answer_wait = 1s;
  options.probe.connect_wait = 1s;
  options.probe.release_wait = 300ms;
  options.servers_limit = 5s;
  options.ca_file = ca_file;
  return options;
}

// The service's answer naming `urls` with `password` as their credential.
std::string ice_servers_reply(const std::vector<std::string>& urls, const std::string& password) {
  std::string list;
  for (const auto& url : urls) list += (list.empty() ? "\"" : ",\"") + url + "\"";
  return R"({"host_name":"Den PC","ice_servers":[{"urls":[)" + list + R"(],"username":")" + Coturn::kUser +
         R"(","credential":")" + password + R"("}]})";
}

class NetcheckServers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ice::testing::have_coturn()) GTEST_SKIP() << "coturn is not installed (scripts/setup.sh installs it)";
    ASSERT_TRUE(coturn.ready()) << coturn.log();
  }

  Result<ServersReport> check(const std::vector<std::string>& urls, const std::string& password = Coturn::kPassword) {
    const std::string reply = ice_servers_reply(urls, password);
    server.route("POST", "/tunnels/ice-servers",
                 [reply](const lab::RecordedRequest&) { return lab::Reply::json(200, reply); });
    return run_to_completion(
        check_servers(Context::background(), server.url(), "ticket", LocalNetwork{}, quick_options(ca.ca_file())));
  }

  std::string udp() const { return "127.0.0.1:" + std::to_string(coturn.port()); }
  std::string tls_port() const { return std::to_string(coturn.tls_port()); }

  // Its certificate names "localhost" only: an IP-literal URL of the same server is refused.
  const parlox::testing::TestCa ca{"DNS:localhost"};
  const Coturn coturn{{.tcp = true, .certificate = ca.certificate(), .private_key = ca.private_key()}};
  lab::HttpServer server;
};

TEST_F(NetcheckServers, EachServerIsAskedOverItsTransportAndEachRelayGrantedWithTheServicesCredential) {
  const auto report = check({"stun:" + udp(), "turn:" + udp(), "turn:" + udp() + "?transport=tcp",
                             "turns:localhost:" + tls_port()});
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->host_name, "Den PC");
  ASSERT_EQ(report->servers.size(), 4u);
  const char* transports[] = {"UDP", "UDP", "TCP", "TLS"};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& s = report->servers[i];
    SCOPED_TRACE(s.url);
    EXPECT_EQ(ice::to_string(s.transport), transports[i]);
    EXPECT_EQ(s.result.binding, Answer::answered) << s.result.detail;
    EXPECT_TRUE(s.result.round_trip);
    EXPECT_EQ(s.turn, i > 0);
    // The STUN URL shares the TURN server's probe, not its allocation.
    EXPECT_EQ(s.result.relay, s.turn ? Answer::answered : Answer::not_asked) << s.result.detail;
    EXPECT_EQ(s.result.relayed.has_value(), s.turn);
    // Only UDP says how this side is seen by a tunnel's datagrams.
    EXPECT_EQ(s.result.mapped.has_value(), s.transport == ice::ServerTransport::udp);
  }
  // The STUN and the TURN URL name one address: one socket asked it, and it saw one mapping.
  EXPECT_EQ(report->servers[0].result.mapped, report->servers[1].result.mapped);
  EXPECT_EQ(report->mapping.behaviour, Mapping::unknown) << "one server address cannot tell";
  EXPECT_EQ(verdict_of(*report, {}).kind, VerdictKind::direct);
}

TEST_F(NetcheckServers, RefusalsSilenceAndClosedWaysAreToldApart) {
  const std::string closed = std::to_string(ice::testing::free_udp_port());
  const auto report = check({"turn:" + udp(), "turn:" + udp() + "?transport=tcp", "stun:127.0.0.1:" + closed,
                             "turn:127.0.0.1:" + closed + "?transport=tcp", "turns:127.0.0.1:" + tls_port(),
                             "https://not-a-stun-server"},
                            "not-the-password");
  ASSERT_TRUE(report) << report.error().message();
  ASSERT_EQ(report->servers.size(), 6u);
  const struct {
    Answer binding;
    Answer relay;
    const char* detail;  // a part of it
  } want[] = {
      {Answer::answered, Answer::refused, "refused the credentials"},
      {Answer::answered, Answer::refused, "refused the credentials"},
      {Answer::no_answer, Answer::not_asked, "no answer"},
      {Answer::unreachable, Answer::unreachable, "refused"},
      {Answer::unreachable, Answer::unreachable, "certificate"},
      {Answer::not_asked, Answer::not_asked, "not a STUN or TURN URL"},
  };
  for (std::size_t i = 0; i < 6; ++i) {
    const auto& s = report->servers[i];
    SCOPED_TRACE(s.url);
    EXPECT_EQ(s.result.binding, want[i].binding) << s.result.detail;
    EXPECT_EQ(s.result.relay, want[i].relay) << s.result.detail;
    EXPECT_NE(s.result.detail.find(want[i].detail), std::string::npos) << s.result.detail;
  }
  EXPECT_EQ(report->servers[0].url, "turn:" + udp() + "?transport=udp") << "named without its credential";
  const auto verdict = verdict_of(*report, {});
  EXPECT_EQ(verdict.kind, VerdictKind::direct);
  EXPECT_NE(verdict.text.find("no relay to fall back on"), std::string::npos) << verdict.text;
}

TEST_F(NetcheckServers, AServiceThatRefusesTheTicketIsTheError) {
  server.route("POST", "/tunnels/ice-servers", [](const lab::RecordedRequest&) {
    return lab::Reply::json(401, R"({"title":"Unauthorized","detail":"the tunnel token is not valid"})");
  });
  const auto report = run_to_completion(
      check_servers(Context::background(), server.url(), "ticket", LocalNetwork{}, quick_options(ca.ca_file())));
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message(), "unauthorized: the tunnel token is not valid");
}

// The verdicts that take a network the NAT lab does not build: UDP closed with a relay over
// TCP, no way out at all, and a router that maps per destination but grants a mapping.
TEST(NetcheckVerdict, FollowsWhatTheServersAndTheRouterAnswered) {
  const auto at = [](std::string_view text) { return *net::Endpoint::parse(text); };
  const auto udp_server = [&](const char* url, bool turn, Answer binding, std::optional<std::string> mapped,
                              const char* address, Answer relay = Answer::not_asked) {
    ServerCheck s{.url = url, .turn = turn, .address = at(address)};
    s.result.binding = binding;
    if (mapped) s.result.mapped = at(*mapped);
    if (turn) s.result.relay = relay;
    return s;
  };
  const auto stream_relay = [](const char* url, ice::ServerTransport transport, Answer answer) {
    ServerCheck s{.url = url, .transport = transport, .turn = true};
    s.result.binding = answer;
    s.result.relay = answer;
    return s;
  };
  const PortMappingCheck granted{.protocol = portmap::Protocol::pcp, .answer = Answer::answered,
                                 .external = at("198.51.100.1:40000")};
  const struct {
    const char* name;
    std::vector<ServerCheck> servers;
    std::vector<PortMappingCheck> port_mapping;
    VerdictKind kind;
    const char* text;
  } cases[] = {
      {"no server named", {}, {}, VerdictKind::unknown,
       "no verdict: the service names no STUN or TURN server this side can ask"},
      {"UDP closed, the relay over TCP",
       {udp_server("stun:a", false, Answer::no_answer, {}, "192.0.2.1:3478"),
        stream_relay("turn:b?transport=tcp", ice::ServerTransport::tcp, Answer::answered)},
       {},
       VerdictKind::relay_only,
       "relay only: UDP to the servers is blocked, the relay answers over TCP (turn:b?transport=tcp)"},
      {"UDP and TCP closed",
       {udp_server("turn:a", true, Answer::no_answer, {}, "192.0.2.1:3478", Answer::no_answer),
        stream_relay("turn:a?transport=tcp", ice::ServerTransport::tcp, Answer::unreachable)},
       {}, VerdictKind::no_path, "no path: UDP and TCP to the relay blocked"},
      {"a mapping per destination, and a router that maps on request",
       {udp_server("stun:a", false, Answer::answered, "198.51.100.1:40001", "192.0.2.1:3478"),
        udp_server("turn:b", true, Answer::answered, "198.51.100.1:40002", "192.0.2.2:3478", Answer::answered)},
       {granted}, VerdictKind::direct,
       "direct paths likely: the router maps per destination (198.51.100.1:40001 to 192.0.2.1:3478, "
       "198.51.100.1:40002 to 192.0.2.2:3478), but grants a port mapping by PCP"},
      {"a mapping per destination, and no relay",
       {udp_server("stun:a", false, Answer::answered, "198.51.100.1:40001", "192.0.2.1:3478"),
        udp_server("turn:b", true, Answer::answered, "198.51.100.1:40002", "192.0.2.2:3478", Answer::refused)},
       {}, VerdictKind::no_path,
       "no path: the mapping varies by destination (198.51.100.1:40001 to 192.0.2.1:3478, 198.51.100.1:40002 to "
       "192.0.2.2:3478), and no relay answers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServersReport report{.servers = c.servers};
    report.mapping = mapping_of(report.servers);
    const auto verdict = verdict_of(report, c.port_mapping);
    EXPECT_EQ(verdict.kind, c.kind);
    EXPECT_EQ(verdict.text, c.text);
  }
}

}  // namespace
}  // namespace parlox::connect::netcheck
