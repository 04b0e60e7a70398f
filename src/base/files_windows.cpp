// The Windows twin of files_posix.cpp: the C runtime's wide-character calls, so that paths
// with any characters work; no permission bits (the folder's access list applies).
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "base/files.hpp"

namespace parlox::files {
namespace {

// `subject` names what the operation acted on: one path, or "from to" for a rename. The
// system's texts begin upper-case and end in ".\r\n"; the C runtime's and ours do not.
Error subject_error(std::string_view op, std::string_view subject, std::error_code code) {
  std::string reason = code.message();
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == '.')) reason.pop_back();
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return Error::make<SystemError>(std::string(op) + " " + std::string(subject) + ": " + reason, code);
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::_close(fd);
  }
};

// The temporary that a whole-file write fills; removed unless it was renamed into place.
struct TempFile {
  std::filesystem::path path;
  bool placed = false;
  ~TempFile() {
    if (!path.empty() && !placed) ::_wunlink(path.c_str());
  }
};

// A new file beside `path` under a name no one has taken (Windows has no mkstemp for wide
// names); `temp` names it once it exists.
int create_beside(const std::filesystem::path& path, TempFile& temp) {
  std::random_device seed;
  std::mt19937 random(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    wchar_t suffix[16];
    std::swprintf(suffix, 16, L".%08x", static_cast<unsigned>(random()));
    const std::filesystem::path candidate = std::filesystem::path(path).concat(suffix);
    const int fd = ::_wopen(candidate.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                            _S_IREAD | _S_IWRITE);
    if (fd >= 0) {
      temp.path = candidate;
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

}  // namespace

Error errno_error(std::string_view op, const std::filesystem::path& path, int err) {
  return subject_error(op, utf8_string(path), std::error_code(err, std::generic_category()));
}

bool is_not_found(const Error& err) {
  const auto* sys = err.as<SystemError>();
  return sys != nullptr && sys->code == std::errc::no_such_file_or_directory;
}

Result<std::string> read_file(const std::filesystem::path& path) {
  Fd file{::_wopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT)};
  if (file.fd < 0) {
    const int err = errno;
    // Windows refuses to open a directory as "permission denied", which would send the user
    // after access rights; POSIX opens it and fails the read, and that is what we report.
    struct _stat64 st {};
    if (err == EACCES && ::_wstat64(path.c_str(), &st) == 0 && (st.st_mode & _S_IFDIR) != 0) {
      return fail_with(errno_error("read", path, EISDIR));
    }
    return fail_with(errno_error("open", path, err));
  }
  std::string data;
  char buf[16384];
  for (;;) {
    const int n = ::_read(file.fd, buf, sizeof buf);
    if (n < 0) return fail_with(errno_error("read", path, errno));
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
  }
}

Result<> write_file(const std::filesystem::path& path, std::string_view data, unsigned) {
  TempFile temp;
  Fd file{create_beside(path, temp)};
  if (file.fd < 0) return fail_with(errno_error("open", path, errno));
  while (!data.empty()) {
    const unsigned chunk = static_cast<unsigned>(std::min<size_t>(data.size(), 1u << 30));
    const int n = ::_write(file.fd, data.data(), chunk);
    if (n < 0) return fail_with(errno_error("write", path, errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  // Renamed before its data reached the disk, the file could come back empty after a crash.
  if (::_commit(file.fd) != 0) return fail_with(errno_error("sync", path, errno));
  const int fd = file.fd;
  file.fd = -1;
  if (::_close(fd) != 0) return fail_with(errno_error("close", path, errno));
  if (auto renamed = rename_replacing(temp.path, path); !renamed) return renamed;
  temp.placed = true;
  return {};
}

Result<> rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Write-through: the call returns once the move is on disk, as a POSIX rename is after
  // the directory's sync.
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    auto code = std::error_code(static_cast<int>(::GetLastError()), std::system_category());
    // Windows refuses to replace a directory as "access denied", which would send the user
    // after access rights; POSIX names the directory, and so do we.
    std::error_code ignored;
    if (code.value() == ERROR_ACCESS_DENIED && std::filesystem::is_directory(to, ignored)) {
      code = std::make_error_code(std::errc::is_a_directory);
    }
    return fail_with(subject_error("rename", utf8_string(from) + " " + utf8_string(to), code));
  }
  return {};
}

Result<> make_dirs(const std::filesystem::path& dir, unsigned mode) {
  if (dir.empty()) return {};
  struct _stat64 st {};
  if (::_wstat64(dir.c_str(), &st) == 0) {
    if ((st.st_mode & _S_IFDIR) != 0) return {};
    return fail_with(errno_error("mkdir", dir, ENOTDIR));
  }
  // A drive's root ("C:\") has itself as its parent.
  if (dir.has_parent_path() && dir.parent_path() != dir && dir.parent_path() != dir.root_path()) {
    if (auto r = make_dirs(dir.parent_path(), mode); !r) return r;
  }
  if (::_wmkdir(dir.c_str()) != 0 && errno != EEXIST) return fail_with(errno_error("mkdir", dir, errno));
  return {};
}

Result<> remove_file(const std::filesystem::path& path) {
  if (::_wunlink(path.c_str()) != 0) return fail_with(errno_error("remove", path, errno));
  return {};
}

}  // namespace parlox::files
