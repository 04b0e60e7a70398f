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

Result<std::string> read_file(const std::filesystem::path& path);
// Creates or truncates `path` and writes `data` whole; the file has the bits `mode` before
// anything is written, whether it is new or existed with other bits (POSIX).
Result<> write_file(const std::filesystem::path& path, std::string_view data, unsigned mode);
// Creates `dir` and its missing parents with `mode`.
Result<> make_dirs(const std::filesystem::path& dir, unsigned mode);
Result<> remove_file(const std::filesystem::path& path);

}  // namespace parlox::files
