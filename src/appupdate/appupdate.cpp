#include "appupdate/appupdate.hpp"

#include <openssl/evp.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "appupdate/platform.hpp"
#include "base/files.hpp"
#include "base/http.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace parlox::appupdate {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

fs::path with_suffix(const fs::path& path, const char* suffix) {
  fs::path out = path;
  out += suffix;
  return out;
}

// A GET whose body is read up to `body_limit`; any status but 200 fails as "<verb> <url>: <status line>".
asio::awaitable<Result<http::Response>> get_ok(Context ctx, const std::string& url, size_t body_limit,
                                               std::string_view verb) {
  http::Options options;
  options.body_limit = body_limit;
  http::Request request;
  request.url = url;
  auto response = co_await http::send_once(std::move(ctx), std::move(request), std::move(options));
  if (!response) co_return fail_with(response.error());
  if (response->status != 200) co_return fail_with(std::string(verb) + " " + url + ": " + response->status_line());
  co_return response;
}

}  // namespace

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  return text::to_hex(std::span<const std::uint8_t>(digest, length));
}

asio::awaitable<Result<release::Manifest>> latest(Context ctx, std::string url, std::string public_key) {
  auto response = co_await get_ok(ctx, url, kManifestLimit, "read");
  if (!response) co_return fail_with(response.error());

  release::Signed document;
  if (auto decoded = json::decode_first(response->body, document); !decoded) {
    // A read that broke off inside the value is the cause, not the cut-off JSON.
    if (response->body_error && !response->truncated) co_return fail_with(*response->body_error);
    co_return fail_with(decoded.error());
  }
  co_return document.verify(public_key);
}

asio::awaitable<Result<>> download(Context ctx, std::string url, std::string sha256, int64_t size,
                                   fs::path destination, Context::Clock::duration limit) {
  // One byte past the announced size is enough to tell that the file is too long.
  const size_t body_limit = size < 0 ? 0 : static_cast<size_t>(size) + 1;
  auto response = co_await get_ok(Context::with_timeout(ctx, limit), url, body_limit, "download");
  if (!response) co_return fail_with(response.error());

  auto file = platform::OutputFile::create(destination);
  if (!file) co_return fail_with(file.error());
  // The client has read the body (at most size + 1 bytes); what it read goes to the file.
  Result<> copied = file->write(response->body);
  if (copied && response->body_error) copied = fail_with(*response->body_error);
  const Result<> closed = file->close();
  if (!copied) co_return copied;
  if (!closed) co_return closed;

  if (response->body.size() != static_cast<uint64_t>(size) || size < 0 || sha256_hex(response->body) != sha256) {
    co_return fail_with("download does not match the signed manifest");
  }
  co_return Result<>{};
}

asio::awaitable<Result<bool>> install(Context ctx, release::Manifest manifest, std::string key, fs::path executable,
                                      std::string current, InstallOptions options) {
  if (!release::newer(manifest.version, current)) co_return false;
  const auto found = manifest.artifacts.find(key);
  if (found == manifest.artifacts.end()) co_return fail_with("release " + manifest.version + " has no " + key);
  const release::Artifact& artifact = found->second;
  const auto rename = options.rename ? options.rename : platform::rename_replacing;

  const fs::path fresh = with_suffix(executable, ".new");
  const fs::path old = with_suffix(executable, ".old");
  auto downloaded = co_await download(ctx, artifact.url, artifact.sha256, artifact.size, fresh, options.download_limit);
  if (!downloaded) {
    platform::remove_quietly(fresh);
    co_return fail_with(downloaded.error());
  }
  // Normally left over from the previous installation.
  platform::remove_quietly(old);
  if (auto aside = rename(executable, old); !aside && !files::is_not_found(aside.error())) {
    platform::remove_quietly(fresh);
    co_return fail_with(aside.error());
  }
  if (auto placed = rename(fresh, executable); !placed) {
    (void)rename(old, executable);
    co_return fail_with(placed.error());
  }
  // Where it cannot go yet (a running executable on Windows), the next installation removes it.
  platform::remove_quietly(old);
  co_return true;
}

asio::awaitable<Result<bool>> install(Context ctx, release::Manifest manifest, std::string key, fs::path executable,
                                      std::string current) {
  return install(std::move(ctx), std::move(manifest), std::move(key), std::move(executable), std::move(current),
                 InstallOptions{});
}

}  // namespace parlox::appupdate
