// "latest", "update-app" and "ping" as processes of the built binary: usage, exit codes,
// the JSON lines, and the "error: " lines, against the lab's release host and Moonlight-like
// server on loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>
#include <fstream>
#include <memory>
#include <sstream>

#include "build_config.hpp"
#include "lab/http_server.hpp"
#include "lab/moonlight.hpp"
#include "lab/release.hpp"
#include "support/process.hpp"
#include "support/usage_text.hpp"
#include "support/temp_dir.hpp"

namespace parlox::cli {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;

// Wrong-use tests mostly compare only the end of stderr with this text, because a message about
// the particular fault may come before it.
const std::string kUsage = testing::kUsageText;

// The two contents differ, so reading the exe back tells whether the update replaced it.
const std::string kOldApp = "old app\n";
const std::string kNewApp = "#!/bin/sh\necho new app\n";

// Starts a fresh process on every call, so runs within one test share only what is on disk and
// what the lab servers hold. The arguments leave out the program name.
ProcessResult parlox(const std::vector<std::string>& args) { return testing::run_process(PARLOX_BINARY, args); }

// A file that cannot be opened reads as an empty string, which equals neither app content, so a
// missing exe fails the comparison instead of passing unnoticed.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The lab's release host at the build's release endpoint, signing with the lab's key.
class UpdateCommands : public ::testing::Test {
 protected:
  // The binary has its release URL and key built in, so the lab must match the build and not the
  // other way round. A build made for another endpoint or key skips the tests; a matching build
  // whose port cannot be served fails them.
  void SetUp() override {
    auto url = boost::urls::parse_uri(build::kReleaseUrl);
    // The port must be written out in the URL: the conversion below throws on an empty string. The
    // parse result is tested first because the later conditions dereference it.
    if (!url || url->scheme() != "http" || url->host() != "127.0.0.1" || !url->has_port()) {
      GTEST_SKIP() << "skipped: PARLOX_RELEASE_URL is not the lab on loopback (" << build::kReleaseUrl << ")";
    }
    if (lab::SigningKey::lab().public_key() != build::kReleaseKey) {
      GTEST_SKIP() << "skipped: PARLOX_RELEASE_KEY is not the lab's key";
    }
    const auto port = static_cast<uint16_t>(std::stoi(std::string(url->port())));
    try {
      // Binds the fixed port from the URL, since the binary would never find a port picked at
      // random. Two of these tests therefore cannot run at the same time on one machine.
      server = std::make_unique<lab::HttpServer>(std::nullopt, port);
    } catch (const std::exception& e) {
      FAIL() << "cannot serve the release endpoint at " << build::kReleaseUrl << " (" << e.what()
             << "); is parlox-lab-release running?";
    }
    ASSERT_EQ(url->path(), lab::ReleaseServer::kManifestPath);
    release = std::make_unique<lab::ReleaseServer>(*server, lab::SigningKey::lab());
    // The baseline for the version tests: 0.4.46 is older than this release, 0.5.0 newer.
    release->publish("0.4.47", {{"windows-amd64-app", kNewApp}});
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the mode is set. Mode 0700 gives group and others no execute bit, so the install test's
    // check for 0111 would fail if the old mode were carried over.
    std::ofstream(exe, std::ios::binary) << kOldApp;
    ::chmod(exe.c_str(), 0700);
  }

  // Counts every request for a path other than the manifest's, over the whole test and not just
  // the last run.
  size_t artifact_requests() const {
    size_t n = 0;
    for (const auto& r : server->requests()) n += r.path() != lab::ReleaseServer::kManifestPath;
    return n;
  }
  void expect_old_app_untouched() const {
    EXPECT_EQ(read(exe), kOldApp);
    EXPECT_FALSE(fs::exists(exe.string() + ".new"));
    EXPECT_FALSE(fs::exists(exe.string() + ".old"));
  }

  // Order matters: release is built on the server and is destroyed before it, and exe's
  // initializer needs dir to exist already.
  std::unique_ptr<lab::HttpServer> server;
  std::unique_ptr<lab::ReleaseServer> release;
  testing::TempDir dir;
  fs::path exe = dir.path() / "parlox-app.exe";
};

// --json, which the app may pass, changes nothing; other words are a usage fault (cli_test).
TEST_F(UpdateCommands, LatestPrintsThePublishedVersion) {
  // The first element spells out its type because the element type of the braced list is deduced
  // from it.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"latest"}, {"latest", "--json"}}) {
    const ProcessResult r = parlox(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "{\"version\":\"0.4.47\"}\n");
    EXPECT_EQ(r.err, "");
  }
  release->publish("v0.4.48", {{"windows-amd64-app", kNewApp}});
  EXPECT_EQ(parlox({"latest"}).out, "{\"version\":\"v0.4.48\"}\n");  // as published
}

TEST_F(UpdateCommands, LatestFailures) {
  // Each entry sets one fault and leaves the other fields at their defaults, so the expected line
  // can be put down to that fault alone.
  const struct {
    lab::ReleaseScript script;
    std::string err;
  } cases[] = {
      {{.tamper_manifest = true}, "error: release: bad signature\n"},
      {{.wrong_signature = true}, "error: release: bad signature\n"},
      {{.manifest_status = 404}, "error: read " + std::string(build::kReleaseUrl) + ": 404 Not Found\n"},
  };
  for (const auto& c : cases) {
    release->script(c.script);
    const ProcessResult r = parlox({"latest"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(UpdateCommands, UpdateAppWrongUseExitsTwoWithoutARequest) {
  // Covers both flags missing, either one missing, an empty value in both the spaced and the "="
  // form, and a flag with no value after it. An empty value counts as a missing one.
  const std::vector<std::vector<std::string>> cases = {
      {"update-app"},
      {"update-app", "--path", exe.string()},
      {"update-app", "--current", "0.4.46"},
      {"update-app", "--path", "", "--current", "0.4.46"},
      {"update-app", "--path=" + exe.string(), "--current="},
      {"update-app", "--path"},
  };
  for (const auto& args : cases) {
    const ProcessResult r = parlox(args);
    EXPECT_EQ(r.exit_code, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.ends_with(kUsage)) << r.err;
  }
  // Arguments are checked before anything is fetched, so not even the manifest is requested.
  EXPECT_TRUE(server->requests().empty());
  expect_old_app_untouched();
}

TEST_F(UpdateCommands, UpdateAppRefusesTheJsonFlag) {
  // Path and version are valid here, leaving --json as the sole reason to refuse. The message
  // names the flag with one dash although it was typed with two.
  const ProcessResult r = parlox({"update-app", "--json", "--path", exe.string(), "--current", "0.4.46"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "flag provided but not defined: -json\n"
            "Usage of update-app:\n"
            "  -current string\n"
            "    \tthe app's version\n"
            "  -path string\n"
            "    \tthe app's exe\n" +
                kUsage);
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(UpdateCommands, UpdateAppInstallsANewerRelease) {
  // Words after the flags are ignored here, whereas ping refuses a second word.
  const ProcessResult r = parlox({"update-app", "--path", exe.string(), "--current", "0.4.46", "ignored", "words"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"installed\":true,\"version\":\"0.4.47\"}\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read(exe), kNewApp);
  // Zeroed first, so a failed stat leaves a mode of 0 and the next check fails instead of reading
  // garbage.
  struct stat st {};
  ::stat(exe.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0111, 0111u);  // executable (0755 under the usual umask)
  EXPECT_FALSE(fs::exists(exe.string() + ".new"));
  EXPECT_FALSE(fs::exists(exe.string() + ".old"));
}

TEST_F(UpdateCommands, UpdateAppAtThePublishedVersionTouchesNothing) {
  // Equal, equal but for the "v", and newer than published: 0.5.0 is not taken back to 0.4.47. The
  // output names the published version, not the current one.
  for (const char* current : {"0.4.47", "v0.4.47", "0.5.0"}) {
    const ProcessResult r = parlox({"update-app", "--path", exe.string(), "--current", current});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "{\"installed\":false,\"version\":\"0.4.47\"}\n");
    EXPECT_EQ(r.err, "");
  }
  // The manifest had to be read to compare versions, but the app itself was not downloaded in any
  // of the three runs.
  EXPECT_EQ(artifact_requests(), 0u);
  expect_old_app_untouched();
}

TEST_F(UpdateCommands, UpdateAppFailuresLeaveTheOldFile) {
  const std::string artifact = "http://127.0.0.1:" + std::to_string(server->port()) + "/artifacts/windows-amd64-app";
  // The faults strike at different stages: finding the artifact, checking the signature,
  // downloading, and comparing the digest. An upper-case digest is reported just like an extra
  // byte.
  const struct {
    lab::ReleaseScript script;
    std::string err;
  } cases[] = {
      {{.omit_artifacts = true}, "error: release 0.4.47 has no windows-amd64-app\n"},
      {{.tamper_manifest = true}, "error: release: bad signature\n"},
      {{.artifact_status = 404}, "error: download " + artifact + ": 404 Not Found\n"},
      {{.extra_byte = true}, "error: download does not match the signed manifest\n"},
      {{.upper_case_digest = true}, "error: download does not match the signed manifest\n"},
  };
  for (const auto& c : cases) {
    release->script(c.script);
    const ProcessResult r = parlox({"update-app", "--path", exe.string(), "--current", "0.4.46"});
    EXPECT_EQ(r.exit_code, 1) << c.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    // Checked inside the loop, so the case that did damage is the one that fails, and each case
    // starts from the old app.
    expect_old_app_untouched();
  }
}

// ---- ping -------------------------------------------------------------------------------

TEST(PingCommand, PrintsOneJsonLineWithAllFiveMembers) {
  lab::MoonlightServer server;
  const ProcessResult r = parlox({"ping", server.address()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(r.out.ends_with("}\n")) << r.out;
  ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
  const auto line = boost::json::parse(r.out).as_object();
  ASSERT_EQ(line.size(), 5u) << r.out;
  // Looked up in the raw text because finding members by name in the parsed object says nothing
  // about their order.
  EXPECT_TRUE(r.out.starts_with("{\"address\":\"" + server.address() + "\",\"min_ms\":")) << r.out;
  EXPECT_TRUE(line.at("min_ms").is_number());
  EXPECT_TRUE(line.at("avg_ms").is_number());
  EXPECT_TRUE(line.at("jitter_ms").is_number());
  EXPECT_EQ(line.at("samples"), 5);
  // Five samples take six answered requests, 5 + 1, so one exchange is left out of the figures.
  // All six share one connection.
  EXPECT_EQ(server.requests_answered(), 6u);
  EXPECT_EQ(server.connections_accepted(), 1u);
}

TEST(PingCommand, CountsFromOneToFifty) {
  lab::MoonlightServer server;
  const ProcessResult one = parlox({"ping", "--count=1", server.address()});
  ASSERT_EQ(one.exit_code, 0) << one.err;
  // A single sample has nothing to vary against, so jitter is a plain 0.
  EXPECT_NE(one.out.find(",\"jitter_ms\":0,\"samples\":1}"), std::string::npos) << one.out;
  const ProcessResult fifty = parlox({"ping", "--count", "50", server.address()});
  ASSERT_EQ(fifty.exit_code, 0) << fifty.err;
  EXPECT_NE(fifty.out.find("\"samples\":50}"), std::string::npos) << fifty.out;
  EXPECT_EQ(server.connections_accepted(), 2u);  // one per command

  // The values just outside the range, 0 and 51, and a negative one. They parse as numbers and get
  // the range message, while "five" below fails earlier with the flag parser's own message.
  for (const char* count : {"--count=0", "--count=51", "--count=-1"}) {
    const ProcessResult r = parlox({"ping", count, server.address()});
    EXPECT_EQ(r.exit_code, 2) << count;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "--count must be 1 to 50\n" + kUsage) << count;
  }
  const ProcessResult bad = parlox({"ping", "--count=five", server.address()});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_TRUE(bad.err.starts_with("invalid value \"five\" for flag -count: ")) << bad.err;
  EXPECT_TRUE(bad.err.ends_with(kUsage));
}

TEST(PingCommand, WrongUseExitsTwo) {
  lab::MoonlightServer server;
  const std::vector<std::vector<std::string>> cases = {
      {"ping"},
      {"ping", server.address(), "second"},
      {"ping", server.address(), "--count=3"},  // a flag after the address is a second word
      {"ping", "--json", server.address()},
  };
  for (const auto& args : cases) {
    const ProcessResult r = parlox(args);
    EXPECT_EQ(r.exit_code, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.ends_with(kUsage)) << r.err;
  }
  EXPECT_EQ(server.requests_answered(), 0u);
}

TEST(PingCommand, ANotFoundAnswerStillCounts) {
  lab::MoonlightServer server;
  // Ping times the exchange and does not judge the status, so an error answer is still a sample.
  server.set_status(404);
  const ProcessResult r = parlox({"ping", "--count=2", server.address()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\"samples\":2}"), std::string::npos) << r.out;
}

TEST(PingCommand, NoAnswerAndALostAnswer) {
  // The temporary server is gone by the end of its statement, leaving an address that was just in
  // use but now refuses connections.
  std::string address;
  { address = lab::MoonlightServer().address(); }
  const ProcessResult none = parlox({"ping", address});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "error: the host does not answer at " + address + ": Get \"http://" + address +
                          "/serverinfo\": dial tcp " + address + ": connection refused\n");

  lab::MoonlightServer server;
  // Losing the host after it has answered changes the message from "does not answer" to "stopped
  // answering". Stdout stays empty, so no partial figures are printed.
  server.stop_after(1);
  const ProcessResult lost = parlox({"ping", server.address()});
  EXPECT_EQ(lost.exit_code, 1);
  EXPECT_EQ(lost.out, "");
  EXPECT_TRUE(lost.err.starts_with("error: the host stopped answering at " + server.address() + ": ")) << lost.err;
}

TEST(PingCommand, ABareAddressGetsTheMoonlightPort) {
  std::unique_ptr<lab::MoonlightServer> server;
  try {
    // The port is fixed because it is the one ping must fill in by itself. It may be taken by
    // something else on the machine, so failing to bind skips the test. The pointer lets the
    // server outlive the try block.
    server = std::make_unique<lab::MoonlightServer>("127.0.0.2", 47989);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "skipped: 127.0.0.2:47989 is not free (" << e.what() << ")";
  }
  const ProcessResult r = parlox({"ping", "127.0.0.2"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The printed address carries the added port, showing what was actually contacted.
  EXPECT_TRUE(r.out.starts_with("{\"address\":\"127.0.0.2:47989\",")) << r.out;
  EXPECT_EQ(server->requests_answered(), 6u);
}

}  // namespace
}  // namespace parlox::cli
