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
// Creates or truncates `path` and writes `data` whole; the file has the bits `mode` before
// anything is written, whether it is new or existed with other bits (POSIX; Windows has
// no such bits: the file inherits the folder's access list, the user's own under %AppData%).
Result<> write_file(const std::filesystem::path& path, std::string_view data, unsigned mode);
// Creates `dir` and its missing parents with `mode`.
Result<> make_dirs(const std::filesystem::path& dir, unsigned mode);
Result<> remove_file(const std::filesystem::path& path);

}  // namespace parlox::files
