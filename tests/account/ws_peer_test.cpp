// The live channel against a WebSocket server we did not write (Node's `ws`), over plain
// TCP and over TLS with a certificate from a test authority.
#include <regex>
#include <thread>

#include "account_fixture.hpp"
#include "support/process.hpp"
#include "support/test_ca.hpp"

namespace parlox::account {
namespace {

using namespace std::chrono_literals;

// Runs the Node server as a child process and controls it through its standard streams: its output
// tells the port and when a client has connected, and lines written to its input become messages
// or the order to close.
class IndependentPeer : public AccountTest {
 protected:
  // Starts the server and gives its port.
  std::unique_ptr<testing::Process> start(std::vector<std::string> args, int& port) {
    // Input has to stay open after the start, because the messages are written there once the
    // client is connected.
    testing::ProcessOptions options;
    options.keep_stdin_open = true;
    // The script goes in front of the caller's arguments, and env then finds node on the PATH.
    args.insert(args.begin(), std::string(WS_PEER_DIR) + "/server.js");
    std::vector<std::string> argv{"node"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto server = std::make_unique<testing::Process>("/usr/bin/env", argv, options);
    EXPECT_TRUE(server->wait_for_output("port ", 10s));
    std::smatch m;
    // The match refers into this string, so it needs a name and must outlive m. Without a match
    // the port is 0, which no server can be reached on.
    const std::string out = server->output();
    port = std::regex_search(out, m, std::regex(R"(port (\d+))")) ? std::stoi(m[1]) : 0;
    return server;
  }

  // Watches until the server closes the channel; what the callbacks saw, in order.
  std::vector<std::string> watch(const Account& account, testing::Process& server, Result<>& ended) {
    std::vector<std::string> seen;
    // The watch below blocks this thread, so the messages are fed from another one. It waits for
    // the connection first; if none comes within 10 seconds it sends nothing, and the 20-second
    // deadline ends the watch instead.
    std::thread feeder([&server] {
      if (!server.wait_for_output("connected", 10s)) return;
      server.write_stdin(R"({"v":1,"type":"me.host","id":"1","ts":"2026-12-15T02:45:36Z","payload":{"host_id":"h1","status":"online"}})"
                         "\n");
      server.write_stdin(R"({"v":1,"type":"me.pair_pending","id":"2","ts":"2026-12-15T02:45:36Z","payload":{"host_id":"h1","host_name":"Den","requests":[]}})"
                         "\n");
      // This line makes the server close the channel, which is what ends the watch in the normal
      // case.
      server.write_stdin("close\n");
    });
    ended = run(account.watch_pairings(
        Context::with_timeout(Context::background(), 20s),
        [&](const std::string& id, const std::string&, const std::vector<protocol::PendingPair>&) {
          seen.push_back("pairings " + id);
        },
        [&](const std::string& id, const std::string& status, const std::optional<AgentLive>&) {
          seen.push_back("host " + id + " " + status);
        },
        [&](const protocol::MeSession&) { seen.push_back("session"); }));
    // The feeder uses the caller's server by reference and must be joined before the function
    // returns; destroying it unjoined would end the process.
    feeder.join();
    return seen;
  }
};

TEST_F(IndependentPeer, ReadsMessagesUntilTheServerCloses) {
  int port = 0;
  auto server = start({"tok"}, port);
  ASSERT_NE(port, 0);
  const Account account{"http://127.0.0.1:" + std::to_string(port), "tok", "Ann", "", "", false};
  Result<> ended;
  EXPECT_EQ(watch(account, *server, ended), (std::vector<std::string>{"host h1 online", "pairings h1"}));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), "websocket: closed by the server with status 1000 \"bye\"");
  // The server prints the user agent it was sent, which shows that the header crossed the wire.
  EXPECT_NE(server->output().find("connected " + user_agent()), std::string::npos);
}

TEST_F(IndependentPeer, RefusedHandshakeWith401ForgetsTheAccount) {
  int port = 0;
  // The first argument is the token the server accepts, so the client's "tok" is refused.
  auto server = start({"another-token"}, port);
  const Account account{"http://127.0.0.1:" + std::to_string(port), "tok", "Ann", "", "", false};
  // Without a saved file the last check would pass even if nothing had been deleted.
  ASSERT_TRUE(save(account));
  auto refused = run(account.watch_pairings(Context::background(), nullptr, nullptr, nullptr));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is(refused.error(), ErrNotSignedIn));
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(IndependentPeer, SecureChannelNeedsATrustedCertificate) {
  testing::TestCa ca;
  int port = 0;
  // With a certificate and key the server speaks TLS, and the https base below makes the client
  // dial wss.
  auto server = start({"tok", ca.certificate(), ca.private_key()}, port);
  const Account account{"https://localhost:" + std::to_string(port), "tok", "Ann", "", "", false};
  {
    // OpenSSL reads its default authorities from the file this variable names. A path that does
    // not exist leaves the test authority unknown, so the dial must fail on the certificate.
    testing::ScopedEnv roots("SSL_CERT_FILE", "/nonexistent");
    auto untrusted = run(account.watch_pairings(Context::background(), nullptr, nullptr, nullptr));
    ASSERT_FALSE(untrusted);
    EXPECT_NE(untrusted.error().message().find("certificate verify failed"), std::string::npos)
        << untrusted.error().message();
  }
  // The same server process is used again: only the client's authorities differ between the two
  // attempts. The variable has to be set before the dial and stay set while the watch runs.
  testing::ScopedEnv roots("SSL_CERT_FILE", ca.ca_file());
  Result<> ended;
  EXPECT_EQ(watch(account, *server, ended), (std::vector<std::string>{"host h1 online", "pairings h1"}));
}

}  // namespace
}  // namespace parlox::account
