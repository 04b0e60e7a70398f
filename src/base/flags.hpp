// Command-line flags with the conventional syntax and diagnostics:
//
//   -name / --name            a boolean set to true
//   -name=value / --name=value
//   -name value / --name value  (not for booleans: they are only turned off with =false)
//
// Parsing stops at the first word that is not a flag, or after "--"; the rest is positional.
// On an error the set writes its diagnostic line and its flag list ("Usage of <name>:") to
// its output, and `parse` returns the error; -h and -help print the list and return `ErrHelp`.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace parlox {

extern const Error ErrHelp;  // "flag: help requested"

class FlagSet {
 public:
  using Output = std::function<void(std::string_view text)>;

  // Writes diagnostics to standard error.
  explicit FlagSet(std::string name);
  FlagSet(std::string name, Output output);
  ~FlagSet();

  // Each flag writes into the caller's variable, which holds the default value on entry.
  void add(std::string name, bool* target, std::string usage);
  void add(std::string name, std::string* target, std::string usage);
  void add(std::string name, int* target, std::string usage);

  // A help request calls `show` instead of writing the flag list; it still ends the parse
  // with `ErrHelp`.
  void on_help(std::function<void()> show) { on_help_ = std::move(show); }

  Result<> parse(const std::vector<std::string>& words);
  // The words left after the flags.
  const std::vector<std::string>& args() const { return args_; }

  // "Usage of <name>:" and one entry per flag, by name.
  std::string usage_text() const;

  // Whether `word` ("-name" or "--name", no "=value") is a defined flag that takes the
  // next word as its value, as `parse` would take it.
  bool takes_value(std::string_view word) const;

  // Each flag's name and help text, by name: for completion scripts.
  struct Described {
    std::string name;
    std::string help;
    bool takes_value = false;
  };
  std::vector<Described> described() const;

 private:
  struct Flag;
  Result<> parse_one(const std::vector<std::string>& words, size_t& next, bool& stop);
  Error failure(const std::string& message);

  std::string name_;
  Output output_;
  std::function<void()> on_help_;
  std::map<std::string, std::unique_ptr<Flag>, std::less<>> flags_;
  std::vector<std::string> args_;
};

}  // namespace parlox
