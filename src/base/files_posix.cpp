#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace parlox::files {
namespace {

Error system_error(std::string_view op, const std::filesystem::path& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return Error::make<SystemError>(std::string(op) + " " + path.string() + ": " + reason,
                                  std::error_code(err, std::generic_category()));
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

bool is_not_found(const Error& err) {
  const auto* sys = err.as<SystemError>();
  return sys != nullptr && sys->code == std::errc::no_such_file_or_directory;
}

Result<std::string> read_file(const std::filesystem::path& path) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return fail_with(system_error("open", path, errno));
  std::string data;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(file.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_with(system_error("read", path, errno));
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
  }
}

Result<> write_file(const std::filesystem::path& path, std::string_view data, unsigned mode) {
  Fd file{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode)};
  if (file.fd < 0) return fail_with(system_error("open", path, errno));
  // open() applies `mode` to a new file only: one that existed keeps its bits, which may
  // let others read what is about to be written (a bearer token). Set them before writing.
  if (::fchmod(file.fd, static_cast<mode_t>(mode)) != 0) return fail_with(system_error("chmod", path, errno));
  while (!data.empty()) {
    const ssize_t n = ::write(file.fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_with(system_error("write", path, errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(file.fd) != 0) {
    file.fd = -1;
    return fail_with(system_error("close", path, errno));
  }
  file.fd = -1;
  return {};
}

Result<> make_dirs(const std::filesystem::path& dir, unsigned mode) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail_with(system_error("mkdir", dir, ENOTDIR));
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto r = make_dirs(dir.parent_path(), mode); !r) return r;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return fail_with(system_error("mkdir", dir, errno));
  return {};
}

Result<> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return fail_with(system_error("remove", path, errno));
  return {};
}

}  // namespace parlox::files
