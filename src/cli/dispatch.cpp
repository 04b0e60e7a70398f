/*
 * Turns the process's words into one call of a command function and returns that function's exit
 * code. dispatch tries the fixed spellings first (--version and the help words), then the command
 * table, and last reports an unknown word with the nearest command. parse_words handles help
 * requests and bad flags for its caller and then yields an exit code, so a command goes on only
 * when it gets nothing back.
 */
#include "cli/dispatch.hpp"

#include <string_view>

#include "base/console.hpp"
#include "build_config.hpp"
#include "cli/commands.hpp"
#include "cli/help.hpp"
#include "cli/output.hpp"
#include "cli/usage_faults.hpp"

namespace parlox::cli {
namespace {

bool is_help_word(std::string_view word) { return word == "-h" || word == "-help" || word == "--help"; }

void print_page(std::string_view command) {
  if (const Command* found = find_command(command)) console::write(console::Stream::out, command_page(*found));
}

// "unknown command "hots"; did you mean "hosts"?", then the usage.
int unknown_command(std::string_view word) {
  std::string fault = "unknown command " + quote(word);
  if (const auto nearest = nearest_command(word)) fault += "; did you mean " + quote(*nearest) + "?";
  usage_fault(fault);
  return kExitUsage;
}

}  // namespace

void usage() { console::write(console::Stream::err, general_usage()); }

// A value is the exit code to return at once, already reported as far as this function reports it;
// nothing means that flags is filled and the command may run.
std::optional<int> parse_words(std::string_view command, FlagSet& flags, const Args& args, bool usage_on_error) {
  flags.on_help([command] { print_page(command); });
  if (auto parsed = flags.parse(args); !parsed) {
    if (is(parsed.error(), ErrHelp)) return kExitOk;
    if (usage_on_error) usage();
    return kExitUsage;
  }
  // "parlox play den-pc --help": the parser stopped at the host id, but the help is meant.
  const auto& rest = flags.args();
  // The words left over are taken as the tail of args, so the difference counts those the parser
  // used up. For "den-pc --help" it is 0 and the scan below finds the help word; for "-- --help"
  // it is 1 and args[0] is "--", so --help stays a plain word.
  const std::size_t leading = args.size() - rest.size();
  const bool after_dashes = leading > 0 && args[leading - 1] == "--";
  if (!after_dashes) {
    for (const auto& word : rest) {
      if (!is_help_word(word)) continue;
      print_page(command);
      return kExitOk;
    }
  }
  return std::nullopt;
}

// Whatever follows is ignored, as it always has been.
int run_version(const Args&) {
  print_line(std::string("parlox client ") + build::kVersion);
  return kExitOk;
}

int run_help(const Args& args) {
  if (args.empty() || is_help_word(args[0])) {
    console::write(console::Stream::out, general_usage());
    return kExitOk;
  }
  if (args.size() > 1) {
    usage_fault("help takes one command word; " + std::to_string(args.size()) + " words were given");
    return kExitUsage;
  }
  if (find_command(args[0]) == nullptr) return unknown_command(args[0]);
  print_page(args[0]);
  return kExitOk;
}

int run_completion(const Args& args) {
  FlagSet flags("completion");
  if (auto done = parse_words("completion", flags, args, true)) return *done;
  if (flags.args().size() != 1) {
    usage_fault("completion takes one shell: bash, zsh, fish or powershell");
    return kExitUsage;
  }
  const auto script = completion_script(flags.args()[0]);
  if (!script) {
    usage_fault("completion knows bash, zsh, fish and powershell, not " + quote(flags.args()[0]));
    return kExitUsage;
  }
  console::write(console::Stream::out, *script);
  return kExitOk;
}

int dispatch(const std::vector<std::string>& argv) {
  if (argv.size() < 2) {
    usage();
    return kExitUsage;
  }
  const std::string_view word = argv[1];
  const Args rest(argv.begin() + 2, argv.end());
  if (word == "--version") return run_version(rest);
  // The words after a help word go along, so "parlox --help play" prints the page of play.
  if (is_help_word(word)) return run_help(rest);
  if (const Command* command = find_command(word)) return command->run(rest);
  return unknown_command(word);
}

}  // namespace parlox::cli
