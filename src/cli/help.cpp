/*
 * Holds the command table and derives from it the lookup of a word, the page of a command and the
 * suggestion for a typo; the general usage alone is fixed text. A row carries a function that
 * defines the command's flags on a FlagSet, so a page lists them without running the command.
 * Described pairs such a FlagSet with the storage its flags are defined in, and the two must stay
 * together while the flags are read. For a typo, nearest_command measures the word against each
 * row with edit_distance and keeps the closest one within a limit.
 */
#include "cli/help.hpp"

#include <algorithm>
#include <vector>

#include "base/text.hpp"
#include "cli/command_flags.hpp"

namespace parlox::cli {
namespace {

// The usage's first lines, word for word as they have always read.
constexpr std::string_view kUsageHead =
    "usage: parlox <command> [--json]\n"
    "  login [--api URL]        sign in with your parlox account (through the browser)\n"
    "  login --host             on a host PC, sign in as its owner through the parlox agent\n"
    "  hosts                    the hosts you can play on\n"
    "  play <host id>           start a session and open the P2P tunnel to it\n"
    "  connect <ticket | parlox://connect?...> [--listen auto|IP]\n"
    "  probe <ticket | parlox://connect?...>\n"
    "  ping <address>           how long the host's Moonlight server takes to answer (the tunnel's end, or its LAN "
    "address)\n"
    "  pairings                 Moonlight devices waiting for their PIN on your hosts\n"
    "  pair <host id> <pair secret> <PIN>   confirm the PIN Moonlight shows\n"
    "  whoami | logout\n"
    "  latest                   the published release, as JSON\n"
    "  update-app --path <exe> --current <version>   (the parlox app keeps itself up to date)\n";

// Both halves of the usage are written by hand: a new row in kCommands shows up in pages and
// suggestions by itself, but in the general usage only once a line is added here.
constexpr std::string_view kUsageTail =
    "  status                   the tunnels running on this PC (from another window)\n"
    "  down [<host>]            end a running tunnel, as Ctrl+C in its window would\n"
    "  netcheck [<ticket | parlox://connect?...>]   what this PC's network lets a tunnel do (with a ticket: a "
    "verdict)\n"
    "  completion bash|zsh|fish|powershell   completion of parlox's words in that shell\n"
    "  help [<command>]         a command's words, flags and an example (or: parlox <command> --help)\n"
    "  version                  the program's version\n"
    "\n"
    "flags (before the command's words):\n"
    "  --json                   JSON events, one per line, on standard output (as the desktop app reads them)\n"
    "  --verbose                debug logging on standard error (connect, play)\n"
    "  --stats SECONDS          with --json, a stats event every SECONDS while the tunnel is up (connect, play)\n"
    "\n"
    "exit codes: 0 done (also a tunnel you ended), 1 failed (also a tunnel that closed by itself),\n"
    "  2 wrong use, 3 not signed in\n";

// Builds a Flags object from args and lets it define its flags. The object's type is known only
// here, so it is handed out as a shared_ptr<void>, which still destroys it as a Flags. Without
// keep the object would die on return, while flags may still refer to its members.
template <class Flags, class... Args>
void describe(FlagSet& flags, std::shared_ptr<void>& keep, Args... args) {
  auto made = std::make_shared<Flags>(args...);
  made->define(flags);
  keep = made;
}

// The values of a row follow the order of Command's fields. The lambdas capture nothing, which
// lets them convert to the plain function pointer in describe; what differs between commands, such
// as the false of play and the true of connect, is written into the call instead. Words are in
// lower case because nearest_command lowers only what the user typed, and the order of rows
// decides between equally near suggestions.
const Command kCommands[] = {
    {"login", run_login, "",
     "sign in with your parlox account through the browser, or with --host as this host PC's owner through its "
     "parlox agent",
     "parlox login", [](FlagSet& f, std::shared_ptr<void>& k) { describe<LoginFlags>(f, k); }},
    {"logout", run_logout, "", "sign out: the service forgets this PC's token, and this PC the account",
     "parlox logout", [](FlagSet& f, std::shared_ptr<void>& k) { describe<JsonFlag>(f, k, kLogoutJson); }},
    {"whoami", run_whoami, "", "the signed-in user's name and e-mail address", "parlox whoami --json",
     [](FlagSet& f, std::shared_ptr<void>& k) { describe<JsonFlag>(f, k, kPrintJson); }},
    {"hosts", run_hosts, "", "the hosts you can play on, and how Moonlight reaches each", "parlox hosts",
     [](FlagSet& f, std::shared_ptr<void>& k) { describe<JsonFlag>(f, k, kPrintJson); }},
    {"play", run_play, "<host id>",
     "start a play session on one of your hosts and open the P2P tunnel to it; the session stops when the tunnel "
     "ends",
     "parlox play den-pc", [](FlagSet& f, std::shared_ptr<void>& k) { describe<TunnelFlags>(f, k, false); }},
    {"connect", run_connect, "<ticket | parlox://connect?...>",
     "open the P2P tunnel of a ticket (with --api) or of a parlox://connect link, without an account",
     "parlox connect 'parlox://connect?api=https://api.example&token=TOKEN'",
     [](FlagSet& f, std::shared_ptr<void>& k) { describe<TunnelFlags>(f, k, true); }},
    {"probe", run_probe, "<ticket | parlox://connect?...>",
     "ask the service about a ticket without connecting: the host's name and better path, as JSON",
     "parlox probe --api https://api.example TOKEN",
     [](FlagSet& f, std::shared_ptr<void>& k) { describe<ProbeFlags>(f, k); }},
    {"ping", run_ping, "<address>",
     "how long the host's Moonlight server takes to answer, at the tunnel's end or its LAN address, as JSON",
     "parlox ping --count 10 127.0.0.1", [](FlagSet& f, std::shared_ptr<void>& k) { describe<PingFlags>(f, k); }},
    {"pairings", run_pairings, "", "Moonlight devices waiting for their PIN on your hosts, as they come (Ctrl+C stops)",
     "parlox pairings", [](FlagSet& f, std::shared_ptr<void>& k) { describe<JsonFlag>(f, k, kPairingsJson); }},
    {"pair", run_pair, "<host id> <pair secret> <PIN>", "confirm the PIN that a waiting Moonlight device shows",
     "parlox pair den-pc 3f9c0a 1234",
     [](FlagSet& f, std::shared_ptr<void>& k) { describe<JsonFlag>(f, k, kPrintJson); }},
    {"latest", run_latest, "", "the published release, its signature checked, as JSON", "parlox latest",
     [](FlagSet& f, std::shared_ptr<void>& k) { describe<JsonFlag>(f, k, kLatestJson); }},
    {"update-app", run_update_app, "",
     "bring the parlox app's executable up to the published release (both flags needed)",
     "parlox update-app --path 'C:\\Program Files\\parlox\\parlox-app.exe' --current 0.4.46",
     [](FlagSet& f, std::shared_ptr<void>& k) { describe<UpdateAppFlags>(f, k); }},
    {"status", run_status, "",
     "the tunnels running on this PC: host, path, round trip, traffic, and the address to add in Moonlight",
     "parlox status", [](FlagSet& f, std::shared_ptr<void>& k) { describe<JsonFlag>(f, k, kStatusJson); }},
    {"down", run_down, "[<host>]",
     "end a running tunnel as Ctrl+C in its window would: the only one, or the one to the host named (by name or id)",
     "parlox down den-pc", [](FlagSet& f, std::shared_ptr<void>& k) { describe<NoFlags>(f, k); }},
    {"netcheck", run_netcheck, "[<ticket | parlox://connect?...>]",
     "check what this PC's network lets a tunnel do: its addresses, gateway and port mapping, and with a ticket the "
     "service's STUN and TURN servers over UDP, TCP and TLS, and a verdict",
     "parlox netcheck 'parlox://connect?api=https://api.example&token=TOKEN'",
     [](FlagSet& f, std::shared_ptr<void>& k) { describe<NetcheckFlags>(f, k); }},
    {"completion", run_completion, "bash|zsh|fish|powershell",
     "print a script that completes parlox's commands and flags in that shell", "source <(parlox completion bash)",
     [](FlagSet& f, std::shared_ptr<void>& k) { describe<NoFlags>(f, k); }},
    {"help", run_help, "[<command>]", "the usage, or one command's words, flags and an example", "parlox help play",
     [](FlagSet& f, std::shared_ptr<void>& k) { describe<NoFlags>(f, k); }},
    {"version", run_version, "", "the program's version", "parlox version",
     [](FlagSet& f, std::shared_ptr<void>& k) { describe<NoFlags>(f, k); }},
};

// The flag set of `command`, for its page and the completion scripts.
struct Described {
  // Both members exist before the body runs, so describe has a live flag set to define on and an
  // empty keep to fill.
  explicit Described(const Command& command) : flags(std::string(command.word)) { command.describe(flags, keep); }
  FlagSet flags;
  std::shared_ptr<void> keep;
};

// Optimal string alignment distance: insertions, deletions, substitutions and swaps of two
// neighbours, each one step.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  // d[i][j] is the distance between the first i letters of a and the first j of b. The first
  // column and row are the cost of deleting or inserting everything, and each other cell needs
  // only cells above or to its left, so filling row by row suffices. "hots" against "hosts" ends
  // at 1, for the one s put in.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
      // The tests of i and j come first because the letters two back do not exist in the first row
      // or column. For "pign" against "ping" the last cell takes d[2][2] + 1 = 1, where two
      // substitutions would cost 2.
      const bool swapped = i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1];
      if (swapped) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

std::span<const Command> commands() { return kCommands; }

// Compares exactly, case included: "Hosts" is not found here, though nearest_command then suggests
// "hosts" at distance 0. The pointer leads into the static table and stays valid for the whole
// run.
const Command* find_command(std::string_view word) {
  for (const auto& command : kCommands) {
    if (command.word == word) return &command;
  }
  return nullptr;
}

std::string general_usage() { return std::string(kUsageHead) + std::string(kUsageTail); }

// The temporary Described, and with it the flags' storage, lives until the returned vector has
// been built.
std::vector<FlagSet::Described> flags_of(const Command& command) { return Described(command).flags.described(); }

std::string command_page(const Command& command) {
  const Described described(command);
  const auto flags = described.flags.described();
  // The flags stand before the command's words, since parsing stops at the first plain word: a
  // play with flags reads "usage: parlox play [flags] <host id>". Either part is left out with its
  // leading space when it is empty.
  std::string page = "usage: parlox " + std::string(command.word) + (flags.empty() ? "" : " [flags]") +
                     (command.words.empty() ? "" : " " + std::string(command.words)) + "\n\n" +
                     std::string(command.summary) + "\n";
  if (!flags.empty()) {
    const std::string list = described.flags.usage_text();
    // Were there no line feed, find would give npos, and npos + 1 wraps to 0, so the whole list
    // would be kept.
    page += "\nflags:\n" + list.substr(list.find('\n') + 1);  // without the parser's "Usage of" line
  }
  return page + "\nexample:\n  " + std::string(command.example) + "\n";
}

std::optional<std::string_view> nearest_command(std::string_view word) {
  const std::string lower = text::to_lower_ascii(word);
  // Short words get one step only, as two would turn most of their letters into something else:
  // "log" is two steps from "login" and gets no suggestion, while "hots" may be up to two away.
  const std::size_t allowed = lower.size() <= 3 ? 1 : 2;
  std::optional<std::string_view> best;
  // Starting one above the limit makes the single comparison below enforce the limit as well as
  // find the minimum.
  std::size_t best_distance = allowed + 1;
  for (const auto& command : kCommands) {
    const std::size_t d = edit_distance(lower, command.word);
    // The comma puts both assignments under the if. Since the comparison is strict, the earlier
    // row wins a tie: "logt" is two steps from both "login" and "logout" and gives "login". The
    // view kept is the table's own word, so it outlives the argument.
    if (d < best_distance) best = command.word, best_distance = d;
  }
  return best;
}

}  // namespace parlox::cli
