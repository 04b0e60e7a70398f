// The four WireGuard messages on the wire: handshake initiation (148 bytes), handshake
// response (92), cookie reply (64) and transport data (16-byte header, then the sealed
// payload). Each has a checked view over received bytes, whose `check` validates type and
// length once so that no accessor can fail, and a plain value that `emit`s itself.
// Integers on the wire are little-endian.
#pragma once

#include <cstdint>
#include <optional>

#include "wireguard/crypto.hpp"

namespace parlox::wireguard {

enum class MessageType : std::uint32_t {
  initiation = 1,
  response = 2,
  cookie_reply = 3,
  transport = 4,
};

inline constexpr std::size_t kTimestampSize = 12;
inline constexpr std::size_t kInitiationSize = 148;
inline constexpr std::size_t kResponseSize = 92;
inline constexpr std::size_t kCookieReplySize = 64;
inline constexpr std::size_t kTransportHeaderSize = 16;
// The smallest transport message: a header and the tag of an empty (keepalive) payload.
inline constexpr std::size_t kTransportMinSize = kTransportHeaderSize + kAeadTagSize;

using Timestamp = std::array<std::uint8_t, kTimestampSize>;

// Where each field of each message sits, named once: the views read through these and
// `emit` writes through them. Every message starts with its type word.
struct Field {
  std::size_t at;
  std::size_t size;
  constexpr std::size_t end() const { return at + size; }
};

namespace field {
inline constexpr Field type{0, 4};

namespace initiation {
inline constexpr Field sender{type.end(), 4};
inline constexpr Field ephemeral{sender.end(), kKeySize};
inline constexpr Field encrypted_static{ephemeral.end(), kKeySize + kAeadTagSize};
inline constexpr Field encrypted_timestamp{encrypted_static.end(), kTimestampSize + kAeadTagSize};
inline constexpr Field mac1{encrypted_timestamp.end(), kMacSize};
inline constexpr Field mac2{mac1.end(), kMacSize};
static_assert(mac2.end() == kInitiationSize);
}  // namespace initiation

namespace response {
inline constexpr Field sender{type.end(), 4};
inline constexpr Field receiver{sender.end(), 4};
inline constexpr Field ephemeral{receiver.end(), kKeySize};
inline constexpr Field encrypted_nothing{ephemeral.end(), kAeadTagSize};
inline constexpr Field mac1{encrypted_nothing.end(), kMacSize};
inline constexpr Field mac2{mac1.end(), kMacSize};
static_assert(mac2.end() == kResponseSize);
}  // namespace response

namespace cookie_reply {
inline constexpr Field receiver{type.end(), 4};
inline constexpr Field nonce{receiver.end(), kXNonceSize};
inline constexpr Field encrypted_cookie{nonce.end(), kMacSize + kAeadTagSize};
static_assert(encrypted_cookie.end() == kCookieReplySize);
}  // namespace cookie_reply

namespace transport {
inline constexpr Field receiver{type.end(), 4};
inline constexpr Field counter{receiver.end(), 8};
// The sealed payload runs from here to the end of the datagram.
static_assert(counter.end() == kTransportHeaderSize);
}  // namespace transport
}  // namespace field

// The message type of a datagram, from its first four bytes (type byte plus three zero
// reserved bytes); nothing when too short or not one of the four.
std::optional<MessageType> message_type(Bytes datagram);

std::uint32_t load_le32(const std::uint8_t* p);
std::uint64_t load_le64(const std::uint8_t* p);
void store_le32(std::uint8_t* p, std::uint32_t v);
void store_le64(std::uint8_t* p, std::uint64_t v);

// The two MACs that close both handshake messages: mac1 covers everything before it, mac2
// everything before mac2.
struct MacRegions {
  Bytes before_mac1;
  Bytes before_mac2;
  std::span<const std::uint8_t, kMacSize> mac1;
  std::span<const std::uint8_t, kMacSize> mac2;
};

class InitiationView {
 public:
  static std::optional<InitiationView> check(Bytes datagram);
  std::uint32_t sender() const { return load_le32(b_ + field::initiation::sender.at); }
  std::span<const std::uint8_t, kKeySize> ephemeral() const {
    return std::span<const std::uint8_t, kKeySize>(b_ + field::initiation::ephemeral.at, kKeySize);
  }
  Bytes encrypted_static() const { return slice(field::initiation::encrypted_static); }
  Bytes encrypted_timestamp() const { return slice(field::initiation::encrypted_timestamp); }
  MacRegions macs() const;
  Bytes bytes() const { return {b_, kInitiationSize}; }

 private:
  explicit InitiationView(const std::uint8_t* b) : b_(b) {}
  Bytes slice(Field f) const { return {b_ + f.at, f.size}; }
  const std::uint8_t* b_;
};

class ResponseView {
 public:
  static std::optional<ResponseView> check(Bytes datagram);
  std::uint32_t sender() const { return load_le32(b_ + field::response::sender.at); }
  std::uint32_t receiver() const { return load_le32(b_ + field::response::receiver.at); }
  std::span<const std::uint8_t, kKeySize> ephemeral() const {
    return std::span<const std::uint8_t, kKeySize>(b_ + field::response::ephemeral.at, kKeySize);
  }
  Bytes encrypted_nothing() const { return {b_ + field::response::encrypted_nothing.at, field::response::encrypted_nothing.size}; }
  MacRegions macs() const;
  Bytes bytes() const { return {b_, kResponseSize}; }

 private:
  explicit ResponseView(const std::uint8_t* b) : b_(b) {}
  const std::uint8_t* b_;
};

class CookieReplyView {
 public:
  static std::optional<CookieReplyView> check(Bytes datagram);
  std::uint32_t receiver() const { return load_le32(b_ + field::cookie_reply::receiver.at); }
  std::span<const std::uint8_t, kXNonceSize> nonce() const {
    return std::span<const std::uint8_t, kXNonceSize>(b_ + field::cookie_reply::nonce.at, kXNonceSize);
  }
  Bytes encrypted_cookie() const {
    return {b_ + field::cookie_reply::encrypted_cookie.at, field::cookie_reply::encrypted_cookie.size};
  }

 private:
  explicit CookieReplyView(const std::uint8_t* b) : b_(b) {}
  const std::uint8_t* b_;
};

class TransportView {
 public:
  static std::optional<TransportView> check(Bytes datagram);
  std::uint32_t receiver() const { return load_le32(b_ + field::transport::receiver.at); }
  std::uint64_t counter() const { return load_le64(b_ + field::transport::counter.at); }
  Bytes sealed_payload() const { return {b_ + kTransportHeaderSize, size_ - kTransportHeaderSize}; }

 private:
  TransportView(const std::uint8_t* b, std::size_t size) : b_(b), size_(size) {}
  const std::uint8_t* b_;
  std::size_t size_;
};

struct Initiation {
  std::uint32_t sender = 0;
  PublicKey ephemeral{};
  std::array<std::uint8_t, kKeySize + kAeadTagSize> encrypted_static{};
  std::array<std::uint8_t, kTimestampSize + kAeadTagSize> encrypted_timestamp{};
  Mac mac1{};
  Mac mac2{};

  static Initiation parse(const InitiationView& view);
  void emit(std::span<std::uint8_t, kInitiationSize> out) const;
  friend bool operator==(const Initiation&, const Initiation&) = default;
};

struct Response {
  std::uint32_t sender = 0;
  std::uint32_t receiver = 0;
  PublicKey ephemeral{};
  std::array<std::uint8_t, kAeadTagSize> encrypted_nothing{};
  Mac mac1{};
  Mac mac2{};

  static Response parse(const ResponseView& view);
  void emit(std::span<std::uint8_t, kResponseSize> out) const;
  friend bool operator==(const Response&, const Response&) = default;
};

struct CookieReply {
  std::uint32_t receiver = 0;
  std::array<std::uint8_t, kXNonceSize> nonce{};
  std::array<std::uint8_t, kMacSize + kAeadTagSize> encrypted_cookie{};

  static CookieReply parse(const CookieReplyView& view);
  void emit(std::span<std::uint8_t, kCookieReplySize> out) const;
  friend bool operator==(const CookieReply&, const CookieReply&) = default;
};

// Only the header: the sealed payload is written in place behind it.
struct TransportHeader {
  std::uint32_t receiver = 0;
  std::uint64_t counter = 0;

  void emit(std::span<std::uint8_t, kTransportHeaderSize> out) const;
  friend bool operator==(const TransportHeader&, const TransportHeader&) = default;
};

// Offsets of the MACs inside both handshake messages, which end in mac1 then mac2.
constexpr std::size_t mac1_offset(std::size_t message_size) { return message_size - 2 * kMacSize; }
constexpr std::size_t mac2_offset(std::size_t message_size) { return message_size - kMacSize; }

}  // namespace parlox::wireguard
