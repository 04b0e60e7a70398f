// The built parlox binary, run as a process: usage, version, exit codes, both output modes,
// and whoami/logout end to end against the lab's account service.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "lab/http_server.hpp"
#include "lab/service.hpp"
#include "support/process.hpp"
#include "support/usage_text.hpp"
#include "support/temp_dir.hpp"

namespace parlox::cli {
namespace {

using testing::ProcessOptions;
using testing::ProcessResult;

const std::string& kUsage = testing::kUsageText;

class Cli : public ::testing::Test {
 protected:
  testing::TempDir config;

  ProcessResult parlox(std::vector<std::string> args) const {
    ProcessOptions options;
    options.env["XDG_CONFIG_HOME"] = config.path().string();
    return testing::run_process(PARLOX_BINARY, args, options);
  }
  std::filesystem::path account_file() const { return config.path() / "parlox" / "account.json"; }
  void sign_in(const std::string& api, const std::string& token) const {
    std::filesystem::create_directories(account_file().parent_path());
    std::ofstream(account_file()) << R"({"api":")" << api << R"(","token":")" << token
                                  << R"(","name":"Stored Name","email":"stored@example.com"})";
  }
};

TEST_F(Cli, UsageVersionAndUnknownWords) {
  const struct {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
    std::string err;
  } cases[] = {
      {{}, 2, "", kUsage},
      {{"version"}, 0, "parlox client 0.4.46\n", ""},
      {{"--version", "--json", "extra"}, 0, "parlox client 0.4.46\n", ""},
      {{"Version"}, 2, "", kUsage},
      {{"-version"}, 2, "", kUsage},
      {{"help"}, 2, "", kUsage},
      {{"--help"}, 2, "", kUsage},
      {{"play"}, 2, "", kUsage},
      {{"play", "den-pc", "extra"}, 2, "", kUsage},
      {{"play", "den-pc"}, 3, "", "error: not signed in: run parlox login\n"},
      {{"connect"}, 2, "", kUsage},
      {{"probe", "a", "b"}, 2, "", kUsage},
      {{"probe", "parlox://connect?token=t"}, 2, "", "error: link is missing api or token\n"},
      {{"connect", "parlox://open?api=http://x&token=t"}, 2, "", "error: not a parlox://connect link\n"},
      // The listen value is checked before any request (nothing answers at this API).
      {{"connect", "--api", "http://127.0.0.1:9", "--listen", "AUTO", "t"}, 2, "",
       "error: --listen must be auto or an IP address\n"},
      {{"connect", "--api", "http://127.0.0.1:9", "--listen", "host.example", "t"}, 2, "",
       "error: --listen must be auto or an IP address\n"},
      {{"connect", "--api", "http://127.0.0.1:9", "--listen", "127.0.0.1:47989", "t"}, 2, "",
       "error: --listen must be auto or an IP address\n"},
      {{"connect", "--api", "http://127.0.0.1:9", "--listen", "fe80::1%lo", "t"}, 2, "",
       "error: --listen must be auto or an IP address\n"},
      // A link from anywhere must not send the tunnel's secrets in the clear.
      {{"connect", "parlox://connect?api=http://api.example/v1&token=t"}, 2, "",
       "error: the link's api must be https (plain http only on this computer's loopback address)\n"},
  };
  for (const auto& c : cases) {
    const ProcessResult r = parlox(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
  }
}

TEST_F(Cli, FlagErrorsExitTwoWithTheParsersDiagnosticAndNoEvent) {
  const ProcessResult r = parlox({"whoami", "--json", "--bogus"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "flag provided but not defined: -bogus\nUsage of whoami:\n  -json\n    \tprint JSON\n");

  const ProcessResult help = parlox({"whoami", "-h"});
  EXPECT_EQ(help.exit_code, 2);
  EXPECT_EQ(help.err, "Usage of whoami:\n  -json\n    \tprint JSON\n");
}

TEST_F(Cli, NotSignedInExitsThreeWithOneErrorLinePerStream) {
  const ProcessResult text = parlox({"whoami"});
  EXPECT_EQ(text.exit_code, 3);
  EXPECT_EQ(text.out, "");
  EXPECT_EQ(text.err, "error: not signed in: run parlox login\n");

  const ProcessResult json = parlox({"whoami", "--json", "ignored", "words"});
  EXPECT_EQ(json.exit_code, 3);
  EXPECT_EQ(json.out, "{\"event\":\"error\",\"message\":\"not signed in: run parlox login\"}\n");
  EXPECT_EQ(json.err, "error: not signed in: run parlox login\n");
}

TEST_F(Cli, WhoamiShowsTheRefreshedProfile) {
  lab::HttpServer server;
  lab::Service service(server, "tok", {"Ada Lovelace", "ada@example.com", "https://img/ada.png"});
  sign_in(server.url(), "tok");

  const ProcessResult text = parlox({"whoami"});
  EXPECT_EQ(text.exit_code, 0);
  EXPECT_EQ(text.out, "Ada Lovelace ada@example.com\n");
  EXPECT_EQ(server.requests().back().header("User-Agent"), "parlox-client/0.4.46");

  const ProcessResult json = parlox({"whoami", "--json"});
  EXPECT_EQ(json.exit_code, 0);
  EXPECT_EQ(json.out, R"({"name":"Ada Lovelace","email":"ada@example.com","avatar":"https://img/ada.png","api":")" +
                          server.url() + R"(","host":false})" + "\n");

  service.set_profile({"Ada", "", ""});
  EXPECT_EQ(parlox({"whoami"}).out, "Ada \n") << "a blank stands for an empty address";
}

TEST_F(Cli, WhoamiAnswersFromTheFileWhenTheApiIsUnreachable) {
  sign_in("http://127.0.0.1:1", "tok");
  const ProcessResult r = parlox({"whoami"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "Stored Name stored@example.com\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(Cli, WhoamiAfterRevocationForgetsTheAccount) {
  lab::HttpServer server;
  lab::Service service(server, "tok", {"Ada", "", ""});
  sign_in(server.url(), "revoked-token");
  const ProcessResult r = parlox({"whoami", "--json"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "{\"event\":\"error\",\"message\":\"not signed in: run parlox login\"}\n");
  EXPECT_FALSE(std::filesystem::exists(account_file()));
}

TEST_F(Cli, LogoutRevokesDeletesAndIgnoresItsWords) {
  const ProcessResult nobody = parlox({"logout", "--json", "extra"});
  EXPECT_EQ(nobody.exit_code, 0);
  EXPECT_EQ(nobody.out, "signed out\n");

  lab::HttpServer server;
  lab::Service service(server, "tok", {"Ada", "", ""});
  sign_in(server.url(), "tok");
  const ProcessResult r = parlox({"logout"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "signed out\n");
  EXPECT_TRUE(service.revoked());
  EXPECT_FALSE(std::filesystem::exists(account_file()));
}

TEST_F(Cli, LogoutReportsAnAccountThatCannotBeRemoved) {
  // A directory where the file should be: loading fails with a read error, not "not signed in".
  std::filesystem::create_directories(account_file());
  const ProcessResult r = parlox({"logout"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: read " + account_file().string() + ": is a directory\n");
}

}  // namespace
}  // namespace parlox::cli
