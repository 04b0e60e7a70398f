#include "base/log.hpp"

#include <charconv>
#include <chrono>

#include "base/console.hpp"
#include "base/error.hpp"
#include "base/timestamp.hpp"

namespace parlox {
namespace {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warning: return "WARN";
    case Level::error: return "ERROR";
  }
  return "INFO";
}

bool needs_quotes(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s) {
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7F) return true;
  }
  return false;
}

void append_text(std::string& line, std::string_view s) { line += needs_quotes(s) ? quote(s) : std::string(s); }

void append_value(std::string& line, const LogAttr::Value& value) {
  if (auto* s = std::get_if<std::string>(&value)) {
    append_text(line, *s);
  } else if (auto* i = std::get_if<int64_t>(&value)) {
    line += std::to_string(*i);
  } else if (auto* d = std::get_if<double>(&value)) {
    char buf[32];
    line.append(buf, std::to_chars(buf, buf + sizeof buf, *d).ptr);
  } else {
    line += std::get<bool>(value) ? "true" : "false";
  }
}

// Milliseconds are enough for a log line and keep it short.
std::string now_text() {
  auto t = Timestamp::from_system(std::chrono::system_clock::now());
  t.nanos -= t.nanos % 1'000'000;
  return t.format();
}

}  // namespace

Logger::Logger(Level min) : Logger(min, [](std::string_view line) { console::write(console::Stream::err, line); }) {}

Logger::Logger(Level min, Sink sink) : min_(min), sink_(std::move(sink)) {}

void Logger::log(Level level, std::string_view msg, std::initializer_list<LogAttr> attrs) const {
  if (!enabled(level)) return;
  std::string line = "time=" + now_text() + " level=" + std::string(level_name(level)) + " msg=";
  append_text(line, msg);
  for (const auto& attr : attrs) {
    line += ' ';
    line += attr.key;
    line += '=';
    append_value(line, attr.value);
  }
  line += '\n';
  sink_(line);
}

}  // namespace parlox
