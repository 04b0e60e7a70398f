#include "ice/stream_framing.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace parlox::ice {
namespace {

// Where one message ends: `message` bytes of it count, `frame` bytes of the stream hold it
// (ChannelData's padding included).
struct Extent {
  std::size_t message = 0;
  std::size_t frame = 0;
};

std::string out_of_step(const std::string& why) { return "turn: stream out of step: " + why; }

// RFC 7983: the first byte of a STUN message is 0 to 3, of ChannelData 64 to 79.
bool starts_stun(std::uint8_t b) { return b <= 3; }
bool starts_channel_data(std::uint8_t b) { return b >= 0x40 && b <= 0x4F; }

// The extent of the message at the front of `head`, from as much of its header as is there;
// nothing while the header is incomplete.
Result<std::optional<Extent>> extent_of(wire::Bytes head) {
  if (head.empty()) return std::nullopt;
  const std::uint8_t first = head[0];
  if (starts_channel_data(first)) {
    if (head.size() < kChannelDataHeaderSize) return std::nullopt;
    const std::size_t length = wire::read_u16(head, 2);
    return Extent{kChannelDataHeaderSize + length, kChannelDataHeaderSize + wire::padded4(length)};
  }
  if (!starts_stun(first)) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", first);
    return fail_with(out_of_step(std::string("byte ") + text + " starts no STUN message or ChannelData"));
  }
  // The cookie sits right after the length, so eight bytes tell a STUN header from noise.
  if (head.size() < 8) return std::nullopt;
  if (wire::read_u32(head, 4) != stun::kMagicCookie) return fail_with(out_of_step("a STUN header without the magic cookie"));
  const std::size_t length = wire::read_u16(head, 2);
  if (length % 4 != 0) {
    return fail_with(out_of_step("a STUN length of " + std::to_string(length) + ", not a multiple of four"));
  }
  return Extent{stun::kHeaderSize + length, stun::kHeaderSize + length};
}

}  // namespace

StreamDecoder::StreamDecoder() : buffer_(kStreamDecoderBuffer) {}

std::span<std::uint8_t> StreamDecoder::prepare() {
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (begin_ > 0 && buffer_.size() - end_ < kMaxStreamFrame) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  return std::span<std::uint8_t>(buffer_).subspan(end_);
}

void StreamDecoder::commit(std::size_t n) { end_ += std::min(n, buffer_.size() - end_); }

std::size_t StreamDecoder::feed(wire::Bytes bytes) {
  const auto room = prepare();
  const std::size_t n = std::min(room.size(), bytes.size());
  std::copy_n(bytes.begin(), n, room.begin());
  commit(n);
  return n;
}

Result<std::optional<wire::Bytes>> StreamDecoder::next() {
  if (error_) return fail_with(*error_);
  const wire::Bytes held(buffer_.data() + begin_, end_ - begin_);
  auto extent = extent_of(held);
  if (!extent) {
    error_ = extent.error();
    return fail_with(*error_);
  }
  if (!*extent || held.size() < (*extent)->frame) return std::nullopt;
  begin_ += (*extent)->frame;
  return held.first((*extent)->message);
}

Result<void> append_stream_frame(wire::Bytes message, std::vector<std::uint8_t>& out) {
  auto extent = extent_of(message);
  if (!extent) return fail_with(extent.error());
  if (!*extent) return fail_with("turn: shorter than a message header");
  const auto [length, frame] = **extent;
  if (message.size() != length && message.size() != frame) {
    return fail_with("turn: " + std::to_string(message.size()) + " bytes where the header says " +
                     std::to_string(length));
  }
  out.insert(out.end(), message.begin(), message.end());
  out.resize(out.size() + (frame - message.size()), 0);
  return {};
}

}  // namespace parlox::ice
