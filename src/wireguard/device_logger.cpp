/*
 * Builds callbacks that each own a copy of the logger and source name; debug is decided once, at
 * creation, so enabling that level later has no effect.
 */
#include "wireguard/device_logger.hpp"

namespace parlox::wireguard {

DeviceLogger DeviceLogger::to_logger(Logger log, std::string source) {
  const bool with_debug = log.enabled(Level::debug);
  auto writer = [log = std::move(log), source = std::move(source)](Level level) {
    return [log, source, level](std::string_view message) { log.log(level, message, {{"from", source}}); };
  };
  DeviceLogger logger;
  logger.error = writer(Level::error);
  if (with_debug) logger.debug = writer(Level::debug);
  return logger;
}

}  // namespace parlox::wireguard
