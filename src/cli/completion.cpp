// The completion scripts: the command words, each command's flags, and the words that
// "help" and "completion" take, written out for each shell from the command table.
#include <string>

#include "cli/help.hpp"

namespace parlox::cli {
namespace {

// The words completed after `command`: its flags as --name, or for "help" the commands and
// for "completion" the shells.
std::vector<std::string> words_after(const Command& command) {
  // The flags come last because the shell list is assigned, not appended, and would wipe out words
  // added before it.
  std::vector<std::string> out;
  if (command.word == "help") {
    for (const auto& c : commands()) out.emplace_back(c.word);
  } else if (command.word == "completion") {
    // The same four names stand in zsh(), fish() and completion_script(); a new shell has to be
    // added in each.
    out = {"bash", "zsh", "fish", "powershell"};
  }
  for (const auto& flag : flags_of(command)) out.push_back("--" + flag.name);
  return out;
}

// One space between words and none at the ends: "--api" and "--json" give "--api --json". An empty
// string comes back when there are no words.
std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

std::string all_commands() {
  std::vector<std::string> words;
  for (const auto& c : commands()) words.emplace_back(c.word);
  return joined(words);
}

// In single quotes for a POSIX shell or fish (a quote inside closed, escaped, reopened).
std::string single_quoted(std::string_view text, std::string_view quote_inside = "'\\''") {
  // The text app's becomes 'app'\''s' by default, 'app\'s' with fish's form and 'app''s' with
  // PowerShell's, so callers for those two shells must pass their own replacement.
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += quote_inside;
    else out += c;
  }
  return out + "'";
}

// Word 1 is the command itself, later words are looked up by command. A command with nothing to
// offer gets no case, which leaves words empty and compgen without candidates. The names go
// between double quotes unescaped, so they must be plain words.
std::string bash() {
  std::string cases;
  for (const auto& c : commands()) {
    const auto words = words_after(c);
    if (!words.empty()) cases += "    " + std::string(c.word) + ") words=\"" + joined(words) + "\" ;;\n";
  }
  return "# parlox completion for bash: source <(parlox completion bash), or save it as\n"
         "# /etc/bash_completion.d/parlox\n"
         "_parlox() {\n"
         "  local cur=${COMP_WORDS[COMP_CWORD]} words=\n"
         "  if [ \"$COMP_CWORD\" -eq 1 ]; then\n"
         "    words=\"" + all_commands() + "\"\n"
         "  else\n"
         "    case ${COMP_WORDS[1]} in\n" + cases +
         "    esac\n"
         "  fi\n"
         "  COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
         "}\n"
         "complete -F _parlox parlox parlox.exe\n";
}

// A text inside zsh's [...] of an option's description, or after the colon of _describe.
std::string zsh_text(std::string_view text) {
  // A bare ] would end the description early and a bare colon would start the next field, so
  // "auto: the first" becomes "auto\: the first". This is zsh's inner layer of escaping;
  // single_quoted must be applied after it, around the finished text.
  std::string out;
  for (char c : text) {
    if (c == '[' || c == ']' || c == ':' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string zsh() {
  std::string described, cases;
  for (const auto& c : commands()) {
    described += "    " + single_quoted(std::string(c.word) + ":" + zsh_text(c.summary)) + "\n";
    std::string specs;
    for (const auto& flag : flags_of(c)) {
      // The trailing :value: tells _arguments that the option consumes the next word, with no
      // candidates for it. A flag count that takes a value gives '--count[its help]:value:'.
      const std::string value = flag.takes_value ? ":value:" : "";
      specs += " " + single_quoted("--" + flag.name + "[" + zsh_text(flag.help) + "]" + value);
    }
    // Reuses the commands array that the script fills before its case statement.
    if (c.word == "help") cases += "    help) _describe 'command' commands ;;\n";
    else if (c.word == "completion") cases += "    completion) _values 'shell' bash zsh fish powershell ;;\n";
    else if (!specs.empty()) cases += "    " + std::string(c.word) + ") _arguments" + specs + " '*: :_default' ;;\n";
  }
  // The #compdef line has to come first for compinit to find it. Shifting words and lowering
  // CURRENT drops the program name, so that _arguments sees the command as its word 0. The last
  // line serves both ways of loading: autoloaded from $fpath, the file's body runs as _parlox and
  // must call the function it has just defined; sourced, it only registers it.
  return "#compdef parlox parlox.exe\n"
         "# parlox completion for zsh: save it as _parlox in a folder of $fpath, or source it\n"
         "_parlox() {\n"
         "  local -a commands\n"
         "  commands=(\n" + described +
         "  )\n"
         "  if (( CURRENT == 2 )); then\n"
         "    _describe 'command' commands\n"
         "    return\n"
         "  fi\n"
         "  local command=$words[2]\n"
         "  shift words\n"
         "  (( CURRENT-- ))\n"
         "  case $command in\n" + cases +
         "  esac\n"
         "}\n"
         "if [ \"$funcstack[1]\" = _parlox ]; then _parlox \"$@\"; else compdef _parlox parlox parlox.exe; fi\n";
}

// Each complete line is a separate rule, and its -n condition decides when it applies. The first
// one, with -f, turns file names off.
std::string fish() {
  const std::string q = "\\'";
  std::string out =
      "# parlox completion for fish: parlox completion fish > ~/.config/fish/completions/parlox.fish\n"
      "complete -c parlox -f\n";
  for (const auto& c : commands()) {
    out += "complete -c parlox -n __fish_use_subcommand -a " + std::string(c.word) + " -d " +
           single_quoted(c.summary, q) + "\n";
  }
  for (const auto& c : commands()) {
    // Quoted as a whole because the condition contains a space and -n takes a single argument.
    const std::string when = " -n " + single_quoted("__fish_seen_subcommand_from " + std::string(c.word), q);
    for (const auto& flag : flags_of(c)) {
      // Fish adds the dashes itself after -l, so the bare flag name is used here and not
      // words_after. The -r marks a flag that needs a value.
      out += "complete -c parlox" + when + " -l " + flag.name + (flag.takes_value ? " -r" : "") + " -d " +
             single_quoted(flag.help, q) + "\n";
    }
  }
  // The -a option takes its candidates as one argument separated by spaces, hence the quotes
  // around the joined list.
  out += "complete -c parlox -n '__fish_seen_subcommand_from help' -a " + single_quoted(all_commands(), q) + "\n";
  out += "complete -c parlox -n '__fish_seen_subcommand_from completion' -a 'bash zsh fish powershell'\n";
  return out;
}

std::string powershell() {
  std::string table;
  // Unlike in bash(), a command with no words still gets an entry, an empty @(), because the
  // table's keys double as the list of commands.
  for (const auto& c : commands()) {
    std::string list;
    for (const auto& w : words_after(c)) list += (list.empty() ? "" : ", ") + single_quoted(w, "''");
    table += "    " + single_quoted(c.word, "''") + " = @(" + list + ")\n";
  }
  // CommandElements counts the program and a word still being typed. With "parlox lo" there are
  // two elements and a partial word, so commands are offered; with "parlox login " there are also
  // two but the word is empty, so login's own words are. Sort-Object is needed because a
  // hashtable's keys have no set order.
  return "# parlox completion for PowerShell: parlox completion powershell | Out-String | Invoke-Expression\n"
         "Register-ArgumentCompleter -Native -CommandName parlox, parlox.exe -ScriptBlock {\n"
         "  param($wordToComplete, $commandAst, $cursorPosition)\n"
         "  $after = @{\n" + table +
         "  }\n"
         "  $words = @($commandAst.CommandElements | ForEach-Object { $_.ToString() })\n"
         "  if ($words.Count -le 1 -or ($words.Count -eq 2 -and $wordToComplete -ne '')) {\n"
         "    $candidates = $after.Keys\n"
         "  } else {\n"
         "    $candidates = $after[$words[1]]\n"
         "  }\n"
         "  $candidates | Where-Object { $_ -like \"$wordToComplete*\" } | Sort-Object | ForEach-Object {\n"
         "    [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterValue', $_)\n"
         "  }\n"
         "}\n";
}

}  // namespace

// The match is exact and case-sensitive: "Bash" gives nullopt, as does an empty name.
std::optional<std::string> completion_script(std::string_view shell) {
  if (shell == "bash") return bash();
  if (shell == "zsh") return zsh();
  if (shell == "fish") return fish();
  if (shell == "powershell") return powershell();
  return std::nullopt;
}

}  // namespace parlox::cli
