/*
 * Reports an error through Output and, in text mode, follows it with at most one line chosen by
 * the reason or the error's type; the exit code is the one fail gave, with or without that line.
 */
#include "cli/hints.hpp"

#include <string>

#include "connect/path_reason.hpp"

namespace parlox::cli {

int fail_with_hint(const Output& out, const Error& err, std::string_view what, std::optional<Reason> reason) {
  const Reason why = reason.value_or(reason_of(err));
  const int code = out.fail(err, why);
  if (out.json()) return code;
  if (why == Reason::service_unreachable) {
    print_error_line("hint: check " + (what.empty() ? std::string() : std::string(what) + " and ") +
                     "this PC's network connection");
  } else if (why == Reason::host_not_answering) {
    print_error_line(kHostSilentHint);
  } else if (const auto* no_path = err.as<connect::NoPathError>()) {
    // Text from the error itself, reached only when neither reason above matched.
    print_error_line(std::string(kNoPathSeen) + no_path->why.text);
  }
  return code;
}

}  // namespace parlox::cli
