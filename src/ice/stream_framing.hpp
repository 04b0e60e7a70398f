// STUN messages and ChannelData over a byte stream (TCP or TLS) to a TURN server, without
// I/O (RFC 8656 §12.5, RFC 8489 §6.2.2).
//
// A stream keeps no message boundaries; each message says how long it is:
//   STUN         a 20-byte header whose length field (a multiple of four) counts what
//                follows: 20 + length bytes;
//   ChannelData  a 4-byte header whose length field counts the data alone; on a stream
//                "the ChannelData message MUST be padded to a multiple of four bytes", so
//                it takes 4 + length rounded up to a multiple of four.
// The first byte tells the two apart (RFC 7983): 0 to 3 is STUN, 64 to 79 ChannelData.
// Any other first byte, or a STUN header without the magic cookie or with a length that is
// not a multiple of four, means the stream is out of step: nothing on it can be trusted to
// start a message again, so the decoder stops there for good and the connection has to go.
//
// The decoder owns one fixed buffer of kStreamDecoderBuffer bytes: at most one partial
// message waits in it, so a peer cannot make it hold more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "ice/channel_data.hpp"
#include "ice/stun.hpp"
#include "ice/wire.hpp"

namespace parlox::ice {

// The longest message on a stream: ChannelData with 65535 bytes of data, padded.
constexpr std::size_t kMaxStreamFrame = kChannelDataHeaderSize + wire::padded4(0xFFFF);
// Room for one whole message and a read of as much after it.
constexpr std::size_t kStreamDecoderBuffer = 2 * kMaxStreamFrame;

class StreamDecoder {
 public:
  StreamDecoder();

  // Where the next bytes read from the stream go. Once `next` has given out every whole
  // message it is never empty: the partial one left is moved to the front when the room
  // after it is less than the longest message.
  std::span<std::uint8_t> prepare();
  // The first `n` bytes of what `prepare` gave now hold what was read.
  void commit(std::size_t n);
  // Copies as much of `bytes` in as fits and says how much that was; for bytes that were
  // read elsewhere. Take the messages out with `next` before feeding the rest.
  std::size_t feed(wire::Bytes bytes);

  // The next whole message (ChannelData without its padding), or nothing while its end has
  // not arrived. The bytes stay valid until `prepare` or `feed` is called. An error says
  // the stream is out of step, and every later call gives the same error.
  Result<std::optional<wire::Bytes>> next();

  // Bytes read but not yet given out as messages.
  std::size_t buffered() const { return end_ - begin_; }

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::optional<Error> error_;
};

// Appends `message`, one STUN message or one ChannelData, to `out` as a stream carries it:
// ChannelData padded to four bytes (a message that carries its padding already keeps it).
// Refuses bytes that are not one whole message of either kind, since a stream has no way
// to recover from a wrong length.
Result<void> append_stream_frame(wire::Bytes message, std::vector<std::uint8_t>& out);

}  // namespace parlox::ice
