// What `parlox connect --json` writes, as the process tests of the tunnel read it, and the
// lab's layout they share.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace parlox::cli {

// Where the host's forwarded ports lead: away from 127.0.0.1..9, where the client listens.
inline constexpr const char* kHostTarget = "127.0.0.20";
// Spawn to "up" takes well under a second; a loaded machine or a sanitizer build, seconds.
inline constexpr std::chrono::seconds kUpWithin{20};

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every line of standard output as a JSON object; a line that is not one fails the test.
inline std::vector<boost::json::object> events_of(const std::string& out) {
  std::vector<boost::json::object> events;
  for (const auto& line : lines_of(out)) {
    boost::system::error_code ec;
    const auto value = boost::json::parse(line, ec);
    EXPECT_TRUE(!ec && value.is_object()) << "not a JSON event: " << line;
    if (!ec && value.is_object()) events.push_back(value.as_object());
  }
  return events;
}

// A string member, or "" when the event has none.
inline std::string member(const boost::json::object& event, const char* name) {
  const auto* value = event.if_contains(name);
  return value != nullptr && value->is_string() ? std::string(value->as_string()) : std::string();
}

inline std::optional<boost::json::object> up_event(const std::vector<boost::json::object>& events) {
  for (const auto& e : events) {
    if (member(e, "event") == "up") return e;
  }
  return std::nullopt;
}

}  // namespace parlox::cli
