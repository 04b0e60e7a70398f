#include "base/flags.hpp"

#include <charconv>
#include <limits>

#include "base/console.hpp"

namespace parlox {

const Error ErrHelp("flag: help requested");

namespace {

const Error kParseError("parse error");
const Error kRangeError("value out of range");

Result<bool> parse_bool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) return false;
  }
  return fail_with(kParseError);
}

// Decimal, or 0x / 0o / 0b / leading-0 octal, with an optional sign.
Result<int64_t> parse_int(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 1 && s[0] == '0') {
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') base = 16, s.remove_prefix(2);
    else if (p == 'o') base = 8, s.remove_prefix(2);
    else if (p == 'b') base = 2, s.remove_prefix(2);
    else base = 8, s.remove_prefix(1);
  }
  if (s.empty()) return fail_with(kParseError);
  uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  if (end != s.data() + s.size()) return fail_with(kParseError);
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
  if (ec == std::errc::result_out_of_range || magnitude > limit) return fail_with(kRangeError);
  if (ec != std::errc()) return fail_with(kParseError);
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

}  // namespace

struct FlagSet::Flag {
  std::string usage;
  std::string default_text;
  std::string type_name;  // "" for booleans
  std::string zero_text;
  bool is_bool = false;
  bool is_string = false;
  std::function<Result<>(std::string_view)> set;
};

FlagSet::FlagSet(std::string name)
    : FlagSet(std::move(name), [](std::string_view text) { console::write(console::Stream::err, text); }) {}

FlagSet::FlagSet(std::string name, Output output) : name_(std::move(name)), output_(std::move(output)) {}

FlagSet::~FlagSet() = default;

void FlagSet::add(std::string name, bool* target, std::string usage) {
  auto flag = std::make_unique<Flag>();
  flag->usage = std::move(usage);
  flag->default_text = *target ? "true" : "false";
  flag->zero_text = "false";
  flag->is_bool = true;
  flag->set = [target](std::string_view text) -> Result<> {
    auto value = parse_bool(text);
    if (!value) return fail_with(value.error());
    *target = *value;
    return {};
  };
  flags_[std::move(name)] = std::move(flag);
}

void FlagSet::add(std::string name, std::string* target, std::string usage) {
  auto flag = std::make_unique<Flag>();
  flag->usage = std::move(usage);
  flag->default_text = *target;
  flag->type_name = "string";
  flag->is_string = true;
  flag->set = [target](std::string_view text) -> Result<> {
    target->assign(text);
    return {};
  };
  flags_[std::move(name)] = std::move(flag);
}

void FlagSet::add(std::string name, int* target, std::string usage) {
  auto flag = std::make_unique<Flag>();
  flag->usage = std::move(usage);
  flag->default_text = std::to_string(*target);
  flag->zero_text = "0";
  flag->type_name = "int";
  flag->set = [target](std::string_view text) -> Result<> {
    auto value = parse_int(text);
    if (!value) return fail_with(value.error());
    if (!std::in_range<int>(*value)) return fail_with(kRangeError);
    *target = static_cast<int>(*value);
    return {};
  };
  flags_[std::move(name)] = std::move(flag);
}

Result<> FlagSet::parse(const std::vector<std::string>& words) {
  size_t next = 0;
  bool stop = false;
  while (!stop) {
    if (auto r = parse_one(words, next, stop); !r) return r;
  }
  args_.assign(words.begin() + static_cast<std::ptrdiff_t>(next), words.end());
  return {};
}

Result<> FlagSet::parse_one(const std::vector<std::string>& words, size_t& next, bool& stop) {
  if (next >= words.size()) {
    stop = true;
    return {};
  }
  const std::string& word = words[next];
  if (word.size() < 2 || word[0] != '-') {
    stop = true;
    return {};
  }
  size_t dashes = 1;
  if (word[1] == '-') {
    dashes = 2;
    if (word.size() == 2) {  // "--" ends the flags and is consumed
      ++next;
      stop = true;
      return {};
    }
  }
  std::string_view name = std::string_view(word).substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') return fail_with(failure("bad flag syntax: " + word));
  ++next;

  std::string_view value;
  bool has_value = false;
  if (const size_t eq = name.find('=', 1); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    has_value = true;
  }

  const auto found = flags_.find(name);
  if (found == flags_.end()) {
    if (name == "help" || name == "h") {
      if (on_help_) on_help_();
      else output_(usage_text());
      return fail_with(ErrHelp);
    }
    return fail_with(failure("flag provided but not defined: -" + std::string(name)));
  }
  Flag& flag = *found->second;
  if (flag.is_bool && !has_value) {
    if (auto r = flag.set("true"); !r) {
      return fail_with(failure("invalid boolean flag " + std::string(name) + ": " + r.error().message()));
    }
    return {};
  }
  if (!has_value && next < words.size()) {
    value = words[next++];
    has_value = true;
  }
  if (!has_value) return fail_with(failure("flag needs an argument: -" + std::string(name)));
  if (auto r = flag.set(value); !r) {
    return fail_with(failure("invalid value " + quote(value) + " for flag -" + std::string(name) + ": " +
                             r.error().message()));
  }
  return {};
}

bool FlagSet::takes_value(std::string_view word) const {
  if (word.starts_with("--")) word.remove_prefix(2);
  else if (word.starts_with("-")) word.remove_prefix(1);
  else return false;
  if (word.find('=') != std::string_view::npos) return false;
  const auto found = flags_.find(word);
  return found != flags_.end() && !found->second->is_bool;
}

std::vector<FlagSet::Described> FlagSet::described() const {
  std::vector<Described> out;
  for (const auto& [name, flag] : flags_) {
    std::string help = flag->usage;
    std::erase(help, '`');
    out.push_back({name, std::move(help), !flag->is_bool});
  }
  return out;
}

Error FlagSet::failure(const std::string& message) {
  output_(message + "\n" + usage_text());
  return Error(message);
}

std::string FlagSet::usage_text() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    // A `quoted` word in the help text names the value in the listing.
    std::string usage = flag->usage;
    std::string value_name = flag->type_name;
    if (const size_t open = usage.find('`'); open != std::string::npos) {
      if (const size_t close = usage.find('`', open + 1); close != std::string::npos) {
        value_name = usage.substr(open + 1, close - open - 1);
        usage = usage.substr(0, open) + value_name + usage.substr(close + 1);
      }
    }
    std::string entry = "  -" + name;
    if (!value_name.empty()) entry += " " + value_name;
    // A one-letter boolean fits on the name's line; everything else goes below it.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) {
      if (c == '\n') entry += "\n    \t";
      else entry += c;
    }
    if (flag->default_text != flag->zero_text) {
      entry += " (default " + (flag->is_string ? quote(flag->default_text) : flag->default_text) + ")";
    }
    out += entry + "\n";
  }
  return out;
}

}  // namespace parlox
