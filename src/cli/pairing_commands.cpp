// "pairings" and "pair".
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <utility>

#include "account/account.hpp"
#include "base/asio_context.hpp"
#include "base/flags.hpp"
#include "base/text.hpp"
#include "cli/command_flags.hpp"
#include "cli/commands.hpp"
#include "cli/output.hpp"
#include "cli/pairings_retry.hpp"
#include "cli/usage_faults.hpp"

namespace parlox::cli {
namespace {

using namespace std::chrono_literals;

// One limit for the whole of `confirm_pairing`, not for each step in it.
constexpr auto kPairLimit = 45s;

// Neither member uses `omit_empty`, so "bound" is written when it is false too and a reader can
// rely on finding it.
struct PairJson {
  bool paired = true;
  bool bound = false;
  static constexpr auto json_members() {
    return std::tuple{json::member("paired", &PairJson::paired), json::member("bound", &PairJson::bound)};
  }
};

// Gives one line per request, without a final line feed because `print_line` adds it. No requests
// give an empty text, for which text mode prints nothing, while JSON mode still emits the event.
std::string pairings_text(const std::string& host_id, const std::string& host_name,
                          const std::vector<protocol::PendingPair>& requests) {
  std::string lines;
  for (const auto& request : requests) {
    if (!lines.empty()) lines += "\n";
    // The id and the secret are quoted for the shell first and then cleaned for the terminal, so
    // the shown command can be pasted; the user fills in <PIN>.
    lines += text::for_terminal(host_name) + ": " + text::for_terminal(request.client_ip) + " wants to pair (parlox pair " +
            text::for_terminal(text::shell_word(host_id) + " " + text::shell_word(request.pair_secret)) + " <PIN>)";
  }
  return lines;
}

}  // namespace

int run_pairings(const Args& args) {
  JsonFlag given(kPairingsJson);
  FlagSet flags("pairings");
  given.define(flags);
  if (auto done = parse_words("pairings", flags, args, false)) return *done;
  const bool json = given.json;
  const Output out(json);

  // The account is loaded before the interrupt watch and the loop exist, so a failure here has
  // nothing to wind down.
  auto account = account::load();
  if (!account) return out.fail(account.error());

  boost::asio::io_context loop;
  Interruptible interrupt(loop.get_executor(), json);
  const Context& ctx = interrupt.context();

  auto on_pairing = [&out](const std::string& host_id, const std::string& host_name,
                           const std::vector<protocol::PendingPair>& requests) {
    out.emit(Event{.event = "pairings", .host_name = host_name, .host_id = host_id, .requests = requests},
             pairings_text(host_id, host_name, requests));
  };
  auto on_host = [&out](const std::string& host_id, const std::string& status,
                        const std::optional<account::AgentLive>& agent) {
    // The empty text makes this event visible in JSON mode only.
    out.emit(Event{.event = "host", .host_id = host_id, .status = status, .agent = agent}, "");
  };
  auto on_session = [&out](const protocol::MeSession& session) {
    const std::string title = session.game_title.empty() ? "no game yet" : session.game_title;
    out.emit(Event{.event = "session", .host_name = session.host_name, .host_id = session.host_id, .session = session},
             text::for_terminal(session.host_name + ": " + session.status + " (" + title + ")"));
  };

  // Text mode says what it is doing: nothing else shows until a device asks for its PIN.
  // Both modes say when the live channel ended and when it is open again: until then no
  // news can come.
  int attempts = 0;
  // Set by `on_pause` and cleared by `on_open`, so the first opening passes silently and each loss
  // is followed by at most one "connected again", however many attempts fail in between.
  bool lost = false;
  const auto on_open = [&out, &lost] {
    if (!std::exchange(lost, false)) return;
    out.emit(Event{.event = "state",
                   .message = "connected to the service again",
                   .reason = std::string(to_string(Reason::channel_open))},
             "… connected to the service again");
  };
  // Called once per attempt by `watch_with_retries`. Only text mode counts attempts, to word the
  // first line differently from the later ones; JSON mode learns of a retry from the "state" event
  // of `on_pause`.
  auto watch = [&]() {
    if (!json) {
      print_line(attempts++ == 0 ? "… watching your hosts for Moonlight devices that wait for their PIN (Ctrl+C stops)"
                                 : "… connecting to the service again");
    }
    return account->watch_pairings(ctx, on_pairing, on_host, on_session, on_open);
  };
  auto on_pause = [&out, &lost](std::chrono::milliseconds wait) {
    lost = true;
    // Adding half a second before the cast, which cuts off the fraction, rounds to the nearest
    // second: 1,600 ms becomes 2,100 ms and is shown as 2 s.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait + std::chrono::milliseconds(500));
    const std::string message =
        "the connection to the service ended; trying again in " + std::to_string(seconds.count()) + " s";
    out.emit(Event{.event = "state", .message = message, .reason = std::string(to_string(Reason::channel_lost))},
             "… " + message);
  };
  // The empty braces choose the default schedule. An interrupt ends the watch with success and so
  // exit code 0; the one error that comes back is the not-signed-in one, which `fail` turns into
  // exit code 3.
  auto watched = run_to_completion(loop, watch_with_retries(ctx, watch, {}, on_pause));
  if (!watched) return out.fail(watched.error());
  return kExitOk;
}

int run_pair(const Args& args) {
  JsonFlag given(kPrintJson);
  FlagSet flags("pair");
  given.define(flags);
  if (auto done = parse_words("pair", flags, args, true)) return *done;
  const bool json = given.json;
  // The count is checked here, before `words[0]` to `words[2]` are used below.
  if (!positionals_ok(flags, args, {"pair", "host id", "a host id, a pair secret and a PIN", 3})) return kExitUsage;
  const Output out(json);
  const auto& words = flags.args();

  auto account = account::load();
  if (!account) return out.fail(account.error());
  const Context ctx = Context::with_timeout(Context::background(), kPairLimit);
  // A success still carries a bool: whether the device is already bound, or has yet to show a link
  // code. Both count as paired and exit with 0.
  auto bound = run_to_completion(account->confirm_pairing(ctx, words[0], words[1], words[2]));
  if (!bound) return out.fail(bound.error());
  if (json) {
    print_line(json::encode(PairJson{true, *bound}));
  } else {
    print_line(*bound ? "✔ paired: the device is yours on that host"
                      : "✔ PIN accepted: the device shows a link code the first time it opens parlox");
  }
  return kExitOk;
}

}  // namespace parlox::cli
