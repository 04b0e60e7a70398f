// Messages over a stream to a TURN server: whatever the bytes and however they are cut up,
// the decoder gives out the same messages and stops at the same place as when they came all
// at once, every message it gives out frames again as it came, and it never holds more than
// its buffer.
//
// The first byte picks the size of the pieces; the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ice/stream_framing.hpp"

using namespace parlox::ice;

namespace {

struct Outcome {
  std::vector<std::vector<std::uint8_t>> messages;
  bool out_of_step = false;
};

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "stream framing: %s\n", what);
  std::abort();
}

Outcome decode(wire::Bytes stream, std::size_t piece) {
  StreamDecoder decoder;
  Outcome out;
  for (std::size_t at = 0; at < stream.size() && !out.out_of_step;) {
    const auto room = decoder.prepare();
    check(!room.empty(), "no room for the next read");
    const std::size_t n = std::min({piece, room.size(), stream.size() - at});
    std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(at), n, room.begin());
    decoder.commit(n);
    at += n;
    check(decoder.buffered() <= kStreamDecoderBuffer, "holds more than its buffer");
    for (;;) {
      auto message = decoder.next();
      if (!message) {
        out.out_of_step = true;
        break;
      }
      if (!*message) break;
      out.messages.emplace_back((*message)->begin(), (*message)->end());
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const wire::Bytes stream(data + 1, size - 1);
  const Outcome whole = decode(stream, stream.size() + 1);
  const Outcome cut = decode(stream, piece);
  check(whole.messages == cut.messages, "the pieces changed the messages");
  check(whole.out_of_step == cut.out_of_step, "the pieces changed where the stream went out of step");
  // Each message sits where the ones before it end, padding aside (whose bytes are not
  // looked at).
  std::vector<std::uint8_t> again;
  for (const auto& m : whole.messages) {
    const std::size_t at = again.size();
    check(append_stream_frame(m, again).has_value(), "a message does not frame");
    check(again.size() <= stream.size(), "framing grew the stream");
    check(std::equal(m.begin(), m.end(), stream.begin() + static_cast<std::ptrdiff_t>(at)), "a message moved");
  }
  return 0;
}
