#include "base/system.hpp"

#include <spawn.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string_view>

extern char** environ;

namespace parlox::sys {

std::string host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::string system_program(const std::string& name) { return name; }

std::vector<std::string> utf8_arguments(int argc, char** argv) { return {argv, argv + argc}; }

void prepare_standard_streams() {
  // A reader that went away (`| head -1`, a desktop app that closed our output) must not
  // kill the program at its next line: the write fails quietly and the clean-up (closing
  // the tunnel, stopping the play session) still runs. No socket write here wants SIGPIPE
  // either; they all report EPIPE.
  ::signal(SIGPIPE, SIG_IGN);
}

// A dumb terminal (TERM=dumb, as editors' shells set it) moves the cursor but erases nothing.
bool output_redraws_in_place() {
  if (::isatty(1) != 1) return false;
  const char* term = std::getenv("TERM");
  return term == nullptr || std::string_view(term) != "dumb";
}

bool start_detached(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  return ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) == 0;
}

}  // namespace parlox::sys
