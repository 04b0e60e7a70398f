/*
 * Turns received datagrams into message structs and structs back into wire bytes. On the way in,
 * `check` tests length and type word and yields a view, and `parse` copies the fields out of it;
 * on the way out, `emit` writes them at the offsets of the same `field` table. A view is a bare
 * pointer into the datagram, so the datagram must outlive it, while a parsed struct stands alone.
 * MACs are only carried here: `emit` writes whatever the struct holds.
 */
#include "wireguard/messages.hpp"

#include <algorithm>

namespace parlox::wireguard {
namespace {

void store_type(std::uint8_t* p, MessageType type) { store_le32(p + field::type.at, static_cast<std::uint32_t>(type)); }

template <std::size_t N>
void put(std::uint8_t* p, const std::array<std::uint8_t, N>& field) {
  std::copy(field.begin(), field.end(), p);
}

// Copies exactly N bytes without looking at the size of `from`, so the source field must be at
// least as long as the array.
template <std::size_t N>
void take(std::array<std::uint8_t, N>& field, Bytes from) {
  std::copy_n(from.begin(), N, field.begin());
}

// Counts back from the end, so one function serves both handshake messages: with 16-byte MACs,
// mac1 and mac2 start at 116 and 132 of 148 bytes, or at 60 and 76 of 92. The region before mac2
// includes mac1, so mac1 must be final before mac2 is computed.
MacRegions mac_regions(const std::uint8_t* b, std::size_t size) {
  return MacRegions{
      .before_mac1 = Bytes(b, mac1_offset(size)),
      .before_mac2 = Bytes(b, mac2_offset(size)),
      .mac1 = std::span<const std::uint8_t, kMacSize>(b + mac1_offset(size), kMacSize),
      .mac2 = std::span<const std::uint8_t, kMacSize>(b + mac2_offset(size), kMacSize),
  };
}

bool has_type(Bytes datagram, MessageType type) { return message_type(datagram) == type; }

}  // namespace

std::uint32_t load_le32(const std::uint8_t* p) {
  // Each byte is widened to unsigned 32 bits before the shift; as a promoted int, a top byte of
  // 0x80 or more would shift into the sign bit. Bytes 01 02 00 00 load as 0x201 on any host.
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

std::uint64_t load_le64(const std::uint8_t* p) {
  return std::uint64_t{load_le32(p)} | std::uint64_t{load_le32(p + 4)} << 32;
}

void store_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void store_le64(std::uint8_t* p, std::uint64_t v) {
  store_le32(p, static_cast<std::uint32_t>(v));
  store_le32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

std::optional<MessageType> message_type(Bytes datagram) {
  // load_le32 reads four bytes unchecked, so short input has to stop here.
  if (datagram.size() < 4) return std::nullopt;
  // The reserved bytes must be zero, so the whole first word is the type.
  const std::uint32_t word = load_le32(datagram.data());
  // A nonzero reserved byte pushes the word out of range: 01 00 00 01 loads as 0x01000001 and is
  // refused, although its first byte alone would name an initiation.
  if (word < 1 || word > 4) return std::nullopt;
  return static_cast<MessageType>(word);
}

std::optional<InitiationView> InitiationView::check(Bytes datagram) {
  // The length must match exactly, so trailing bytes are refused as well as truncation; the
  // accessors and the MAC offsets rely on this.
  if (datagram.size() != kInitiationSize || !has_type(datagram, MessageType::initiation)) return std::nullopt;
  return InitiationView(datagram.data());
}

MacRegions InitiationView::macs() const { return mac_regions(b_, kInitiationSize); }

std::optional<ResponseView> ResponseView::check(Bytes datagram) {
  if (datagram.size() != kResponseSize || !has_type(datagram, MessageType::response)) return std::nullopt;
  return ResponseView(datagram.data());
}

MacRegions ResponseView::macs() const { return mac_regions(b_, kResponseSize); }

std::optional<CookieReplyView> CookieReplyView::check(Bytes datagram) {
  if (datagram.size() != kCookieReplySize || !has_type(datagram, MessageType::cookie_reply)) return std::nullopt;
  return CookieReplyView(datagram.data());
}

std::optional<TransportView> TransportView::check(Bytes datagram) {
  // Only a minimum applies, as the payload varies. It also keeps the subtraction in
  // `sealed_payload` from wrapping: a 32-byte keepalive leaves 16 bytes, the bare tag.
  if (datagram.size() < kTransportMinSize || !has_type(datagram, MessageType::transport)) return std::nullopt;
  return TransportView(datagram.data(), datagram.size());
}

Initiation Initiation::parse(const InitiationView& view) {
  Initiation m;
  m.sender = view.sender();
  take(m.ephemeral, view.ephemeral());
  take(m.encrypted_static, view.encrypted_static());
  take(m.encrypted_timestamp, view.encrypted_timestamp());
  take(m.mac1, view.macs().mac1);
  take(m.mac2, view.macs().mac2);
  return m;
}

// The fields lie end to end and fill all 148 bytes, so `out` needs no clearing first. A caller
// that computes the MACs over the emitted bytes has to store them afterwards.
void Initiation::emit(std::span<std::uint8_t, kInitiationSize> out) const {
  std::uint8_t* p = out.data();
  store_type(p, MessageType::initiation);
  namespace f = field::initiation;
  store_le32(p + f::sender.at, sender);
  put(p + f::ephemeral.at, ephemeral);
  put(p + f::encrypted_static.at, encrypted_static);
  put(p + f::encrypted_timestamp.at, encrypted_timestamp);
  put(p + f::mac1.at, mac1);
  put(p + f::mac2.at, mac2);
}

Response Response::parse(const ResponseView& view) {
  Response m;
  m.sender = view.sender();
  m.receiver = view.receiver();
  take(m.ephemeral, view.ephemeral());
  take(m.encrypted_nothing, view.encrypted_nothing());
  take(m.mac1, view.macs().mac1);
  take(m.mac2, view.macs().mac2);
  return m;
}

void Response::emit(std::span<std::uint8_t, kResponseSize> out) const {
  std::uint8_t* p = out.data();
  store_type(p, MessageType::response);
  namespace f = field::response;
  store_le32(p + f::sender.at, sender);
  store_le32(p + f::receiver.at, receiver);
  put(p + f::ephemeral.at, ephemeral);
  put(p + f::encrypted_nothing.at, encrypted_nothing);
  put(p + f::mac1.at, mac1);
  put(p + f::mac2.at, mac2);
}

CookieReply CookieReply::parse(const CookieReplyView& view) {
  CookieReply m;
  m.receiver = view.receiver();
  take(m.nonce, view.nonce());
  take(m.encrypted_cookie, view.encrypted_cookie());
  return m;
}

void CookieReply::emit(std::span<std::uint8_t, kCookieReplySize> out) const {
  std::uint8_t* p = out.data();
  store_type(p, MessageType::cookie_reply);
  namespace f = field::cookie_reply;
  store_le32(p + f::receiver.at, receiver);
  put(p + f::nonce.at, nonce);
  put(p + f::encrypted_cookie.at, encrypted_cookie);
}

// Fills bytes 0-3 with the type, 4-7 with the receiver and 8-15 with the counter, leaving the
// payload behind them untouched.
void TransportHeader::emit(std::span<std::uint8_t, kTransportHeaderSize> out) const {
  std::uint8_t* p = out.data();
  store_type(p, MessageType::transport);
  store_le32(p + field::transport::receiver.at, receiver);
  store_le64(p + field::transport::counter.at, counter);
}

}  // namespace parlox::wireguard
