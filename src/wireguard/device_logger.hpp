// The device's own log lines, on standard output:
//
//   ERROR: wg 2026/12/15 02:45:36 udp bind: receive: connection refused
//   DEBUG: wg 2026/12/15 02:45:36 peer 1a2b3c4d: sending handshake initiation
//
// local date and time to the second. Error lines are always written, debug lines only
// when asked for. No line ever holds key material.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace parlox::wireguard {

struct DeviceLogger {
  // Either may be empty: nothing is written then.
  std::function<void(std::string_view)> debug;
  std::function<void(std::string_view)> error;

  // Writes to standard output with `prefix` ("wg " for the tunnel's device).
  static DeviceLogger to_stdout(bool with_debug, std::string prefix);
  // Nothing at all.
  static DeviceLogger silent() { return {}; }
};

// One line as the stdout logger writes it, without the line feed: `level` is "ERROR" or
// "DEBUG", `local_time` the seconds since the epoch.
std::string device_log_line(std::string_view level, std::string_view prefix, long long local_time,
                            std::string_view message);

}  // namespace parlox::wireguard
