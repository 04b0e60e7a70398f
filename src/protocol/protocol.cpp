/*
 * Holds the fallback port table, built on the first call and shared by reference, and a linear
 * lookup by exact purpose whose 0 means that no entry matched.
 */
#include "protocol/protocol.hpp"

namespace parlox::protocol {

const std::vector<MoonlightPort>& default_ports() {
  static const std::vector<MoonlightPort> ports{
      {47984, "tcp", "Moonlight HTTPS"},
      {kMoonlightHttpPort, "tcp", std::string(kMoonlightHttpPurpose)},
      {48010, "tcp", "RTSP"},
      {47999, "udp", "control"},
      {48100, "udp", "video"},
      {48200, "udp", "audio"},
  };
  return ports;
}

int port_for(const std::vector<MoonlightPort>& ports, std::string_view purpose) {
  for (const auto& port : ports) {
    if (port.purpose == purpose) return port.port;
  }
  return 0;
}

}  // namespace parlox::protocol
