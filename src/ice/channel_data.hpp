// TURN ChannelData messages (RFC 8656 §12.4): a 4-byte header (channel number, length)
// followed by application data, the compact alternative to Send and Data indications.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.hpp"
#include "ice/wire.hpp"

namespace parlox::ice {

// "The channel number MUST be in the range 0x4000 through 0x4FFF (inclusive)."
constexpr std::uint16_t kFirstChannel = 0x4000;
constexpr std::uint16_t kLastChannel = 0x4FFF;
constexpr std::size_t kChannelDataHeaderSize = 4;

constexpr bool is_channel_number(std::uint16_t n) { return n >= kFirstChannel && n <= kLastChannel; }

// Demultiplexing: a datagram whose first byte is 64..79 can only be ChannelData (RFC 7983).
inline bool looks_like_channel_data(wire::Bytes d) { return !d.empty() && d[0] >= 0x40 && d[0] <= 0x4F; }

class ChannelDataView {
 public:
  // Over UDP the datagram may carry padding after the data; the length field decides.
  static Result<ChannelDataView> check(wire::Bytes datagram);

  std::uint16_t channel() const { return wire::read_u16(bytes_, 0); }
  wire::Bytes payload() const { return bytes_.subspan(kChannelDataHeaderSize, wire::read_u16(bytes_, 2)); }

 private:
  explicit ChannelDataView(wire::Bytes bytes) : bytes_(bytes) {}
  wire::Bytes bytes_;
};

// Writes header and payload into `out`, replacing its contents. No padding: over UDP it is
// optional, and leaving it out keeps the datagram as short as possible. `out` keeps its
// capacity between calls, so a steady stream of packets allocates nothing.
Result<void> emit_channel_data(std::uint16_t channel, wire::Bytes payload, std::vector<std::uint8_t>& out);

}  // namespace parlox::ice
