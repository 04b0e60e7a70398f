// The command handlers. Each takes the words after the command word and returns the
// process's exit code.
#pragma once

#include <string>
#include <vector>

namespace parlox::cli {

using Args = std::vector<std::string>;

int runWhoami(const Args& args);
int runLogout();

}  // namespace parlox::cli
