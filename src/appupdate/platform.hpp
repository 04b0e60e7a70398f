// The file operations of a self-update that differ by platform: the executable's new file,
// created with the permission bits an executable needs, and the rename that replaces an
// existing target (the files seam's: POSIX rename(2), MoveFileExW on Windows, where a plain
// rename refuses an existing target).
//
// Errors read like the platform's own ("rename /a/app /a/app.old: permission denied") and
// are `files::SystemError`s, so `files::is_not_found` tells a missing file apart.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.hpp"
#include "base/files.hpp"

namespace parlox::appupdate::platform {

// A file open for writing only. Closed by `close`, or quietly by the destructor.
class OutputFile {
 public:
  // Creates `path` (0755 where the file system has permission bits) or truncates it.
  static Result<OutputFile> create(const std::filesystem::path& path);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  OutputFile(const OutputFile&) = delete;
  ~OutputFile();

  Result<> write(std::string_view data);
  Result<> close();

 private:
  OutputFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_ = -1;
};

// Moves `from` to `to`, replacing a file that exists at `to`.
using files::rename_replacing;

// Removes a file (or an empty directory), ignoring every failure.
void remove_quietly(const std::filesystem::path& path);

}  // namespace parlox::appupdate::platform
