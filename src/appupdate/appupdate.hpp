// The app's self-update: fetch and verify the published manifest, download
// one artifact against its signed digest and size, and put it in place of the app's
// executable, keeping the old file aside until the new one is in place.
//
// For an executable P the download goes to "P.new" and the old file moves to "P.old". On
// disk an installation passes through: P; P + P.new; P.old + P.new; P.old + P (new); P (new).
// Every failure either leaves the old P untouched or moves it back under P.
//
// The release endpoint's URL and the release public key are the callers' to give (the
// command handlers pass the build settings; tests pass their own).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "release/release.hpp"

namespace parlox::appupdate {

// The signed document is read through this limit; a JSON value running past it is cut.
inline constexpr size_t kManifestLimit = 1 << 20;  // 1 MiB
// A download (request and whole transfer) under the caller's context.
inline constexpr std::chrono::minutes kDownloadLimit{10};

// GETs the release endpoint and verifies the first JSON value of the answer as a
// `release::Signed` with `public_key`. Transport and JSON errors are given back unchanged; a
// status other than 200 gives "read <url>: <status line>".
boost::asio::awaitable<Result<release::Manifest>> latest(Context ctx, std::string url, std::string public_key);

// GETs `url` into `destination` (created 0755, or truncated), reading at most `size` + 1
// bytes; succeeds when exactly `size` bytes came and their lower-case hex SHA-256 equals
// `sha256` as text, else "download does not match the signed manifest". `limit` bounds the
// request and the transfer (kDownloadLimit unless a test shortens it). Never removes the
// destination.
boost::asio::awaitable<Result<>> download(Context ctx, std::string url, std::string sha256, int64_t size,
                                          std::filesystem::path destination, Context::Clock::duration limit);

// What `install` may be given besides its inputs: shorter limits and a failing rename for
// tests.
struct InstallOptions {
  Context::Clock::duration download_limit = kDownloadLimit;
  // Empty: platform::rename_replacing.
  std::function<Result<>(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
};

// Installs `manifest`'s artifact `key` at `executable` when the manifest's version is newer
// than `current` (by `release::Newer`). Gives false, touching nothing, when it is not.
boost::asio::awaitable<Result<bool>> install(Context ctx, release::Manifest manifest, std::string key,
                                             std::filesystem::path executable, std::string current,
                                             InstallOptions options);
boost::asio::awaitable<Result<bool>> install(Context ctx, release::Manifest manifest, std::string key,
                                             std::filesystem::path executable, std::string current);

// The lower-case hex SHA-256 of `data`.
std::string sha256_hex(std::string_view data);

}  // namespace parlox::appupdate
