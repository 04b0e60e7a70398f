// "ping <address>": the latency ping as one JSON line, no events.
#include <chrono>

#include "base/asio_context.hpp"
#include "base/flags.hpp"
#include "cli/command_flags.hpp"
#include "cli/commands.hpp"
#include "cli/output.hpp"
#include "cli/usage_faults.hpp"
#include "connect/ping.hpp"

namespace parlox::cli {
namespace {

// Bounds the warm-up and every measured round trip together.
constexpr std::chrono::seconds kPingLimit{20};
// Both ends are allowed: counts of 1 and 50 pass, 0 and 51 are usage faults.
constexpr int kMinCount = 1;
constexpr int kMaxCount = 50;

}  // namespace

int run_ping(const Args& args) {
  PingFlags given;
  FlagSet flags("ping");
  given.define(flags);
  // A value here is the exit code of a command that is already settled, so nothing below runs.
  if (auto done = parse_words("ping", flags, args, true)) return *done;
  const int count = given.count;
  if (!positionals_ok(flags, args, {"ping", "address", "an address"})) return kExitUsage;
  if (count < kMinCount || count > kMaxCount) {
    usage_fault("--count must be " + std::to_string(kMinCount) + " to " + std::to_string(kMaxCount));
    return kExitUsage;
  }
  // The limit starts before the warm-up and does not grow with the count: 50 round trips have 20
  // s, less than 400 ms each on average once the warm-up has taken its share.
  const Context ctx = Context::with_timeout(Context::background(), kPingLimit);
  auto result = run_to_completion(connect::ping(ctx, flags.args()[0], count));
  if (!result) {
    print_error_line("error: " + result.error().message());
    return kExitFailure;
  }
  print_line(json::encode(*result));
  return kExitOk;
}

}  // namespace parlox::cli
