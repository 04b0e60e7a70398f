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
  std::uint32_t sender() const { return load_le32(b_ + 4); }
  std::span<const std::uint8_t, kKeySize> ephemeral() const { return std::span<const std::uint8_t, kKeySize>(b_ + 8, kKeySize); }
  Bytes encrypted_static() const { return {b_ + 40, kKeySize + kAeadTagSize}; }
  Bytes encrypted_timestamp() const { return {b_ + 88, kTimestampSize + kAeadTagSize}; }
  MacRegions macs() const;
  Bytes bytes() const { return {b_, kInitiationSize}; }

 private:
  explicit InitiationView(const std::uint8_t* b) : b_(b) {}
  const std::uint8_t* b_;
};

class ResponseView {
 public:
  static std::optional<ResponseView> check(Bytes datagram);
  std::uint32_t sender() const { return load_le32(b_ + 4); }
  std::uint32_t receiver() const { return load_le32(b_ + 8); }
  std::span<const std::uint8_t, kKeySize> ephemeral() const { return std::span<const std::uint8_t, kKeySize>(b_ + 12, kKeySize); }
  Bytes encrypted_nothing() const { return {b_ + 44, kAeadTagSize}; }
  MacRegions macs() const;
  Bytes bytes() const { return {b_, kResponseSize}; }

 private:
  explicit ResponseView(const std::uint8_t* b) : b_(b) {}
  const std::uint8_t* b_;
};

class CookieReplyView {
 public:
  static std::optional<CookieReplyView> check(Bytes datagram);
  std::uint32_t receiver() const { return load_le32(b_ + 4); }
  std::span<const std::uint8_t, kXNonceSize> nonce() const { return std::span<const std::uint8_t, kXNonceSize>(b_ + 8, kXNonceSize); }
  Bytes encrypted_cookie() const { return {b_ + 32, kMacSize + kAeadTagSize}; }

 private:
  explicit CookieReplyView(const std::uint8_t* b) : b_(b) {}
  const std::uint8_t* b_;
};

class TransportView {
 public:
  static std::optional<TransportView> check(Bytes datagram);
  std::uint32_t receiver() const { return load_le32(b_ + 4); }
  std::uint64_t counter() const { return load_le64(b_ + 8); }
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
};

struct CookieReply {
  std::uint32_t receiver = 0;
  std::array<std::uint8_t, kXNonceSize> nonce{};
  std::array<std::uint8_t, kMacSize + kAeadTagSize> encrypted_cookie{};

  static CookieReply parse(const CookieReplyView& view);
  void emit(std::span<std::uint8_t, kCookieReplySize> out) const;
};

// Only the header: the sealed payload is written in place behind it.
struct TransportHeader {
  std::uint32_t receiver = 0;
  std::uint64_t counter = 0;

  void emit(std::span<std::uint8_t, kTransportHeaderSize> out) const;
};

// Offsets of the MACs inside both handshake messages, which end in mac1 then mac2.
constexpr std::size_t mac1_offset(std::size_t message_size) { return message_size - 2 * kMacSize; }
constexpr std::size_t mac2_offset(std::size_t message_size) { return message_size - kMacSize; }

}  // namespace parlox::wireguard
