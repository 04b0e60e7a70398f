// The structured logger: one line per record on standard error,
//
//   time=2026-12-15T02:45:36.123Z level=INFO msg="tunnel up" path=p2p rtt_ms=12.5
//
// Values are written bare when they hold no blank, quote or '=', else quoted. Never pass a
// secret (token, password, key) as an attribute: lines go wherever standard error goes.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace parlox {

enum class Level { debug, info, warning, error };

struct LogAttr {
  using Value = std::variant<std::string, int64_t, double, bool>;
  LogAttr(std::string_view k, std::string_view v) : key(k), value(std::string(v)) {}
  LogAttr(std::string_view k, const char* v) : key(k), value(std::string(v)) {}
  LogAttr(std::string_view k, const std::string& v) : key(k), value(v) {}
  template <class I>
    requires std::is_integral_v<I> && (!std::is_same_v<I, bool>)
  LogAttr(std::string_view k, I v) : key(k), value(static_cast<int64_t>(v)) {}
  LogAttr(std::string_view k, double v) : key(k), value(v) {}
  LogAttr(std::string_view k, bool v) : key(k), value(v) {}

  std::string_view key;
  Value value;
};

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;

  // Writes to standard error at `min` and above.
  explicit Logger(Level min = Level::info);
  Logger(Level min, Sink sink);

  bool enabled(Level level) const { return level >= min_; }
  void log(Level level, std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const;
  void debug(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const { log(Level::debug, msg, attrs); }
  void info(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const { log(Level::info, msg, attrs); }
  void warn(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const { log(Level::warning, msg, attrs); }
  void error(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const { log(Level::error, msg, attrs); }

 private:
  Level min_;
  Sink sink_;
};

}  // namespace parlox
