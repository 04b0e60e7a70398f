// One line after an error that a user can act on, saying what to check. Only in text mode:
// the desktop app words its own advice from the error's reason.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "cli/output.hpp"
#include "cli/reasons.hpp"

namespace parlox::cli {

// What the user can check when the service does not answer.
inline constexpr std::string_view kCheckApiFlag = "the --api URL";
inline constexpr std::string_view kCheckAccountApi = "the account's API URL (parlox login --api URL signs in to another)";
inline constexpr std::string_view kCheckNetworkOnly = "";

// The service answered the offer's request but passed on no answer of the host's.
inline constexpr std::string_view kHostSilentHint =
    "hint: the service answered but the host did not: check that the host PC is on and online, and that its parlox "
    "agent runs";

// What this side saw when no path was found, before the explanation.
inline constexpr std::string_view kNoPathSeen = "this side saw: ";

// Reports `err` through `out.fail` (with `reason`, or the error's own) and, in text mode,
// adds the line that fits: for an unreachable service "hint: check <what> and this PC's
// network connection", for a host that never answered `kHostSilentHint`, for no path what
// this side saw (`kNoPathSeen`). Gives fail's
// exit code.
int fail_with_hint(const Output& out, const Error& err, std::string_view what,
                   std::optional<Reason> reason = std::nullopt);

}  // namespace parlox::cli
