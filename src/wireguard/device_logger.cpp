#include "wireguard/device_logger.hpp"

#include <cstdio>
#include <ctime>

#include "base/console.hpp"

namespace parlox::wireguard {

std::string device_log_line(std::string_view level, std::string_view prefix, long long seconds,
                            std::string_view message) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &t);
#else
  localtime_r(&t, &local);
#endif
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line;
  line.reserve(level.size() + prefix.size() + message.size() + 24);
  line.append(level).append(": ").append(prefix).append(stamp).append(" ").append(message);
  return line;
}

DeviceLogger DeviceLogger::to_stdout(bool with_debug, std::string prefix) {
  auto writer = [prefix](std::string_view level) {
    return [prefix, level](std::string_view message) {
      std::string line = device_log_line(level, prefix, static_cast<long long>(std::time(nullptr)), message);
      line.push_back('\n');
      console::write(console::Stream::out, line);
    };
  };
  DeviceLogger logger;
  logger.error = writer("ERROR");
  if (with_debug) logger.debug = writer("DEBUG");
  return logger;
}

}  // namespace parlox::wireguard
