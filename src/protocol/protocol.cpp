#include "protocol/protocol.hpp"

namespace parlox::protocol {

const std::vector<MoonlightPort>& DefaultPorts() {
  static const std::vector<MoonlightPort> ports{
      {47984, "tcp", "Moonlight HTTPS"}, {47989, "tcp", "Moonlight HTTP"}, {48010, "tcp", "RTSP"},
      {47999, "udp", "control"},         {48100, "udp", "video"},          {48200, "udp", "audio"},
  };
  return ports;
}

int PortFor(const std::vector<MoonlightPort>& ports, std::string_view purpose) {
  for (const auto& port : ports) {
    if (port.Purpose == purpose) return port.Port;
  }
  return 0;
}

}  // namespace parlox::protocol
