// Messages over a byte stream to a TURN server: the decoder gives back exactly the
// messages that were framed, however the stream cut them up, and stops on bytes that start
// no message.

#include "ice/stream_framing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>

namespace parlox::ice {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::HasSubstr;

Bytes channel_data(std::uint16_t channel, std::size_t length) {
  Bytes payload(length);
  std::iota(payload.begin(), payload.end(), static_cast<std::uint8_t>(length));
  Bytes out;
  EXPECT_TRUE(emit_channel_data(channel, payload, out).has_value());
  return out;
}

Bytes stun_message(std::size_t data_length) {
  stun::Message m;
  m.message_class = stun::Class::indication;
  m.method = stun::Method::send;
  m.transaction_id[11] = 7;
  m.xor_peer_address = net::Endpoint::parse("192.0.2.44:6000").value();
  m.data = Bytes(data_length, 0xAB);
  return stun::emit(m, {.fingerprint = true}).value();
}

Bytes framed(const std::vector<Bytes>& messages) {
  Bytes stream;
  for (const auto& m : messages) EXPECT_TRUE(append_stream_frame(m, stream).has_value());
  return stream;
}

// Feeds `stream` in pieces of `piece` bytes through the decoder's own buffer, taking every
// whole message out after each piece, as a reader of a socket does.
std::vector<Bytes> decode(const Bytes& stream, std::size_t piece) {
  StreamDecoder decoder;
  std::vector<Bytes> out;
  for (std::size_t at = 0; at < stream.size();) {
    const auto room = decoder.prepare();
    const std::size_t n = std::min({piece, room.size(), stream.size() - at});
    EXPECT_GT(n, 0u);
    std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(at), n, room.begin());
    decoder.commit(n);
    at += n;
    while (true) {
      auto message = decoder.next();
      EXPECT_TRUE(message.has_value()) << message.error().message();
      if (!message || !*message) break;
      out.emplace_back((*message)->begin(), (*message)->end());
    }
  }
  EXPECT_EQ(decoder.buffered(), 0u);
  return out;
}

TEST(StreamFraming, GivesBackEveryMessageHoweverTheStreamCutsIt) {
  const std::vector<Bytes> messages = {
      stun_message(0),
      channel_data(0x4000, 5),  // padded with three bytes on the stream
      channel_data(0x4FFF, 0),
      channel_data(0x4001, 8),  // needs no padding
      stun_message(1300),
      channel_data(0x4002, 0xFFFF),  // the longest there is
      channel_data(0x4003, 1),
      stun_message(0xFFFF - 100),
      channel_data(0x4004, 3),
  };
  const Bytes stream = framed(messages);
  for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{1460},
                                  std::size_t{16384}, kMaxStreamFrame, stream.size()}) {
    SCOPED_TRACE(piece);
    EXPECT_EQ(decode(stream, piece), messages);
  }
}

TEST(StreamFraming, HoldsAPartialChannelDataUntilItsPaddedEnd) {
  const Bytes message = channel_data(0x4000, 5);
  const Bytes stream = framed({message, message});
  ASSERT_EQ(stream.size(), 2 * 12u);

  StreamDecoder decoder;
  // The header, then the data without the padding: not a message yet.
  for (const std::size_t upto : {std::size_t{2}, std::size_t{4}, std::size_t{9}, std::size_t{11}}) {
    ASSERT_EQ(decoder.feed(std::span(stream).subspan(decoder.buffered(), upto - decoder.buffered())),
              upto - decoder.buffered());
    auto next = decoder.next();
    ASSERT_TRUE(next);
    EXPECT_FALSE(*next) << upto;
  }
  // The last padding byte and the whole second message arrive together.
  ASSERT_EQ(decoder.feed(std::span(stream).subspan(11)), 13u);
  for (int i = 0; i < 2; ++i) {
    auto next = decoder.next();
    ASSERT_TRUE(next && *next);
    EXPECT_EQ(Bytes((*next)->begin(), (*next)->end()), message);
  }
  EXPECT_FALSE(*decoder.next());
}

TEST(StreamFraming, StopsForGoodOnBytesThatStartNoMessage) {
  Bytes no_cookie = stun_message(4);
  no_cookie[4] ^= 0xFF;
  Bytes odd_length = stun_message(4);
  odd_length[3] += 2;
  const struct {
    std::string_view name;
    Bytes bytes;
    std::string_view error;
  } cases[] = {
      {"a TLS handshake record", {0x16, 0x03, 0x03, 0x00, 0x40}, "byte 0x16 starts no STUN message or ChannelData"},
      {"a TLS alert", {0x15, 0x03, 0x03, 0x00, 0x02}, "byte 0x15 starts no STUN message or ChannelData"},
      {"past the channel range", {0x50, 0x00, 0x00, 0x00}, "byte 0x50 starts no STUN message or ChannelData"},
      {"an RTP-like packet", {0x80, 0x60, 0x00, 0x01}, "byte 0x80 starts no STUN message or ChannelData"},
      {"no magic cookie", no_cookie, "a STUN header without the magic cookie"},
      {"a length not a multiple of four", odd_length, "a STUN length of 30, not a multiple of four"},
  };
  const Bytes good = framed({channel_data(0x4000, 4)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamDecoder decoder;
    // A good message first: it is still given out.
    decoder.feed(good);
    decoder.feed(c.bytes);
    ASSERT_TRUE(*decoder.next());
    auto bad = decoder.next();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "turn: stream out of step: " + std::string(c.error));
    // Nothing that follows is trusted again.
    decoder.feed(good);
    EXPECT_FALSE(decoder.next());
  }
}

TEST(StreamFraming, FramesOnlyWholeMessages) {
  const Bytes five = channel_data(0x4000, 5);
  Bytes five_padded = five;
  five_padded.resize(12, 0);
  Bytes overlong = five_padded;
  overlong.resize(16, 0);
  const Bytes stun = stun_message(3);
  const struct {
    std::string_view name;
    Bytes message;
    std::optional<Bytes> framed;  // nothing: refused
  } cases[] = {
      {"ChannelData is padded", five, five_padded},
      {"padding already there is kept", five_padded, five_padded},
      {"STUN goes as it is", stun, stun},
      {"ChannelData cut short", Bytes(five.begin(), five.end() - 1), std::nullopt},
      {"ChannelData with more than its padding", overlong, std::nullopt},
      {"STUN cut short", Bytes(stun.begin(), stun.end() - 4), std::nullopt},
      {"a header alone", Bytes(five.begin(), five.begin() + 3), std::nullopt},
      {"not a message", {0x80, 0, 0, 0}, std::nullopt},
      {"nothing", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out = {0xEE};  // what is there stays
    const auto r = append_stream_frame(c.message, out);
    if (!c.framed) {
      EXPECT_FALSE(r);
      EXPECT_EQ(out, Bytes{0xEE});
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    Bytes expected = {0xEE};
    expected.insert(expected.end(), c.framed->begin(), c.framed->end());
    EXPECT_EQ(out, expected);
  }
}

}  // namespace
}  // namespace parlox::ice
