#include "cli/hints.hpp"

#include "base/context.hpp"
#include "base/dial.hpp"

namespace parlox::cli {

bool service_unreachable(const Error& err) { return is(err, net::ErrNoConnection) || is(err, ErrDeadlineExceeded); }

int fail_with_hint(const Output& out, const Error& err, std::string_view what) {
  const int code = out.fail(err);
  if (!out.json() && service_unreachable(err)) {
    print_error_line("hint: check " + (what.empty() ? std::string() : std::string(what) + " and ") +
                     "this PC's network connection");
  }
  return code;
}

}  // namespace parlox::cli
