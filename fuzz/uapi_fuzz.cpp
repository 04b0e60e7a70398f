// The "set" configuration text: the parser refuses or accepts any text without crashing,
// and whatever it accepts applies to a device.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "wireguard/uapi.hpp"

using namespace parlox::wireguard;

namespace {
struct NullSink : Sink {
  void send_datagram(const Endpoint&, Bytes) override {}
  void deliver_packet(Bytes) override {}
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto op = parse_set(text);
  if (!op) return 0;
  Device device;
  NullSink sink;
  apply_set(device, *op, TimePoint{}, sink);
  return 0;
}
