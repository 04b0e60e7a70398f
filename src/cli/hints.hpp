// One line after an error that a user can act on, saying what to check. Only in text mode:
// the desktop app words its own advice.
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "cli/output.hpp"

namespace parlox::cli {

// What the user can check when the service does not answer.
inline constexpr std::string_view kCheckApiFlag = "the --api URL";
inline constexpr std::string_view kCheckAccountApi = "the account's API URL (parlox login --api URL signs in to another)";
inline constexpr std::string_view kCheckNetworkOnly = "";

// Whether `err` says that nothing answered: no connection could be made to the server, or
// its answer did not come in time.
bool service_unreachable(const Error& err);

// Reports `err` through `out.fail` and, in text mode when the service was unreachable, adds
// "hint: check <what> and this PC's network connection" on standard error. Gives fail's
// exit code.
int fail_with_hint(const Output& out, const Error& err, std::string_view what);

}  // namespace parlox::cli
