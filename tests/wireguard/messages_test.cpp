#include "wireguard/messages.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace parlox::wireguard {
namespace {

std::vector<std::uint8_t> datagram(std::uint32_t first_word, std::size_t size) {
  std::vector<std::uint8_t> d(size, 0xab);
  if (size >= 4) store_le32(d.data(), first_word);
  return d;
}

bool accepted(const std::vector<std::uint8_t>& d) {
  return InitiationView::check(d) || ResponseView::check(d) || CookieReplyView::check(d) ||
         TransportView::check(d);
}

TEST(Messages, ChecksTypeReservedBytesAndLength) {
  struct Case {
    const char* name;
    std::uint32_t first_word;
    std::size_t size;
    bool accepted;
  };
  const Case cases[] = {
      {"empty", 0, 0, false},
      {"initiation", 1, kInitiationSize, true},
      {"initiation short", 1, kInitiationSize - 1, false},
      {"initiation long", 1, kInitiationSize + 1, false},
      {"initiation reserved set", 1 | 0x100, kInitiationSize, false},
      {"response", 2, kResponseSize, true},
      {"response short", 2, kResponseSize - 1, false},
      {"response with initiation size", 2, kInitiationSize, false},
      {"cookie reply", 3, kCookieReplySize, true},
      {"cookie reply long", 3, kCookieReplySize + 1, false},
      {"keepalive", 4, kTransportMinSize, true},
      {"transport below tag", 4, kTransportMinSize - 1, false},
      {"transport large", 4, 1500, true},
      {"transport reserved set", 4 | 0x1000000, 64, false},
      {"unknown type", 5, 64, false},
      {"type zero", 0, kInitiationSize, false},
      {"three bytes", 1, 3, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(accepted(datagram(c.first_word, c.size)), c.accepted) << c.name;
  }
}

TEST(Messages, ValuesRoundTripThroughViews) {
  Initiation init;
  init.sender = 0x01020304;
  init.ephemeral.fill(1);
  init.encrypted_static.fill(2);
  init.encrypted_timestamp.fill(3);
  init.mac1.fill(4);
  init.mac2.fill(5);
  std::array<std::uint8_t, kInitiationSize> init_bytes{};
  init.emit(init_bytes);
  EXPECT_EQ(init_bytes[0], 1);
  EXPECT_EQ(init_bytes[4], 0x04);  // little-endian sender
  const auto init_view = InitiationView::check(init_bytes);
  ASSERT_TRUE(init_view);
  EXPECT_EQ(Initiation::parse(*init_view), init);
  EXPECT_EQ(init_view->macs().before_mac1.size(), 116u);
  EXPECT_EQ(init_view->macs().before_mac2.size(), 132u);

  Response resp;
  resp.sender = 7;
  resp.receiver = 0xfffffffe;
  resp.ephemeral.fill(6);
  resp.encrypted_nothing.fill(7);
  resp.mac1.fill(8);
  resp.mac2.fill(9);
  std::array<std::uint8_t, kResponseSize> resp_bytes{};
  resp.emit(resp_bytes);
  const auto resp_view = ResponseView::check(resp_bytes);
  ASSERT_TRUE(resp_view);
  EXPECT_EQ(Response::parse(*resp_view), resp);

  CookieReply cookie;
  cookie.receiver = 42;
  cookie.nonce.fill(10);
  cookie.encrypted_cookie.fill(11);
  std::array<std::uint8_t, kCookieReplySize> cookie_bytes{};
  cookie.emit(cookie_bytes);
  const auto cookie_view = CookieReplyView::check(cookie_bytes);
  ASSERT_TRUE(cookie_view);
  EXPECT_EQ(CookieReply::parse(*cookie_view), cookie);

  std::vector<std::uint8_t> transport(kTransportMinSize + 16, 0);
  TransportHeader{.receiver = 99, .counter = 0x0102030405060708}.emit(
      std::span<std::uint8_t, kTransportHeaderSize>(transport.data(), kTransportHeaderSize));
  const auto transport_view = TransportView::check(transport);
  ASSERT_TRUE(transport_view);
  EXPECT_EQ(transport_view->receiver(), 99u);
  EXPECT_EQ(transport_view->counter(), 0x0102030405060708u);
  EXPECT_EQ(transport_view->sealed_payload().size(), 32u);
  EXPECT_EQ(transport[8], 0x08);  // little-endian counter
}

}  // namespace
}  // namespace parlox::wireguard
