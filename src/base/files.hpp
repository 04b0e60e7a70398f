// Whole-file reads and writes with permission bits, and errors that read like the
// platform's own ("open /x/account.json: permission denied") while keeping the error code
// for callers that must tell "no such file" apart.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "base/error.hpp"

namespace parlox::files {

class SystemError : public Error::Node {
 public:
  SystemError(std::string message, std::error_code code) : Error::Node(std::move(message)), code(code) {}
  std::error_code code;
};

// True when `err` is, or wraps, a failure because the file or directory does not exist.
bool is_not_found(const Error& err);
// The failure of `op` on `path` with the C library's error number, in the platform's words:
// "open /x/account.json: permission denied".
Error errno_error(std::string_view op, const std::filesystem::path& path, int err);

// Paths from and to UTF-8 text (command-line words, messages). The narrow forms of
// std::filesystem::path are in the ANSI code page on Windows, so these go through u8string.
inline std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}
inline std::string utf8_string(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

Result<std::string> read_file(const std::filesystem::path& path);
// Puts a file holding exactly `data` at `path`, replacing what was there only once the new
// content is on disk: a crash, a full disk or a failed step leaves the old file as it was
// and no temporary beside it. The new file has the bits `mode`, and is never readable by
// others on its way there (POSIX; Windows has no such bits: the file inherits the folder's
// access list, the user's own under %AppData%).
Result<> write_file(const std::filesystem::path& path, std::string_view data, unsigned mode);
// Moves `from` to `to`, replacing a file that exists at `to` (Windows' plain rename refuses).
Result<> rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to);
// Creates `dir` and its missing parents with `mode`.
Result<> make_dirs(const std::filesystem::path& dir, unsigned mode);
Result<> remove_file(const std::filesystem::path& path);

}  // namespace parlox::files
