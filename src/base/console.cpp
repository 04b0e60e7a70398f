#include "base/console.hpp"

#include <cerrno>
#include <mutex>
#include <string>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace parlox::console {

namespace {

constexpr std::string_view kEraseLine = "\r\x1b[K";

std::mutex mu;
std::string status;  // what the status line shows; empty: none is shown

void write_locked(Stream stream, std::string_view line) {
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

void draw_status_locked() { write_locked(Stream::out, "\r" + status + "\x1b[K"); }

}  // namespace

void write(Stream stream, std::string_view line) {
  std::lock_guard lock(mu);
  if (status.empty()) {
    write_locked(stream, line);
    return;
  }
  write_locked(Stream::out, kEraseLine);
  write_locked(stream, line);
  draw_status_locked();
}

void show_status(std::string_view text) {
  std::lock_guard lock(mu);
  status = text;
  if (!status.empty()) draw_status_locked();
}

void clear_status() {
  std::lock_guard lock(mu);
  if (status.empty()) return;
  status.clear();
  write_locked(Stream::out, kEraseLine);
}

}  // namespace parlox::console
