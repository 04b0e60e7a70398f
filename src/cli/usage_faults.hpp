// Wrong uses of a command that the flag parser lets through: a missing or extra word, a
// flag written after the words (where the parser has stopped taking flags), a value out of
// range. Each is named in one line before the program's usage, so that the user sees what
// to change instead of the whole usage alone; the exit code stays 2.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/flags.hpp"

namespace parlox::cli {

// What a command takes after its flags.
struct Positionals {
  std::string_view command;  // "play"
  std::string_view first;    // the first word's name, "host id"
  std::string_view needs;    // "a host id", "a host id, a pair secret and a PIN"
  std::size_t count = 1;
};

// Checks the words that `flags` left after parsing `words`. On a fault: writes the line
// naming it and the usage to standard error, and gives false.
bool positionals_ok(const FlagSet& flags, const std::vector<std::string>& words, const Positionals& want);

// Writes `fault` and then the usage to standard error.
void usage_fault(std::string_view fault);

// For a command that takes no words after its flags: true when it was given none; else the
// fault ("logout takes no words; 1 word was given") and the usage are written.
bool no_words_ok(std::string_view command, const FlagSet& flags);

// The line for words after the flags that look like flags themselves: the same command
// with them moved before the words ("flags go before the host id: parlox play --json
// den-pc"); empty when none does.
std::string misplaced_flags_fault(const FlagSet& flags, const std::vector<std::string>& words,
                                  const Positionals& want);

}  // namespace parlox::cli
