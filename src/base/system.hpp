// The few facts and actions of the operating system that commands need.
#pragma once

#include <string>
#include <vector>

namespace parlox::sys {

// The computer's name, or empty when it cannot be read.
std::string host_name();

// Starts `program` with `args` (found on the PATH; never through a shell) and does not
// wait for it. False when it could not be started.
bool start_detached(const std::string& program, const std::vector<std::string>& args);

}  // namespace parlox::sys
