// The built parlox binary, run as a process: usage, help pages, completion scripts, version,
// exit codes, both output modes, and whoami/logout end to end against the lab's account
// service.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>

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
      // A word close to a command's gets the command suggested; one far from every command,
      // the usage alone.
      {{"Version"}, 2, "", "unknown command \"Version\"; did you mean \"version\"?\n" + kUsage},
      {{"-version"}, 2, "", "unknown command \"-version\"; did you mean \"version\"?\n" + kUsage},
      {{"hots"}, 2, "", "unknown command \"hots\"; did you mean \"hosts\"?\n" + kUsage},
      {{"paly", "den-pc"}, 2, "", "unknown command \"paly\"; did you mean \"play\"?\n" + kUsage},
      {{"frobnicate"}, 2, "", "unknown command \"frobnicate\"\n" + kUsage},
      // Help is asked for, not a mistake: standard output, exit 0.
      {{"help"}, 0, kUsage, ""},
      {{"--help"}, 0, kUsage, ""},
      {{"-h"}, 0, kUsage, ""},
      {{"help", "hots"}, 2, "", "unknown command \"hots\"; did you mean \"hosts\"?\n" + kUsage},
      {{"play", "den-pc"}, 3, "", "error: not signed in: run parlox login\n"},
      // Flags end at "--": a flag-like word after it is the host id itself.
      {{"play", "--", "--json"}, 3, "", "error: not signed in: run parlox login\n"},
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

// Wrong uses the flag parser lets through: one line naming the fault, then the usage, exit 2,
// nothing on standard output (no event in JSON mode either), and no account read.
TEST_F(Cli, UsageFaultsAreNamedInOneLineBeforeTheUsage) {
  const struct {
    std::vector<std::string> args;
    std::string fault;
  } cases[] = {
      {{"play"}, "play needs a host id"},
      {{"play", "--json"}, "play needs a host id"},
      {{"play", "den-pc", "--json"}, "flags go before the host id: parlox play --json den-pc"},
      // A flag's value moves with it; the flags already in place stay first.
      {{"play", "--verbose", "den-pc", "--listen", "127.0.0.2", "--json"},
       "flags go before the host id: parlox play --verbose --listen 127.0.0.2 --json den-pc"},
      // Quoted so that a shell takes each word as it is: no splitting, no $ or ` expansion.
      {{"play", "Den PC", "--json"}, "flags go before the host id: parlox play --json 'Den PC'"},
      {{"play", "den$pc`x`", "--json"}, "flags go before the host id: parlox play --json 'den$pc`x`'"},
      {{"play", "den-pc", "extra"}, "play takes a host id; 2 words were given"},
      {{"connect"}, "connect needs a ticket or a parlox://connect link"},
      {{"connect", "tok", "--json"}, "flags go before the ticket: parlox connect --json tok"},
      {{"probe", "a", "b"}, "probe takes a ticket or a parlox://connect link; 2 words were given"},
      {{"ping"}, "ping needs an address"},
      {{"ping", "127.0.0.1", "--count=3"}, "flags go before the address: parlox ping --count=3 127.0.0.1"},
      {{"ping", "--count", "0", "127.0.0.1"}, "--count must be 1 to 50"},
      {{"ping", "--count=51", "127.0.0.1"}, "--count must be 1 to 50"},
      {{"pair", "h1", "s1"}, "pair takes a host id, a pair secret and a PIN; 2 words were given"},
      {{"pair", "h1", "s1", "1234", "--json"}, "flags go before the host id: parlox pair --json h1 s1 1234"},
      // Words where none are taken are not ignored: "logout den-pc" signs nobody out.
      {{"logout", "den-pc"}, "logout takes no words; 1 word was given"},
      {{"latest", "x", "-y"}, "latest takes no words; 2 words were given"},
      {{"status", "den-pc"}, "status takes no words; 1 word was given"},
      {{"down", "a", "b"}, "down takes one host's name or id at most; 2 words were given"},
      {{"completion"}, "completion takes one shell: bash, zsh, fish or powershell"},
      {{"completion", "tcsh"}, "completion knows bash, zsh, fish and powershell, not \"tcsh\""},
      {{"help", "play", "connect"}, "help takes one command word; 2 words were given"},
  };
  for (const auto& c : cases) {
    const ProcessResult r = parlox(c.args);
    EXPECT_EQ(r.exit_code, 2) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "") << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.fault + "\n" + kUsage) << ::testing::PrintToString(c.args);
  }
}

// A service that refuses the connection: the error, and in text mode one line saying what to
// check; the desktop app gets the error event alone.
TEST_F(Cli, AnUnreachableServiceGetsAHintInTextModeOnly) {
  const std::string closed = "http://127.0.0.1:1";  // nothing listens on port 1
  const ProcessResult text = parlox({"connect", "--api", closed, "tok"});
  EXPECT_EQ(text.exit_code, 1);
  EXPECT_TRUE(text.err.ends_with("connection refused\nhint: check the --api URL and this PC's network connection\n"))
      << text.err;

  const ProcessResult json = parlox({"connect", "--json", "--api", closed, "tok"});
  EXPECT_EQ(json.exit_code, 1);
  EXPECT_EQ(json.err.find("hint:"), std::string::npos) << json.err;

  sign_in(closed, "tok");
  const ProcessResult play = parlox({"play", "den-pc"});
  EXPECT_EQ(play.exit_code, 1);
  EXPECT_TRUE(play.err.ends_with("\nhint: check the account's API URL (parlox login --api URL signs in to another) "
                                 "and this PC's network connection\n"))
      << play.err;
}

TEST_F(Cli, FlagErrorsExitTwoWithTheParsersDiagnosticAndNoEvent) {
  const ProcessResult r = parlox({"whoami", "--json", "--bogus"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "flag provided but not defined: -bogus\nUsage of whoami:\n  -json\n    \tprint JSON\n");

  // A flag the program never had is a flag error of every command, help's page aside.
  const ProcessResult logout = parlox({"logout", "--bogus"});
  EXPECT_EQ(logout.exit_code, 2);
  EXPECT_TRUE(logout.err.starts_with("flag provided but not defined: -bogus\nUsage of logout:\n")) << logout.err;
}

// Each command's page: the words it takes, its flags with their defaults, an example; on
// standard output with exit 0, however it is asked for, and for every command the usage names.
TEST_F(Cli, EveryCommandHasAPageOnStandardOutput) {
  const std::string play_page =
      "usage: parlox play [flags] <host id>\n"
      "\n"
      "start a play session on one of your hosts and open the P2P tunnel to it; the session stops when the tunnel "
      "ends\n"
      "\n"
      "flags:\n"
      "  -json\n"
      "    \tprint JSON events, one per line, and disconnect when stdin closes\n"
      "  -listen string\n"
      "    \taddress Moonlight will connect to (auto: the first free of 127.0.0.1\u2026127.0.0.9) (default \"auto\")\n"
      "  -stats SECONDS\n"
      "    \twith --json, a stats event every SECONDS while the tunnel is up (0: none)\n"
      "  -verbose\n"
      "    \tdebug logging\n"
      "\n"
      "example:\n"
      "  parlox play den-pc\n";
  for (const std::vector<std::string>& args : {std::vector<std::string>{"help", "play"}, {"play", "--help"},
                                               {"play", "-h"}, {"play", "--json", "-help"}, {"play", "den-pc", "--help"}}) {
    const ProcessResult r = parlox(args);
    EXPECT_EQ(r.exit_code, 0) << ::testing::PrintToString(args);
    EXPECT_EQ(r.out, play_page) << ::testing::PrintToString(args);
    EXPECT_EQ(r.err, "") << ::testing::PrintToString(args);
  }
  // After "--" a word is the host id, whatever it looks like.
  EXPECT_EQ(parlox({"play", "--", "--help"}).exit_code, 3);

  const ProcessResult latest = parlox({"help", "latest"});
  EXPECT_EQ(latest.out,
            "usage: parlox latest [flags]\n\nthe published release, its signature checked, as JSON\n\nflags:\n"
            "  -json\n    \taccepted for the app's sake: the answer is always JSON\n\nexample:\n  parlox latest\n");
  EXPECT_EQ(parlox({"help", "down"}).out,
            "usage: parlox down [<host>]\n\nend a running tunnel as Ctrl+C in its window would: the only one, or the "
            "one to the host named (by name or id)\n\nexample:\n  parlox down den-pc\n");

  for (const char* word : {"login", "logout", "whoami", "hosts", "play", "connect", "probe", "ping", "pairings", "pair",
                           "latest", "update-app", "status", "down", "completion", "help", "version"}) {
    const ProcessResult page = parlox({"help", word});
    EXPECT_EQ(page.exit_code, 0) << word;
    EXPECT_TRUE(page.out.starts_with("usage: parlox " + std::string(word))) << page.out;
    EXPECT_NE(page.out.find("\nexample:\n  "), std::string::npos) << page.out;
    const std::string named = " " + std::string(word);
    EXPECT_TRUE(kUsage.find(named + " ") != std::string::npos || kUsage.find(named + "\n") != std::string::npos)
        << word << " is missing from the usage";
  }
}

// The completion scripts load in their shells; bash's and fish's complete what they should.
TEST_F(Cli, CompletionScriptsCompleteCommandsAndFlags) {
  const ProcessResult bash = parlox({"completion", "bash"});
  ASSERT_EQ(bash.exit_code, 0) << bash.err;
  const std::string script = (config.path() / "parlox.bash").string();
  std::ofstream(script) << bash.out;
  const auto complete = [&script](const std::string& words, int index) {
    return testing::run_process("/bin/bash", {"-c", "source " + script + "; COMP_WORDS=(" + words + "); COMP_CWORD=" +
                                                        std::to_string(index) + "; _parlox; echo \"${COMPREPLY[*]}\""});
  };
  EXPECT_EQ(complete("parlox pl", 1).out, "play\n");
  EXPECT_EQ(complete("parlox st", 1).out, "status\n");
  EXPECT_EQ(complete("parlox play --li", 2).out, "--listen\n");
  EXPECT_EQ(complete("parlox connect --", 2).out, "--api --json --listen --stats --verbose\n");
  EXPECT_EQ(complete("parlox completion f", 2).out, "fish\n");
  EXPECT_EQ(complete("parlox help pai", 2).out, "pairings pair\n");

  const struct {
    const char* shell;
    std::vector<std::string> check;  // the shell's words that read the script without running it
  } shells[] = {{"zsh", {"/usr/bin/zsh", "-n"}}, {"fish", {"/usr/bin/fish", "-n"}}};
  for (const auto& s : shells) {
    const ProcessResult r = parlox({"completion", s.shell});
    ASSERT_EQ(r.exit_code, 0) << s.shell;
    if (!std::filesystem::exists(s.check[0])) {
      std::cout << "skipped: no " << s.check[0] << " to load the " << s.shell << " script (scripts/setup.sh installs it)\n";
      continue;
    }
    const std::string file = (config.path() / s.shell).string();
    std::ofstream(file) << r.out;
    std::vector<std::string> args(s.check.begin() + 1, s.check.end());
    args.push_back(file);
    const ProcessResult loaded = testing::run_process(s.check[0], args);
    EXPECT_EQ(loaded.exit_code, 0) << s.shell << ": " << loaded.err;
  }
  if (std::filesystem::exists("/usr/bin/fish")) {
    const std::string file = (config.path() / "fish").string();
    const ProcessResult r = testing::run_process("/usr/bin/fish", {"-c", "source " + file + "; complete -C 'parlox play --li'"});
    EXPECT_TRUE(r.out.starts_with("--listen\t")) << r.out << r.err;
  }
  const ProcessResult powershell = parlox({"completion", "powershell"});
  EXPECT_EQ(powershell.exit_code, 0);
  EXPECT_NE(powershell.out.find("Register-ArgumentCompleter -Native -CommandName parlox, parlox.exe"), std::string::npos);
  EXPECT_NE(powershell.out.find("'play' = @('--json', '--listen', '--stats', '--verbose')"), std::string::npos)
      << powershell.out;
}

TEST_F(Cli, NotSignedInExitsThreeWithOneErrorLinePerStream) {
  const ProcessResult text = parlox({"whoami"});
  EXPECT_EQ(text.exit_code, 3);
  EXPECT_EQ(text.out, "");
  EXPECT_EQ(text.err, "error: not signed in: run parlox login\n");

  const ProcessResult json = parlox({"whoami", "--json", "ignored", "words"});
  EXPECT_EQ(json.exit_code, 3);
  EXPECT_EQ(json.out,
            "{\"event\":\"error\",\"message\":\"not signed in: run parlox login\",\"reason\":\"not_signed_in\"}\n");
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
  EXPECT_EQ(r.out,
            "{\"event\":\"error\",\"message\":\"not signed in: run parlox login\",\"reason\":\"not_signed_in\"}\n");
  EXPECT_FALSE(std::filesystem::exists(account_file()));
}

// logout takes --json (the app may pass it) and nothing else: a word after it signs nobody out.
TEST_F(Cli, LogoutRevokesAndDeletesButNotOnAStrayWord) {
  const ProcessResult nobody = parlox({"logout", "--json"});
  EXPECT_EQ(nobody.exit_code, 0);
  EXPECT_EQ(nobody.out, "signed out\n");

  lab::HttpServer server;
  lab::Service service(server, "tok", {"Ada", "", ""});
  sign_in(server.url(), "tok");
  for (const std::vector<std::string>& args : {std::vector<std::string>{"logout", "den-pc"}, {"logout", "--help"}}) {
    EXPECT_NE(parlox(args).exit_code, 1) << ::testing::PrintToString(args);
    EXPECT_FALSE(service.revoked()) << ::testing::PrintToString(args);
    EXPECT_TRUE(std::filesystem::exists(account_file())) << ::testing::PrintToString(args);
  }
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
