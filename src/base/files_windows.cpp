// The Windows twin of files_posix.cpp: the C runtime's wide-character calls, so that paths
// with any characters work; no permission bits (the folder's access list applies).
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <algorithm>
#include <cstring>

#include "base/files.hpp"

namespace parlox::files {
namespace {

Error system_error(std::string_view op, const std::filesystem::path& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return Error::make<SystemError>(std::string(op) + " " + utf8_string(path) + ": " + reason,
                                  std::error_code(err, std::generic_category()));
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::_close(fd);
  }
};

}  // namespace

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
      return fail_with(system_error("read", path, EISDIR));
    }
    return fail_with(system_error("open", path, err));
  }
  std::string data;
  char buf[16384];
  for (;;) {
    const int n = ::_read(file.fd, buf, sizeof buf);
    if (n < 0) return fail_with(system_error("read", path, errno));
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
  }
}

Result<> write_file(const std::filesystem::path& path, std::string_view data, unsigned) {
  Fd file{::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE)};
  if (file.fd < 0) return fail_with(system_error("open", path, errno));
  while (!data.empty()) {
    const unsigned chunk = static_cast<unsigned>(std::min<size_t>(data.size(), 1u << 30));
    const int n = ::_write(file.fd, data.data(), chunk);
    if (n < 0) return fail_with(system_error("write", path, errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  const int fd = file.fd;
  file.fd = -1;
  if (::_close(fd) != 0) return fail_with(system_error("close", path, errno));
  return {};
}

Result<> make_dirs(const std::filesystem::path& dir, unsigned mode) {
  if (dir.empty()) return {};
  struct _stat64 st {};
  if (::_wstat64(dir.c_str(), &st) == 0) {
    if ((st.st_mode & _S_IFDIR) != 0) return {};
    return fail_with(system_error("mkdir", dir, ENOTDIR));
  }
  // A drive's root ("C:\") has itself as its parent.
  if (dir.has_parent_path() && dir.parent_path() != dir && dir.parent_path() != dir.root_path()) {
    if (auto r = make_dirs(dir.parent_path(), mode); !r) return r;
  }
  if (::_wmkdir(dir.c_str()) != 0 && errno != EEXIST) return fail_with(system_error("mkdir", dir, errno));
  return {};
}

Result<> remove_file(const std::filesystem::path& path) {
  if (::_wunlink(path.c_str()) != 0) return fail_with(system_error("remove", path, errno));
  return {};
}

}  // namespace parlox::files
