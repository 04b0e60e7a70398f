// parlox-lab-service and parlox-lab-host started as programs: every ICE URL they are given
// is named to the client as given, in order, and they serve HTTPS with a certificate the
// test made.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

#include "base/asio_context.hpp"
#include "connect/signaling.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace parlox {
namespace {

using ::testing::HasSubstr;

// The program, started; its URL once it says where it listens.
class LabProgram {
 public:
  // Starts the program and blocks until it has printed `says`, the words just before its URL, or
  // 20 seconds have passed.
  LabProgram(const std::string& path, std::vector<std::string> args, const std::string& says)
      : process_(path, args) {
    // On a timeout the URL stays empty, which the test's check of its prefix then reports along
    // with the program's output.
    if (!process_.wait_for_output(says, std::chrono::seconds(20))) return;
    // "lab service on https://127.0.0.1:PORT\n"
    const auto& out = process_.output();
    // The URL runs from the end of `says` to the end of that line. With "lab service on " (15
    // characters) at position 0, it starts at 15.
    const auto at = out.find(says) + says.size();
    url_ = out.substr(at, out.find('\n', at) - at);
  }
  // Runs at the end of each loop turn in the test, so the service is told to stop before the host
  // is started.
  ~LabProgram() {
    process_.send_signal(SIGTERM);
    process_.finish();
  }
  const std::string& url() const { return url_; }
  std::string output() const { return process_.output(); }

 private:
  testing::Process process_;
  std::string url_;
};

TEST(LabPrograms, NameEveryIceUrlAsGivenOverHttps) {
  const testing::TestCa ca("DNS:localhost,IP:127.0.0.1");
  const std::vector<std::string> turn_urls = {"turn:203.0.113.10:3478?transport=udp",
                                              "turn:203.0.113.10:3478?transport=tcp",
                                              "turns:turn.lab.test:443?transport=tcp"};
  std::vector<std::string> ice_flags = {"--stun", "stun:203.0.113.10:3478", "--stun", "stun:203.0.113.11"};
  for (const auto& url : turn_urls) ice_flags.insert(ice_flags.end(), {"--turn", url});
  // Port 0 lets the system pick a free port, which is why the URL has to be read from the output.
  ice_flags.insert(ice_flags.end(), {"--turn-user", "lab-user", "--turn-password", "lab-secret", "--tls-cert",
                                     ca.certificate(), "--tls-key", ca.private_key(), "--port", "0"});
  const struct {
    std::string_view name;
    std::string path;
    std::string says;
  } programs[] = {
      {"service", PARLOX_LAB_SERVICE, "lab service on "},
      {"host", PARLOX_LAB_HOST, "lab host on "},
  };
  // OpenSSL takes its default trusted roots from this variable, so the client in this process
  // accepts the test's authority. It must stay set for the whole loop.
  const testing::ScopedEnv roots("SSL_CERT_FILE", ca.ca_file());
  for (const auto& p : programs) {
    SCOPED_TRACE(p.name);
    const LabProgram program(p.path, ice_flags, p.says);
    ASSERT_THAT(program.url(), ::testing::StartsWith("https://127.0.0.1:")) << program.output();
    auto reply = run_to_completion(connect::ice_servers(Context::background(), program.url(), "tunnel-lab"));
    ASSERT_TRUE(reply) << reply.error().message();
    ASSERT_EQ(reply->ice_servers.size(), 2u);
    // Both --stun flags end up in one entry, ahead of the TURN one. The second URL has no port and
    // must come back without one, not completed to ":3478".
    EXPECT_EQ(reply->ice_servers[0].urls, (std::vector<std::string>{"stun:203.0.113.10:3478", "stun:203.0.113.11"}));
    EXPECT_EQ(reply->ice_servers[1].urls, turn_urls);
    EXPECT_EQ(reply->ice_servers[1].username, "lab-user");
    EXPECT_EQ(reply->ice_servers[1].credential, "lab-secret");
  }
}

TEST(LabPrograms, RefuseHalfATlsSetting) {
  const testing::TestCa ca;
  for (const auto* program : {PARLOX_LAB_SERVICE, PARLOX_LAB_HOST}) {
    // Only the key is missing, so the refusal can be put down to that alone.
    const auto result = testing::run_process(program, {"--port", "0", "--tls-cert", ca.certificate()});
    EXPECT_EQ(result.exit_code, 2) << program;
    EXPECT_THAT(result.err, HasSubstr("--tls-cert and --tls-key go together")) << program;
  }
}

}  // namespace
}  // namespace parlox
