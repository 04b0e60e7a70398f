#include "base/console.hpp"

#include <cerrno>
#include <mutex>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace parlox::console {

void write(Stream stream, std::string_view line) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  const int fd = static_cast<int>(stream);
  while (!line.empty()) {
#ifdef _WIN32
    const int n = ::_write(fd, line.data(), static_cast<unsigned>(line.size()));
#else
    const ssize_t n = ::write(fd, line.data(), line.size());
#endif
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace parlox::console
