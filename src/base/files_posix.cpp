#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace parlox::files {
namespace {

// `subject` names what the operation acted on: one path, or "from to" for a rename.
Error subject_error(std::string_view op, std::string_view subject, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return Error::make<SystemError>(std::string(op) + " " + std::string(subject) + ": " + reason,
                                  std::error_code(err, std::generic_category()));
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The temporary that a whole-file write fills; removed unless it was renamed into place.
struct TempFile {
  std::string path;
  bool placed = false;
  ~TempFile() {
    if (!path.empty() && !placed) ::unlink(path.c_str());
  }
};

// A rename is durable only once the directory holding the new name reaches the disk too.
// Some file systems cannot sync a directory; the file is then as safe as they make it.
void sync_directory(const std::filesystem::path& dir) {
  Fd handle{::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (handle.fd >= 0) (void)::fsync(handle.fd);
}

}  // namespace

Error errno_error(std::string_view op, const std::filesystem::path& path, int err) {
  return subject_error(op, path.native(), err);
}

bool is_not_found(const Error& err) {
  const auto* sys = err.as<SystemError>();
  return sys != nullptr && sys->code == std::errc::no_such_file_or_directory;
}

Result<std::string> read_file(const std::filesystem::path& path) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return fail_with(errno_error("open", path, errno));
  std::string data;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(file.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_with(errno_error("read", path, errno));
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
  }
}

Result<> write_file(const std::filesystem::path& path, std::string_view data, unsigned mode) {
  // Beside the file, so that the rename stays within one file system. mkostemp makes the
  // file 0600 and never opens one that someone else put there first.
  TempFile temp{path.string() + ".XXXXXX"};
  Fd file{::mkostemp(temp.path.data(), O_CLOEXEC)};
  if (file.fd < 0) {
    const int err = errno;
    temp.path.clear();
    return fail_with(errno_error("open", path, err));
  }
  // The umask may have taken away bits that `mode` asks for, or `mode` may allow more.
  if (::fchmod(file.fd, static_cast<mode_t>(mode)) != 0) return fail_with(errno_error("chmod", path, errno));
  while (!data.empty()) {
    const ssize_t n = ::write(file.fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_with(errno_error("write", path, errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  // Renamed before its data reached the disk, the file could come back empty after a crash.
  if (::fsync(file.fd) != 0) return fail_with(errno_error("sync", path, errno));
  const int fd = file.fd;
  file.fd = -1;
  if (::close(fd) != 0) return fail_with(errno_error("close", path, errno));
  if (auto renamed = rename_replacing(temp.path, path); !renamed) return renamed;
  temp.placed = true;
  sync_directory(path.parent_path());
  return {};
}

Result<> rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return fail_with(subject_error("rename", from.string() + " " + to.string(), errno));
  }
  return {};
}

Result<> make_dirs(const std::filesystem::path& dir, unsigned mode) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail_with(errno_error("mkdir", dir, ENOTDIR));
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto r = make_dirs(dir.parent_path(), mode); !r) return r;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return fail_with(errno_error("mkdir", dir, errno));
  return {};
}

Result<> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return fail_with(errno_error("remove", path, errno));
  return {};
}

}  // namespace parlox::files
