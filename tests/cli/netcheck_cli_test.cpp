// `parlox netcheck` as a process, against the lab's service naming coturn over UDP, TCP and
// TLS: the JSON events an app reads, the lines a person reads, the service's refusal, and
// the wrong uses that exit 2 before anything is asked.
#include <gtest/gtest.h>

#include "ice/coturn.hpp"
#include "lab/http_server.hpp"
#include "lab/service.hpp"
#include "lab/tunnels.hpp"
#include "support/process.hpp"
#include "support/test_ca.hpp"
#include "tunnel_events.hpp"

namespace parlox::cli {
namespace {

using testing::ProcessResult;

class Netcheck : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ice::testing::have_coturn()) GTEST_SKIP() << "coturn is not installed (scripts/setup.sh installs it)";
    ASSERT_TRUE(coturn.ready()) << coturn.log();
    lab::TunnelsOptions options;
    const std::string udp = "127.0.0.1:" + std::to_string(coturn.port());
    options.host.ice_servers = {{{"stun:" + udp, "turn:" + udp, "turn:" + udp + "?transport=tcp",
                                  "turns:localhost:" + std::to_string(coturn.tls_port())},
                                 coturn.kUser,
                                 coturn.kPassword}};
    tunnels.emplace(server, service, std::move(options), quiet);
  }

  ProcessResult netcheck(std::vector<std::string> args) const {
    args.insert(args.begin(), "netcheck");
    testing::ProcessOptions options;
    // The TLS server's certificate chains to the test's own CA.
    options.env["SSL_CERT_FILE"] = ca.ca_file();
    return testing::run_process(PARLOX_BINARY, args, options);
  }

  const parlox::testing::TestCa ca{"DNS:localhost"};
  const ice::testing::Coturn coturn{{.tcp = true, .certificate = ca.certificate(), .private_key = ca.private_key()}};
  lab::HttpServer server;
  lab::Service service{server, "lab-token", {"Ada", "ada@example.com", ""}};
  const Logger quiet{Level::error, [](std::string_view) {}};
  std::optional<lab::Tunnels> tunnels;
};

TEST_F(Netcheck, JsonModeGivesOneEventPerCheckAndTheVerdictLast) {
  const auto r = netcheck({"--json", "--api", server.url(), service.issue_ticket("s1")});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto events = events_of(r.out);
  std::vector<std::string> checks;
  for (const auto& e : events) {
    EXPECT_EQ(member(e, "event"), "netcheck");
    EXPECT_FALSE(member(e, "message").empty()) << boost::json::serialize(e);
    checks.push_back(member(e, "check"));
  }
  // The test's network has no default route: port mapping is not asked.
  EXPECT_EQ(checks, (std::vector<std::string>{"interfaces", "gateway", "port_mapping", "service", "server", "server",
                                              "server", "server", "mapping", "verdict"}));
  ASSERT_EQ(events.size(), checks.size());
  EXPECT_EQ(member(events[2], "result"), "not_asked");
  EXPECT_EQ(member(events[3], "host_name"), "Den PC");
  const char* transports[] = {"UDP", "UDP", "TCP", "TLS"};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& s = events[4 + i];
    SCOPED_TRACE(member(s, "server"));
    EXPECT_EQ(member(s, "transport"), transports[i]);
    EXPECT_EQ(member(s, "result"), "answered");
    EXPECT_TRUE(s.contains("round_trip_ms"));
    EXPECT_EQ(member(s, "relay"), i == 0 ? "" : "answered");
    EXPECT_EQ(member(s, "seen_as").empty(), i >= 2) << "only UDP tells how a tunnel's datagrams are seen";
  }
  EXPECT_EQ(member(events[8], "result"), "unknown");
  EXPECT_EQ(member(events[9], "result"), "direct");
  EXPECT_EQ(member(events[9], "message"), "direct paths likely");
  EXPECT_EQ(r.err, "");
}

TEST_F(Netcheck, TextModePrintsALinePerCheck) {
  const auto r = netcheck({"--api", server.url(), service.issue_ticket("s1")});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 10u) << r.out;
  EXPECT_TRUE(lines[0].starts_with("interfaces: IPv4 ")) << lines[0];
  EXPECT_EQ(lines[2], "port mapping: not asked (no IPv4 default gateway)");
  EXPECT_EQ(lines[3], "servers named for Den PC: 4");
  EXPECT_TRUE(lines[5].starts_with("turn:127.0.0.1:" + std::to_string(coturn.port()) +
                                   "?transport=udp over UDP: answered in "))
      << lines[5];
  EXPECT_NE(lines[7].find(" over TLS: answered in "), std::string::npos) << lines[7];
  EXPECT_NE(lines[7].find("relay granted at 127.0.0.1:"), std::string::npos) << lines[7];
  EXPECT_EQ(lines[9], "verdict: direct paths likely");
}

TEST_F(Netcheck, WithoutATicketOnlyThisPCIsLookedAt) {
  const auto r = netcheck({"--json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto events = events_of(r.out);
  ASSERT_EQ(events.size(), 3u) << r.out;
  EXPECT_EQ(member(events.back(), "check"), "port_mapping");
  EXPECT_TRUE(server.requests().empty()) << "no request without a ticket";
}

TEST_F(Netcheck, AServiceThatRefusesTheTicketFailsAfterTheLocalChecks) {
  const auto r = netcheck({"--json", "--api", server.url(), "tunnel-nobody"});
  EXPECT_EQ(r.exit_code, 1);
  const auto events = events_of(r.out);
  ASSERT_EQ(events.size(), 4u) << r.out;
  EXPECT_EQ(member(events.back(), "event"), "error");
  EXPECT_EQ(member(events.back(), "reason"), "ticket_refused");
  EXPECT_EQ(r.err, "error: unauthorized: the tunnel token is not valid\n");
}

TEST_F(Netcheck, WrongUsesExitTwoBeforeAnyRequest) {
  const struct {
    std::vector<std::string> args;
    const char* first_line;
  } cases[] = {
      {{"one", "two"}, "netcheck takes a ticket or a parlox://connect link, or nothing; 2 words were given"},
      {{"ticket", "--json"}, "flags go before the ticket: parlox netcheck --json ticket"},
      {{"parlox://connect?token=t"}, "error: link is missing api or token"},
      {{"--count", "3"}, "flag provided but not defined: -count"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first_line);
    const auto r = netcheck(c.args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(std::string(c.first_line) + "\n")) << r.err;
  }
  EXPECT_TRUE(server.requests().empty());
  const auto help = netcheck({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(help.out.starts_with("usage: parlox netcheck [flags] [<ticket | parlox://connect?...>]\n")) << help.out;
}

}  // namespace
}  // namespace parlox::cli
