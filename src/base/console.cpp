/*
 * Keeps a status line on the terminal while other output passes above it. One mutex guards the
 * status text and the writes, so erasing, writing and redrawing happen as a unit. The functions
 * ending in _locked do not take it themselves; their caller must hold it.
 */
#include "base/console.hpp"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>

#include "base/text.hpp"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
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
    // A zero count ends the attempt too, as retrying it could loop forever; the rest of the line
    // is dropped.
    if (n <= 0) return;
    line.remove_prefix(static_cast<size_t>(n));
  }
}

// The width of the terminal on standard output as it is now: it may have been resized.
std::optional<std::size_t> terminal_columns() {
#ifdef _WIN32
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!::GetConsoleScreenBufferInfo(::GetStdHandle(STD_OUTPUT_HANDLE), &info)) return std::nullopt;
  // Both window edges are inclusive: 0 to 79 makes 80 columns.
  const int columns = info.srWindow.Right - info.srWindow.Left + 1;
  if (columns <= 0) return std::nullopt;
  return static_cast<std::size_t>(columns);
#else
  winsize size{};
  if (::ioctl(1, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return std::nullopt;
  return size.ws_col;
#endif
}

void draw_status_locked() {
  const auto columns = terminal_columns();
  // Without a known width the text goes out uncut. A one-column terminal still gets 1, since a
  // limit of 0 would leave nothing.
  const std::string shown = columns ? fit_line(status, *columns > 1 ? *columns - 1 : 1) : status;
  write_locked(Stream::out, "\r" + shown + "\x1b[K");
}

}  // namespace

void write(Stream stream, std::string_view line) {
  std::lock_guard lock(mu);
  if (status.empty()) {
    write_locked(stream, line);
    return;
  }
  // The status lives on standard output, so it is erased there even when the line goes to standard
  // error.
  write_locked(Stream::out, kEraseLine);
  write_locked(stream, line);
  draw_status_locked();
}

void show_status(std::string_view text) {
  std::lock_guard lock(mu);
  status = text;
  if (!status.empty()) draw_status_locked();
}

std::string fit_line(std::string_view text, std::size_t columns) {
  if (text::utf8_width(text) <= columns) return std::string(text);
  if (columns == 0) return {};
  std::string out;
  std::size_t kept = 0;
  // Stops one short to leave room for the ellipsis: "status" in 4 columns becomes "sta…".
  while (!text.empty() && kept + 1 < columns) {
    const std::size_t n = std::max<std::size_t>(1, text::utf8_sequence_length(text));
    out.append(text.substr(0, n));
    text.remove_prefix(n);
    ++kept;
  }
  return out + "\u2026";
}

void clear_status() {
  std::lock_guard lock(mu);
  if (status.empty()) return;
  status.clear();
  write_locked(Stream::out, kEraseLine);
}

}  // namespace parlox::console
