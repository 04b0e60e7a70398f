#include "support/process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>

namespace parlox::testing {

namespace {

// A new terminal of `columns` columns: the controller's end and the device's, both open.
std::pair<int, int> open_terminal(unsigned short columns) {
  const int controller = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (controller < 0 || ::grantpt(controller) != 0 || ::unlockpt(controller) != 0) {
    throw std::runtime_error("posix_openpt");
  }
  const int device = ::open(::ptsname(controller), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (device < 0) throw std::runtime_error("open the terminal's device");
  const winsize size{.ws_row = 24, .ws_col = columns, .ws_xpixel = 0, .ws_ypixel = 0};
  ::ioctl(device, TIOCSWINSZ, &size);
  return {controller, device};
}

}  // namespace

Process::Process(const std::string& program, const std::vector<std::string>& args, const ProcessOptions& options) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  // The child holds the device from the fork on: a terminal whose device nobody holds reads
  // as hung up.
  const auto [terminal, device] =
      options.terminal_columns ? open_terminal(*options.terminal_columns) : std::pair<int, int>{-1, -1};
  const bool feed_stdin = options.keep_stdin_open || options.stdin_text.has_value();
  pid_ = ::fork();
  if (pid_ == 0) {
    if (terminal >= 0) {
      // A session of its own whose controlling terminal is the new one.
      ::setsid();
      ::ioctl(device, TIOCSCTTY, 0);
      for (int fd = 0; fd <= 2; ++fd) ::dup2(device, fd);
      if (!options.env.contains("TERM")) ::setenv("TERM", "xterm", 1);
    } else {
      if (feed_stdin) {
        ::dup2(in[0], 0);
      } else {
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
      }
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
    }
    ::signal(SIGPIPE, SIG_DFL);  // as a shell starts it, whatever this process does
    if (options.user &&
        (::setgroups(0, nullptr) != 0 || ::setgid(*options.user) != 0 || ::setuid(*options.user) != 0)) {
      ::_exit(126);
    }
    for (const auto& [name, value] : options.env) ::setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (terminal >= 0) {
    ::close(device);
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    stdout_ = terminal;
    return;
  }
  stdin_ = in[1];
  stdout_ = out[0];
  stderr_ = err[0];
  if (options.stdin_text) {
    const std::string& text = *options.stdin_text;
    (void)!::write(stdin_, text.data(), text.size());
    if (!options.keep_stdin_open) close_stdin();
  } else if (!feed_stdin) {
    close_stdin();
  }
}

Process::~Process() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  close_stdin();
  if (stdout_ >= 0) ::close(stdout_);
  if (stderr_ >= 0) ::close(stderr_);
}

void Process::write_stdin(const std::string& text) {
  if (stdin_ >= 0) (void)!::write(stdin_, text.data(), text.size());
}

void Process::close_stdin() {
  if (stdin_ >= 0) ::close(stdin_);
  stdin_ = -1;
}

void Process::close_stdout() {
  if (stdout_ >= 0) ::close(stdout_);
  stdout_ = -1;
}

void Process::send_signal(int sig) { ::kill(pid_, sig); }

void Process::hang_up() { close_stdout(); }

void Process::pump(int timeout_ms) {
  pollfd fds[2] = {{stdout_, POLLIN, 0}, {stderr_, POLLIN, 0}};
  if (::poll(fds, 2, timeout_ms) <= 0) return;
  char buf[4096];
  for (int i = 0; i < 2; ++i) {
    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
    int& fd = i == 0 ? stdout_ : stderr_;
    if (n <= 0) {
      ::close(fd);
      fd = -1;
    } else {
      (i == 0 ? result_.out : result_.err).append(buf, static_cast<size_t>(n));
    }
  }
}

bool Process::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (result_.out.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= until || stdout_ < 0) return false;
    pump(20);
  }
  return true;
}

ProcessResult Process::finish() {
  // poll() skips closed (negative) descriptors, so this drains whichever is still open.
  while (stdout_ >= 0 || stderr_ >= 0) pump(1000);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  if (WIFEXITED(status)) result_.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result_.signal = WTERMSIG(status);
  return result_;
}

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& options) {
  Process process(program, args, options);
  return process.finish();
}

}  // namespace parlox::testing
