// The device's own log lines, handed to the program's structured logger (standard error),
// so that standard output carries nothing but the program's lines and events:
//
//   time=2026-12-15T02:45:36.123Z level=DEBUG msg="peer 1a2b3c4d: sending handshake initiation" from=wg
//
// Error lines are always written, debug lines only when the logger takes them. No line
// ever holds key material.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/log.hpp"

namespace parlox::wireguard {

struct DeviceLogger {
  // Either may be empty: nothing is written then.
  std::function<void(std::string_view)> debug;
  std::function<void(std::string_view)> error;

  // Hands each line to (a copy of) `log` at its level, with the attribute from=<source>;
  // debug lines only when `log` takes them.
  static DeviceLogger to_logger(Logger log, std::string source);
  // Nothing at all.
  static DeviceLogger silent() { return {}; }
};

}  // namespace parlox::wireguard
