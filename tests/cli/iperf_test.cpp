// iperf3, a traffic tool we did not write, at both ends of a real tunnel: its server behind
// the lab's host agent, its client on this PC talking to the port the parlox binary
// forwards. The host's port list names iperf's port (TCP and UDP), so both of iperf's
// connections (control and data) and its UDP test datagrams cross the forwarders, both
// userspace stacks and WireGuard over ICE. Only completion and sanity are checked here;
// rates belong to the benchmarks.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <optional>

#include "lab/http_server.hpp"
#include "lab/service.hpp"
#include "lab/tunnels.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "tunnel_events.hpp"

namespace parlox::cli {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using testing::Process;
using testing::ProcessOptions;
using testing::ProcessResult;

constexpr const char* kIperf = "/usr/bin/iperf3";
constexpr const char* kIperfPort = "5201";
// iperf3 has no overall limit of its own: a hung transfer must fail the test, not stall it.
constexpr const char* kIperfLimitSeconds = "30";

// The "end" summary of an iperf3 -J report as the receiving side counted it, or nullopt
// (with the reason in the test's output) when the run did not complete.
std::optional<json::object> received_summary(const ProcessResult& run) {
  boost::system::error_code ec;
  const auto report = json::parse(run.out, ec);
  if (ec || !report.is_object()) {
    ADD_FAILURE() << "iperf3 wrote no JSON report (exit " << run.exit_code << "): " << run.out << run.err;
    return std::nullopt;
  }
  if (const auto* error = report.as_object().if_contains("error")) {
    ADD_FAILURE() << "iperf3: " << json::serialize(*error);
    return std::nullopt;
  }
  const auto* received = report.as_object().if_contains("end");
  if (received == nullptr || !received->is_object() || !received->as_object().contains("sum_received")) {
    ADD_FAILURE() << "iperf3's report has no end.sum_received: " << run.out;
    return std::nullopt;
  }
  return received->as_object().at("sum_received").as_object();
}

double number(const json::object& o, const char* name) {
  const auto* v = o.if_contains(name);
  if (v == nullptr) return -1;
  if (v->is_double()) return v->as_double();
  if (v->is_int64()) return static_cast<double>(v->as_int64());
  if (v->is_uint64()) return static_cast<double>(v->as_uint64());
  return -1;
}

class IperfThroughTunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kIperf)) GTEST_SKIP() << "iperf3 is not installed (scripts/setup.sh installs it)";
    lab::TunnelsOptions options;
    options.host.target = boost::asio::ip::make_address(kHostTarget);
    options.host.ports = {{5201, "tcp", "iperf"}, {5201, "udp", "iperf"}};
    // The host's own speed test would share the tunnel with iperf's transfers.
    options.host.speed_test_echoes = 0;
    options.host.speed_test_bytes = 0;
    tunnels.emplace(server, service, std::move(options), host_log);
    // In the foreground (no -D), so that it is our child and ends with the test; its lines
    // flushed as written, so that "listening" is seen when it is.
    iperf_server = std::make_unique<Process>(
        kIperf, std::vector<std::string>{"-s", "-B", kHostTarget, "-p", kIperfPort, "--forceflush"});
    ASSERT_TRUE(iperf_server->wait_for_output("Server listening", 5s)) << iperf_server->output();
  }
  void TearDown() override {
    if (iperf_server) {
      iperf_server->send_signal(SIGTERM);
      const ProcessResult r = iperf_server->finish();
      if (HasFailure()) std::cerr << "iperf3 server:\n" << r.out << r.err;
    }
  }

  std::unique_ptr<Process> connect() {
    ProcessOptions options;
    options.env["XDG_CONFIG_HOME"] = config.path().string();
    options.keep_stdin_open = true;
    return std::make_unique<Process>(
        PARLOX_BINARY, std::vector<std::string>{"connect", "--json", "--api", server.url(), service.issue_ticket("by-hand")},
        options);
  }

  static ProcessResult iperf_client(const std::string& listen_ip, std::vector<std::string> extra) {
    std::vector<std::string> args{kIperfLimitSeconds, kIperf, "-c", listen_ip, "-p", kIperfPort, "-t", "2", "-J"};
    args.insert(args.end(), extra.begin(), extra.end());
    return testing::run_process("/usr/bin/timeout", args);
  }

  lab::HttpServer server;
  lab::Service service{server, "lab-token", {"Ada", "ada@example.com", ""}};
  Logger host_log{Level::warning, [](std::string_view line) { std::cerr << "host: " << line << "\n"; }};
  std::optional<lab::Tunnels> tunnels;
  testing::TempDir config;
  std::unique_ptr<Process> iperf_server;
};

TEST_F(IperfThroughTunnel, TcpAndUdpTransfersCompleteThroughTheForwardedPort) {
  auto p = connect();
  ASSERT_TRUE(p->wait_for_output("\"event\":\"up\"", kUpWithin)) << p->output();
  const auto up = up_event(events_of(p->output()));
  ASSERT_TRUE(up);
  // The port list has no Moonlight HTTP entry, so the address to add is the listen IP alone:
  // the address iperf dials.
  const std::string listen(up->at("listen").as_string());
  ASSERT_TRUE(listen.starts_with("127.0.0.") && listen.find(':') == std::string::npos) << listen;

  {
    SCOPED_TRACE("tcp");
    const auto received = received_summary(iperf_client(listen, {}));
    ASSERT_TRUE(received);
    EXPECT_GT(number(*received, "bytes"), 0);
  }
  {
    SCOPED_TRACE("udp");
    const auto received = received_summary(iperf_client(listen, {"-u", "-b", "50M", "-l", "1200"}));
    ASSERT_TRUE(received);
    EXPECT_GT(number(*received, "bytes"), 0);
    EXPECT_GT(number(*received, "packets"), 0);
    // Loopback loses next to nothing; a forwarder that dropped or mangled datagrams would not.
    EXPECT_GE(number(*received, "lost_percent"), 0);
    EXPECT_LT(number(*received, "lost_percent"), 5.0) << json::serialize(*received);
  }

  // The tunnel is still up after both transfers and ends as the desktop app ends it.
  p->close_stdin();
  const ProcessResult r = p->finish();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\"event\":\"closed\",\"message\":\"disconnected\""), std::string::npos) << r.out;
}

}  // namespace
}  // namespace parlox::cli
