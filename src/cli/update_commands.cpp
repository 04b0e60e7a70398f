// "latest" and "update-app": the release machinery for the desktop app.
// Neither uses the output modes: one JSON line on success, "error: ..." on failure.
#include <chrono>
#include <filesystem>

#include "appupdate/appupdate.hpp"
#include "base/asio_context.hpp"
#include "base/files.hpp"
#include "base/flags.hpp"
#include "build_config.hpp"
#include "cli/command_flags.hpp"
#include "cli/commands.hpp"
#include "cli/output.hpp"
#include "cli/usage_faults.hpp"

namespace parlox::cli {
namespace {

constexpr std::chrono::seconds kLatestLimit{20};
// Both steps of update-app together; the download inside has its own 10 minutes.
constexpr std::chrono::seconds kUpdateAppLimit{660};
// The one artifact update-app installs.
constexpr const char* kAppArtifact = "windows-amd64-app";

struct LatestJson {
  std::string version;
  static constexpr auto json_members() { return std::tuple{json::member("version", &LatestJson::version)}; }
};

// `installed` carries the install step's own answer. False is still a success: the line is printed
// and the command exits with kExitOk.
struct UpdateAppJson {
  bool installed = false;
  std::string version;
  static constexpr auto json_members() {
    return std::tuple{json::member("installed", &UpdateAppJson::installed),
                      json::member("version", &UpdateAppJson::version)};
  }
};

// Shared by both commands, so a failed request and a failed install give the same exit code; only
// the message tells them apart.
int report(const Error& err) {
  print_error_line("error: " + err.message());
  return kExitFailure;
}

}  // namespace

int run_latest(const Args& args) {
  JsonFlag given(kLatestJson);
  FlagSet flags("latest");
  given.define(flags);
  // A value here means the command is already decided, and it is the exit code to return.
  if (auto done = parse_words("latest", flags, args, true)) return *done;
  if (!no_words_ok("latest", flags)) return kExitUsage;
  const Context ctx = Context::with_timeout(Context::background(), kLatestLimit);
  auto manifest = run_to_completion(appupdate::latest(ctx, build::kReleaseUrl, build::kReleaseKey));
  if (!manifest) return report(manifest.error());
  print_line(json::encode(LatestJson{manifest->version}));
  return kExitOk;
}

int run_update_app(const Args& args) {
  UpdateAppFlags given;
  FlagSet flags("update-app");
  given.define(flags);
  if (auto done = parse_words("update-app", flags, args, true)) return *done;
  const std::string& path = given.path;
  const std::string& current = given.current;
  // Both values are required, and one given as empty text counts as missing. This is checked
  // before any request is made.
  if (path.empty() || current.empty()) {
    usage();
    return kExitUsage;
  }

  // One deadline for both steps: 660 s less the download's own 600 s leaves a minute for the
  // manifest and the rest.
  const Context ctx = Context::with_timeout(Context::background(), kUpdateAppLimit);
  // The lambda captures nothing and takes its inputs by value, so the coroutine frame owns them
  // across each suspension and `current` can be moved on into the install.
  auto result = run_to_completion([](Context ctx, std::string path, std::string current) -> asio::awaitable<Result<UpdateAppJson>> {
    auto manifest = co_await appupdate::latest(ctx, build::kReleaseUrl, build::kReleaseKey);
    if (!manifest) co_return fail_with(manifest.error());
    // Copied out first, because the manifest is moved into the install below and the version is
    // still needed for the result.
    const std::string version = manifest->version;
    // (Arguments built before the co_await: g++ 12 mishandles temporaries beside it.)
    std::string key = kAppArtifact;
    // The conversion is explicit because a path built straight from a narrow string would be read
    // in the system's code page on Windows, which can garble non-ASCII names.
    std::filesystem::path executable = files::path_from_utf8(path);
    auto installed = co_await appupdate::install(ctx, std::move(*manifest), std::move(key), std::move(executable),
                                                 std::move(current));
    if (!installed) co_return fail_with(installed.error());
    co_return UpdateAppJson{*installed, version};
  }(ctx, path, current));
  if (!result) return report(result.error());
  print_line(json::encode(*result));
  return kExitOk;
}

}  // namespace parlox::cli
