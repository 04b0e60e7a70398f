// RFC 3339 timestamps as the wire carries them.
//
// A `Timestamp` keeps the instant and the zone offset it was written with, so that a time
// read from the service is written back unchanged. The default value is the zero time,
// 0001-01-01T00:00:00Z, which also stands for "absent" where a record says so.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace parlox {

struct Timestamp {
  int64_t seconds = kZeroSeconds;  // since 1970-01-01T00:00:00Z
  int32_t nanos = 0;               // 0..999'999'999
  int32_t offset_seconds = 0;      // the zone offset it is written with

  static constexpr int64_t kZeroSeconds = -62135596800;  // 0001-01-01T00:00:00Z

  bool is_zero() const { return seconds == kZeroSeconds && nanos == 0; }

  static Timestamp from_system(std::chrono::system_clock::time_point t);
  std::chrono::system_clock::time_point to_system() const;  // clamped to the clock's range

  // Accepts "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)"; "t" and "z" in lower case too.
  static std::optional<Timestamp> parse(std::string_view text);
  // The shortest exact form: fraction without trailing zeros, "Z" for UTC.
  std::string format() const;

  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

}  // namespace parlox
