// The self-update against the lab's release host on loopback, with real files in a
// temporary directory: every failure path must leave the old executable in place.
#include "appupdate/appupdate.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <sstream>

#include "appupdate/platform.hpp"
#include "base/asio_context.hpp"
#include "base/files.hpp"
#include "lab/http_server.hpp"
#include "lab/release.hpp"
#include "support/temp_dir.hpp"

namespace parlox::appupdate {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using lab::HttpServer;
using lab::RecordedRequest;
using lab::ReleaseArtifact;
using lab::ReleaseScript;
using lab::ReleaseServer;
using lab::Reply;
using lab::SigningKey;

constexpr const char* kKey = "windows-amd64-app";
const std::string kNewApp = "MZ the new app, version 0.5.0\n" + std::string(100000, 'n');
const std::string kOldApp = "MZ the old app\n";

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

void write(const fs::path& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

// Permission bits, where the file system keeps them. Windows keeps none: a new file is
// writable and runs by its extension, so there the bits are neither set nor checked.
#ifdef _WIN32
void set_mode(const fs::path&, unsigned) {}
#define EXPECT_MODE(path, mode) static_cast<void>(0)
#else
void set_mode(const fs::path& path, unsigned mode) { ::chmod(path.c_str(), mode); }
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}
#define EXPECT_MODE(path, mode) EXPECT_EQ(mode_of(path), mode)
#endif

class Update : public ::testing::Test {
 protected:
  Update() : release(server, key) {
#ifndef _WIN32
    ::umask(022);
#endif
    release.publish("0.5.0", {{kKey, kNewApp}, {"linux-amd64-app", "elf"}});
  }

  Result<release::Manifest> latest(Context ctx = Context::background()) {
    return run_to_completion(appupdate::latest(ctx, release.manifest_url(), key.public_key()));
  }
  Result<> fetch(const std::string& url, const std::string& sha256, int64_t size, const fs::path& to,
                 Context::Clock::duration limit = kDownloadLimit, Context ctx = Context::background()) {
    return run_to_completion(download(ctx, url, sha256, size, to, limit));
  }
  Result<bool> install(const std::string& current, InstallOptions options = {}) {
    auto manifest = latest();
    if (!manifest) return fail_with(manifest.error());
    return run_to_completion(
        appupdate::install(Context::background(), *manifest, kKey, exe, current, std::move(options)));
  }
  size_t artifact_requests() const {
    size_t n = 0;
    for (const auto& r : server.requests()) n += r.path() != ReleaseServer::kManifestPath;
    return n;
  }
  // What the directory holds besides the executable.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      if (entry.path() != exe) names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  void expect_old_app_untouched() const {
    EXPECT_EQ(read(exe), kOldApp);
    EXPECT_MODE(exe, 0700u);
  }

  HttpServer server;
  SigningKey key = SigningKey::generate();
  ReleaseServer release;
  testing::TempDir dir;
  fs::path exe = dir.path() / "parlox-app.exe";
};

// ---- Latest ---------------------------------------------------------------------------

TEST_F(Update, LatestGivesTheVerifiedManifest) {
  auto manifest = latest();
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_EQ(manifest->version, "0.5.0");
  EXPECT_EQ(manifest->published_at.format(), "2026-12-01T12:00:00Z");
  ASSERT_EQ(manifest->artifacts.count(kKey), 1u);
  EXPECT_EQ(manifest->artifacts[kKey].url, release.artifact_url(kKey));
  EXPECT_EQ(manifest->artifacts[kKey].sha256, lab::sha256_hex(kNewApp));
  EXPECT_EQ(manifest->artifacts[kKey].size, static_cast<int64_t>(kNewApp.size()));

  // A plain GET with no headers of its own.
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/agent/stable.json");
  EXPECT_FALSE(seen[0].header("User-Agent"));
  EXPECT_FALSE(seen[0].header("Authorization"));
}

TEST_F(Update, LatestReportsTheStatusLine) {
  release.script({.manifest_status = 404});
  auto manifest = latest();
  ASSERT_FALSE(manifest);
  EXPECT_EQ(manifest.error().message(), "read " + release.manifest_url() + ": 404 Not Found");
  release.script({.manifest_status = 204});
  EXPECT_EQ(latest().error().message(), "read " + release.manifest_url() + ": 204 No Content");
}

TEST_F(Update, LatestRefusesATamperedManifestOrAForeignSignature) {
  release.script({.tamper_manifest = true});
  EXPECT_EQ(latest().error().message(), "release: bad signature");
  release.script({.wrong_signature = true});
  EXPECT_EQ(latest().error().message(), "release: bad signature");
  release.script({});
  auto wrong_key = run_to_completion(appupdate::latest(Context::background(), release.manifest_url(),
                                            SigningKey::generate().public_key()));
  EXPECT_EQ(wrong_key.error().message(), "release: bad signature");
  auto short_key = run_to_completion(appupdate::latest(Context::background(), release.manifest_url(), "AAAA"));
  EXPECT_EQ(short_key.error().message(), "release: invalid public key");
}

TEST_F(Update, LatestReadsAtMostOneMebibyteAndOnlyTheFirstValue) {
  // A document whose JSON value runs past 1 MiB is cut there and fails to decode, whatever
  // its signature.
  release.script({.oversized = true});
  ASSERT_GT(release.signed_document().size(), kManifestLimit);
  auto oversized = latest();
  ASSERT_FALSE(oversized);
  EXPECT_TRUE(oversized.error().message().starts_with("json: ")) << oversized.error().message();

  // A good document followed by more than 1 MiB of anything else: only the first value counts.
  release.script({.trailing_data = true});
  ASSERT_GT(release.signed_document().size(), kManifestLimit);
  auto first = latest();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->version, "0.5.0");
}

TEST_F(Update, LatestGivesDecodingAndTransportErrorsUnchanged) {
  release.serve_raw("<html>maintenance</html>");
  auto html = latest();
  ASSERT_FALSE(html);
  EXPECT_TRUE(html.error().message().starts_with("json: ")) << html.error().message();
  release.serve_raw(R"({"manifest":1})");
  EXPECT_EQ(latest().error().message(), R"(json: cannot decode number into "manifest" (want string))");

  std::string url;
  {
    HttpServer gone;
    url = gone.url() + "/agent/stable.json";
  }
  auto refused = run_to_completion(appupdate::latest(Context::background(), url, key.public_key()));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("Get \"" + url + "\": dial tcp ")) << refused.error().message();
}

TEST_F(Update, LatestEndsWithTheCallersContext) {
  server.route("GET", "/slow.json", [](const RecordedRequest&) {
    Reply r;
    r.hang = true;
    return r;
  });
  const Context ctx = Context::with_timeout(Context::background(), 200ms);
  auto result = run_to_completion(appupdate::latest(ctx, server.url() + "/slow.json", key.public_key()));
  ASSERT_FALSE(result);
  EXPECT_TRUE(is(result.error(), ErrDeadlineExceeded)) << result.error().message();
}

// ---- download -------------------------------------------------------------------------

TEST_F(Update, DownloadWritesTheCheckedFileExecutable) {
  const fs::path to = dir.path() / "file.new";
  write(to, std::string(500000, 'x'));  // a longer file is truncated
  set_mode(to, 0600);
  ASSERT_TRUE(fetch(release.artifact_url(kKey), lab::sha256_hex(kNewApp), kNewApp.size(), to));
  EXPECT_EQ(read(to), kNewApp);

  const fs::path fresh = dir.path() / "fresh.new";
  ASSERT_TRUE(fetch(release.artifact_url(kKey), lab::sha256_hex(kNewApp), kNewApp.size(), fresh));
  EXPECT_MODE(fresh, 0755u);
}

TEST_F(Update, DownloadReportsTheStatusLineAndWritesNothing) {
  release.script({.artifact_status = 404});
  const fs::path to = dir.path() / "file.new";
  auto result = fetch(release.artifact_url(kKey), lab::sha256_hex(kNewApp), kNewApp.size(), to);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "download " + release.artifact_url(kKey) + ": 404 Not Found");
  EXPECT_FALSE(fs::exists(to));
}

TEST_F(Update, DownloadComparesSizeAndLowerCaseDigestExactly) {
  const std::string url = release.artifact_url(kKey);
  const std::string digest = lab::sha256_hex(kNewApp);
  const int64_t size = static_cast<int64_t>(kNewApp.size());
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    const char* name;
    std::string sha256;
    int64_t size;
  } cases[] = {
      {"one byte short of the file", digest, size - 1},
      {"one byte more than the file", digest, size + 1},
      {"another digest", lab::sha256_hex("other"), size},
      {"upper-case digest", upper, size},
      {"digest with a blank", digest + " ", size},
      {"negative size", digest, -1},
      {"empty digest", "", size},
  };
  for (const auto& c : cases) {
    const fs::path to = dir.path() / "file.new";
    auto result = fetch(url, c.sha256, c.size, to);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message(), "download does not match the signed manifest") << c.name;
  }
}

TEST_F(Update, DownloadReadsAtMostOneByteMoreThanAnnounced) {
  // An artifact far longer than announced never grows past size + 1 bytes on disk.
  server.route("GET", "/huge", [](const RecordedRequest&) {
    Reply r;
    r.body = std::string(4 << 20, 'h');
    return r;
  });
  const fs::path to = dir.path() / "file.new";
  auto result = fetch(server.url() + "/huge", lab::sha256_hex(std::string(1000, 'h')), 1000, to);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "download does not match the signed manifest");
  EXPECT_EQ(fs::file_size(to), 1001u);

  // The lab's one-byte-longer artifact: the same, with the extra byte on disk.
  release.script({.extra_byte = true});
  auto longer = fetch(release.artifact_url(kKey), lab::sha256_hex(kNewApp), kNewApp.size(), to);
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().message(), "download does not match the signed manifest");
  EXPECT_EQ(fs::file_size(to), kNewApp.size() + 1);
}

TEST_F(Update, DownloadFollowsARedirect) {
  release.script({.redirect = true});
  auto manifest = latest();
  ASSERT_TRUE(manifest);
  const auto& artifact = manifest->artifacts[kKey];
  EXPECT_TRUE(artifact.url.ends_with("/redirect/windows-amd64-app"));
  const fs::path to = dir.path() / "file.new";
  ASSERT_TRUE(fetch(artifact.url, artifact.sha256, artifact.size, to));
  EXPECT_EQ(read(to), kNewApp);
}

TEST_F(Update, DownloadHasItsOwnDeadlineUnderTheCallersContext) {
  release.script({.hang_artifact = true});
  const fs::path to = dir.path() / "file.new";
  const std::string url = release.artifact_url(kKey);
  // Its own limit (10 minutes, shortened here).
  auto own = fetch(url, lab::sha256_hex(kNewApp), kNewApp.size(), to, 200ms);
  ASSERT_FALSE(own);
  EXPECT_TRUE(is(own.error(), ErrDeadlineExceeded)) << own.error().message();
  // The caller's context bounds it too.
  const Context ctx = Context::with_cancel(Context::background());
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(200ms);
    ctx.cancel();
  });
  auto canceled = fetch(url, lab::sha256_hex(kNewApp), kNewApp.size(), to, kDownloadLimit, ctx);
  canceller.join();
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(is(canceled.error(), ErrCanceled)) << canceled.error().message();
}

TEST_F(Update, DownloadGivesTheOpenErrorUnchanged) {
  const fs::path to = dir.path() / "no-such-dir" / "file.new";
  auto result = fetch(release.artifact_url(kKey), lab::sha256_hex(kNewApp), kNewApp.size(), to);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "open " + to.string() + ": no such file or directory");
  EXPECT_TRUE(files::is_not_found(result.error()));
}

// ---- Install ---------------------------------------------------------------------------

TEST_F(Update, InstallPutsTheNewFileInPlace) {
  write(exe, kOldApp);
  set_mode(exe, 0700);
  auto installed = install("0.4.46");
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_TRUE(*installed);
  EXPECT_EQ(read(exe), kNewApp);
  EXPECT_MODE(exe, 0755u);
  EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
}

TEST_F(Update, InstallDoesNothingUnlessThePublishedVersionIsNewer) {
  write(exe, kOldApp);
  set_mode(exe, 0700);
  for (const char* current : {"0.5.0", "v0.5.0", "0.5.1", "1.0.0", "not a version", ""}) {
    auto installed = install(current);
    ASSERT_TRUE(installed) << current << ": " << installed.error().message();
    EXPECT_FALSE(*installed) << current;
  }
  // Also when the artifact is missing: nothing is looked up.
  release.script({.omit_artifacts = true});
  auto missing = install("0.5.0");
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_FALSE(*missing);
  EXPECT_EQ(artifact_requests(), 0u);
  expect_old_app_untouched();
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Update, InstallOfAMissingArtifactNamesVersionAndKey) {
  write(exe, kOldApp);
  set_mode(exe, 0700);
  release.script({.omit_artifacts = true});
  auto installed = install("0.4.46");
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message(), "release 0.5.0 has no windows-amd64-app");
  EXPECT_EQ(artifact_requests(), 0u);
  expect_old_app_untouched();
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Update, EveryDownloadFailureLeavesTheOldFileAndNoNewFile) {
  const struct {
    const char* name;
    ReleaseScript script;
    std::string message;
  } cases[] = {
      {"404", {.artifact_status = 404}, "download " + release.artifact_url(kKey) + ": 404 Not Found"},
      {"500", {.artifact_status = 500}, "download " + release.artifact_url(kKey) + ": 500 Internal Server Error"},
      {"one byte too long", {.extra_byte = true}, "download does not match the signed manifest"},
      {"upper-case digest", {.upper_case_digest = true}, "download does not match the signed manifest"},
  };
  for (const auto& c : cases) {
    write(exe, kOldApp);
    set_mode(exe, 0700);
    release.script(c.script);
    auto installed = install("0.4.46");
    ASSERT_FALSE(installed) << c.name;
    EXPECT_EQ(installed.error().message(), c.message) << c.name;
    expect_old_app_untouched();
    EXPECT_TRUE(leftovers().empty()) << c.name << ": " << ::testing::PrintToString(leftovers());
  }
}

TEST_F(Update, AnUnreachableArtifactHostLeavesTheOldFile) {
  write(exe, kOldApp);
  set_mode(exe, 0700);
  release::Manifest manifest;
  manifest.version = "0.5.0";
  {
    HttpServer gone;
    manifest.artifacts[kKey] = {gone.url() + "/app.exe", lab::sha256_hex(kNewApp), static_cast<int64_t>(kNewApp.size())};
  }
  auto installed = run_to_completion(appupdate::install(Context::background(), manifest, kKey, exe, "0.4.46"));
  ASSERT_FALSE(installed);
  EXPECT_TRUE(installed.error().message().starts_with("Get \"")) << installed.error().message();
  expect_old_app_untouched();
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Update, AHangingDownloadEndsAtItsLimitAndLeavesTheOldFile) {
  write(exe, kOldApp);
  set_mode(exe, 0700);
  release.script({.hang_artifact = true});
  auto installed = install("0.4.46", {.download_limit = 200ms});
  ASSERT_FALSE(installed);
  EXPECT_TRUE(is(installed.error(), ErrDeadlineExceeded)) << installed.error().message();
  expect_old_app_untouched();
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Update, InstallCreatesAMissingExecutable) {
  auto installed = install("0.4.46");
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_TRUE(*installed);
  EXPECT_EQ(read(exe), kNewApp);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Update, InstallRemovesAStaleOldFileFirstAndOverwritesAStaleNewFile) {
  write(exe, kOldApp);
  write(dir.path() / "parlox-app.exe.old", "stale old");
  write(dir.path() / "parlox-app.exe.new", std::string(300000, 's'));
  auto installed = install("0.4.46");
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_EQ(read(exe), kNewApp);
  EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
}

TEST_F(Update, ADirectoryInTheWayOfTheOldFileStopsTheInstallBeforeTheExecutableMoves) {
  write(exe, kOldApp);
  set_mode(exe, 0700);
  const fs::path old = dir.path() / "parlox-app.exe.old";
  fs::create_directory(old);
  write(old / "keep", "a non-empty directory cannot be removed");
  auto installed = install("0.4.46");
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message(), "rename " + exe.string() + " " + old.string() + ": is a directory");
  expect_old_app_untouched();
  EXPECT_EQ(leftovers(), std::vector<std::string>{"parlox-app.exe.old"});  // the .new file is gone
}

#ifndef _WIN32
// Windows: a folder's read-only attribute does not keep files out of it (its access list
// would, and Wine keeps no access lists).
TEST_F(Update, AReadOnlyDirectoryLeavesTheOldFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "skipped: root writes into read-only directories";
  write(exe, kOldApp);
  set_mode(exe, 0700);
  fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
  auto installed = install("0.4.46");
  fs::permissions(dir.path(), fs::perms::owner_all);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message(), "open " + exe.string() + ".new: permission denied");
  expect_old_app_untouched();
  EXPECT_TRUE(leftovers().empty());
}
#endif

TEST_F(Update, AFailedFinalRenamePutsTheOldFileBack) {
  write(exe, kOldApp);
  set_mode(exe, 0700);
  std::vector<std::pair<fs::path, fs::path>> renames;
  InstallOptions options;
  options.rename = [&](const fs::path& from, const fs::path& to) -> Result<> {
    renames.emplace_back(from, to);
    if (from.extension() == ".new") return fail_with("rename " + from.string() + " " + to.string() + ": access denied");
    return platform::rename_replacing(from, to);
  };
  auto installed = install("0.4.46", options);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message(), "rename " + exe.string() + ".new " + exe.string() + ": access denied");
  const fs::path old = exe.string() + ".old", fresh = exe.string() + ".new";
  const std::vector<std::pair<fs::path, fs::path>> want = {{exe, old}, {fresh, exe}, {old, exe}};
  EXPECT_EQ(renames, want);
  expect_old_app_untouched();
  // The checked new file stays; the next installation overwrites it.
  EXPECT_EQ(leftovers(), std::vector<std::string>{"parlox-app.exe.new"});
  EXPECT_EQ(read(fresh), kNewApp);

  auto again = install("0.4.46");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(read(exe), kNewApp);
  EXPECT_TRUE(leftovers().empty());
}

TEST(Platform, RenameReplacesAnExistingTarget) {
  testing::TempDir dir;
  const fs::path a = dir.path() / "a", b = dir.path() / "b";
  write(a, "A");
  write(b, "B");
  ASSERT_TRUE(platform::rename_replacing(a, b));
  EXPECT_EQ(read(b), "A");
  EXPECT_FALSE(fs::exists(a));
  auto missing = platform::rename_replacing(a, b);
  ASSERT_FALSE(missing);
#ifdef _WIN32
  // The reason is the system's own text for ERROR_FILE_NOT_FOUND (its wording varies).
  EXPECT_TRUE(missing.error().message().starts_with("rename " + a.string() + " " + b.string() + ": "))
      << missing.error().message();
#else
  EXPECT_EQ(missing.error().message(), "rename " + a.string() + " " + b.string() + ": no such file or directory");
#endif
  EXPECT_TRUE(files::is_not_found(missing.error()));
}

}  // namespace
}  // namespace parlox::appupdate
