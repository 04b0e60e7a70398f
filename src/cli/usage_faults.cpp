/*
 * Checks the words left after a command's flags and, when they are wrong, writes one line naming
 * the fault and then the usage. A wrong count is first tested for flags written too late, and only
 * then reported as missing or extra words. The checks return false after writing, so a caller has
 * nothing more to print.
 */
#include "cli/usage_faults.hpp"

#include "base/text.hpp"
#include "cli/commands.hpp"
#include "cli/output.hpp"

namespace parlox::cli {
namespace {

// A lone "-" and the "--" separator count as words.
bool looks_like_flag(std::string_view word) { return word.size() >= 2 && word[0] == '-' && word != "--"; }

std::string count_words(std::size_t n) { return n == 1 ? "1 word was" : std::to_string(n) + " words were"; }

}  // namespace

void usage_fault(std::string_view fault) {
  print_error_line(fault);
  usage();
}

std::string misplaced_flags_fault(const FlagSet& flags, const std::vector<std::string>& words,
                                  const Positionals& want) {
  const auto& rest = flags.args();
  // args() is taken as the tail of words, so flags must come from parsing these same words;
  // otherwise the subtraction wraps.
  const std::size_t leading = words.size() - rest.size();
  // After "--" every word is meant as a word, flag-like or not.
  if (leading > 0 && words[leading - 1] == "--") return {};
  std::vector<std::string> moved, kept;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (!looks_like_flag(rest[i])) {
      kept.push_back(rest[i]);
      continue;
    }
    moved.push_back(rest[i]);
    // A flag's value moves with it and is skipped by ++i, or it would be kept as a word.
    if (flags.takes_value(rest[i]) && i + 1 < rest.size()) moved.push_back(rest[++i]);
  }
  if (moved.empty()) return {};
  std::string line = "flags go before the " + std::string(want.first) + ": parlox " + std::string(want.command);
  for (std::size_t i = 0; i < leading; ++i) line += " " + text::shell_word(words[i]);
  for (const auto& word : moved) line += " " + text::shell_word(word);
  for (const auto& word : kept) line += " " + text::shell_word(word);
  return line;
}

bool no_words_ok(std::string_view command, const FlagSet& flags) {
  if (flags.args().empty()) return true;
  usage_fault(std::string(command) + " takes no words; " + count_words(flags.args().size()) + " given");
  return false;
}

bool positionals_ok(const FlagSet& flags, const std::vector<std::string>& words, const Positionals& want) {
  const std::size_t got = flags.args().size();
  if (got == want.count) return true;
  // This goes before the count messages because a late flag inflates the count: "play den-pc
  // --json" leaves two words where one is wanted.
  if (std::string fault = misplaced_flags_fault(flags, words, want); !fault.empty()) {
    usage_fault(fault);
  } else if (got == 0) {
    usage_fault(std::string(want.command) + " needs " + std::string(want.needs));
  } else {
    usage_fault(std::string(want.command) + " takes " + std::string(want.needs) + "; " + count_words(got) + " given");
  }
  return false;
}

}  // namespace parlox::cli
