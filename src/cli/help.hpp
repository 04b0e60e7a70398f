// The command table and what it tells people: the general usage, one page per command (its
// words, its flags with their defaults, an example), the nearest command word to a typo,
// and the completion scripts of four shells. The table is the one list of commands: the
// entry point dispatches through it, and pages and scripts are made from it.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/flags.hpp"
#include "cli/commands.hpp"

namespace parlox::cli {

struct Command {
  std::string_view word;
  int (*run)(const Args& args);
  std::string_view words;    // what follows the flags: "<host id>", "" for nothing
  std::string_view summary;  // one line
  std::string_view example;
  // Defines the command's flags on `flags`, into storage that `keep` holds.
  void (*describe)(FlagSet& flags, std::shared_ptr<void>& keep);
};

std::span<const Command> commands();
const Command* find_command(std::string_view word);

// The usage: its first thirteen lines as they always read, then the other commands, the
// flags most commands share, and the exit codes. Ends in a line feed.
std::string general_usage();

// The flags of `command`, by name.
std::vector<FlagSet::Described> flags_of(const Command& command);

// The page of `command`. Ends in a line feed.
std::string command_page(const Command& command);

// The command word within a small edit distance of `word` (a letter left out, added,
// changed, or two swapped; case ignored), if one is.
std::optional<std::string_view> nearest_command(std::string_view word);

// The completion script for `shell` ("bash", "zsh", "fish", "powershell"); nothing for
// another shell.
std::optional<std::string> completion_script(std::string_view shell);

}  // namespace parlox::cli
