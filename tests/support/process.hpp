// Runs a program as a child process and collects what it wrote and how it ended.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace parlox::testing {

struct ProcessResult {
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::map<std::string, std::string> env;  // added to (or replacing in) the parent's
  std::optional<std::string> stdin_text;   // written, then standard input is closed
  bool keep_stdin_open = false;            // otherwise standard input is /dev/null
  // Standard input, output and error on a terminal of its own of this many columns (its
  // controlling terminal, as a shell's window is, with TERM=xterm unless `env` says);
  // everything written there is `out`. `hang_up()` closes the terminal.
  std::optional<unsigned short> terminal_columns;
  // Runs as this user (and group of the same number); needs root.
  std::optional<unsigned> user;
};

// A running child; `finish` waits for it to exit.
class Process {
 public:
  Process(const std::string& program, const std::vector<std::string>& args, const ProcessOptions& options = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  void write_stdin(const std::string& text);
  void close_stdin();
  // Stops reading the child's standard output, as a reader that went away would: its next
  // write there fails (or raises SIGPIPE, if it lets it).
  void close_stdout();
  // What the child has written to standard output so far (as far as read).
  const std::string& output() const { return result_.out; }
  void send_signal(int sig);
  // Closes the child's terminal, as closing its window does: the system sends it SIGHUP.
  void hang_up();
  int pid() const { return pid_; }
  // Waits until the child has written `text` to standard output or `timeout` passes.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout);
  ProcessResult finish();

 private:
  void pump(int timeout_ms);
  int pid_ = -1;
  int stdin_ = -1, stdout_ = -1, stderr_ = -1;
  ProcessResult result_;
};

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& options = {});

}  // namespace parlox::testing
