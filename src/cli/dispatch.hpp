// The entry point's work: the command word looked up in the table, and the words that are
// not commands (help, version, a typo).
#pragma once

#include <string>
#include <vector>

namespace parlox::cli {

// Runs the command of the process's words (`argv[0]` is the program) and gives the exit code.
int dispatch(const std::vector<std::string>& argv);

}  // namespace parlox::cli
