/*
 * Owns one file descriptor behind a move-only handle, using the C runtime's calls on Windows and
 * POSIX calls elsewhere. The path travels with the descriptor only to name the file in errors. A
 * descriptor of -1 means nothing is owned: a move or a close leaves that state, and the destructor
 * then does nothing.
 */
#include "appupdate/platform.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/files.hpp"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace parlox::appupdate::platform {
using files::errno_error;

#ifdef _WIN32
Result<OutputFile> OutputFile::create(const std::filesystem::path& path) {
  // Windows keeps no Unix permission bits; the file is writable and runs by its extension.
  const int fd = ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
  if (fd < 0) return fail_with(errno_error("open", path, errno));
  return OutputFile(path, fd);
}
#else
Result<OutputFile> OutputFile::create(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return fail_with(errno_error("open", path, errno));
  return OutputFile(path, fd);
}
#endif

OutputFile::OutputFile(OutputFile&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) { other.fd_ = -1; }

OutputFile::~OutputFile() {
  if (fd_ >= 0) {
#ifdef _WIN32
    ::_close(fd_);
#else
    ::close(fd_);
#endif
  }
}

Result<> OutputFile::write(std::string_view data) {
  while (!data.empty()) {
#ifdef _WIN32
    // _write takes an unsigned count but returns an int, so each piece is capped at 1 GiB, which
    // fits both.
    const unsigned chunk = static_cast<unsigned>(std::min<size_t>(data.size(), 1u << 30));
    const int n = ::_write(fd_, data.data(), chunk);
#else
    const ssize_t n = ::write(fd_, data.data(), data.size());
#endif
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_with(errno_error("write", path_, errno));
    // The system may take fewer bytes than offered; the next round offers the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<> OutputFile::close() {
  const int fd = fd_;
  // Given up before the close, so the destructor does not close the number again after a failure,
  // when it may already belong to another file.
  fd_ = -1;
#ifdef _WIN32
  if (::_close(fd) != 0) return fail_with(errno_error("close", path_, errno));
#else
  if (::close(fd) != 0) return fail_with(errno_error("close", path_, errno));
#endif
  return {};
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace parlox::appupdate::platform
