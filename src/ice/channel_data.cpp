#include "ice/channel_data.hpp"

namespace parlox::ice {

Result<ChannelDataView> ChannelDataView::check(wire::Bytes d) {
  if (d.size() < kChannelDataHeaderSize) return fail_with("turn: ChannelData shorter than its header");
  if (!is_channel_number(wire::read_u16(d, 0))) return fail_with("turn: ChannelData with an invalid channel");
  if (kChannelDataHeaderSize + wire::read_u16(d, 2) > d.size()) {
    return fail_with("turn: ChannelData longer than the datagram");
  }
  return ChannelDataView(d);
}

Result<void> emit_channel_data(std::uint16_t channel, wire::Bytes payload, std::vector<std::uint8_t>& out) {
  if (!is_channel_number(channel)) return fail_with("turn: invalid channel number");
  if (payload.size() > 0xFFFF) return fail_with("turn: payload too long for ChannelData");
  out.clear();
  wire::put_u16(out, channel);
  wire::put_u16(out, static_cast<std::uint16_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return {};
}

}  // namespace parlox::ice
