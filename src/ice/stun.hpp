// STUN messages (RFC 8489) with the attributes that ICE (RFC 8445) and TURN (RFC 8656) use.
//
// Two layers, as for every wire format here:
// - `MessageView` checks a datagram once (header, magic cookie, every attribute's length,
//   FINGERPRINT) and then reads it without further failure;
// - `Message` is the plain value: `parse` decodes a datagram into it, `emit` encodes it,
//   with MESSAGE-INTEGRITY and FINGERPRINT appended last as the RFC requires.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "ice/address.hpp"
#include "ice/random.hpp"
#include "ice/stun_integrity.hpp"
#include "ice/wire.hpp"

namespace parlox::ice::stun {

// "The magic cookie field MUST contain the fixed value 0x2112A442 in network byte order."
constexpr std::uint32_t kMagicCookie = 0x2112A442;
constexpr std::size_t kHeaderSize = 20;
// "the CRC-32 of the STUN message up to (but excluding) the FINGERPRINT attribute, XOR'ed
// with the 32-bit value 0x5354554e"
constexpr std::uint32_t kFingerprintXor = 0x5354554E;

enum class Method : std::uint16_t {
  binding = 0x001,
  allocate = 0x003,
  refresh = 0x004,
  send = 0x006,
  data = 0x007,
  create_permission = 0x008,
  channel_bind = 0x009,
};

enum class Class : std::uint8_t { request = 0, indication = 1, success = 2, error = 3 };

using TransactionId = std::array<std::uint8_t, 12>;

// Attribute types. Below 0x8000 an attribute is comprehension-required: a receiver that
// does not know it must not act on the message.
namespace attr {
constexpr std::uint16_t mapped_address = 0x0001;
constexpr std::uint16_t username = 0x0006;
constexpr std::uint16_t message_integrity = 0x0008;
constexpr std::uint16_t error_code = 0x0009;
constexpr std::uint16_t unknown_attributes = 0x000A;
constexpr std::uint16_t channel_number = 0x000C;
constexpr std::uint16_t lifetime = 0x000D;
constexpr std::uint16_t xor_peer_address = 0x0012;
constexpr std::uint16_t data = 0x0013;
constexpr std::uint16_t realm = 0x0014;
constexpr std::uint16_t nonce = 0x0015;
constexpr std::uint16_t xor_relayed_address = 0x0016;
constexpr std::uint16_t requested_transport = 0x0019;
constexpr std::uint16_t xor_mapped_address = 0x0020;
constexpr std::uint16_t priority = 0x0024;
constexpr std::uint16_t use_candidate = 0x0025;
constexpr std::uint16_t software = 0x8022;
constexpr std::uint16_t fingerprint = 0x8028;
constexpr std::uint16_t ice_controlled = 0x8029;
constexpr std::uint16_t ice_controlling = 0x802A;
}  // namespace attr

// IANA protocol number of UDP, the only transport we ask a TURN server to relay.
constexpr std::uint8_t kTransportUdp = 17;

std::uint16_t message_type(Method method, Class message_class);

// Cheap test for demultiplexing a datagram among STUN, ChannelData and application data
// (RFC 7983): the two top bits are zero, the magic cookie is in place and the length
// field matches the datagram. `MessageView::check` still has to pass before use.
bool looks_like_stun(wire::Bytes datagram);

struct RawAttribute {
  std::uint16_t type = 0;
  wire::Bytes value;
};

class MessageView {
 public:
  static Result<MessageView> check(wire::Bytes datagram);

  Method method() const;
  Class message_class() const;
  TransactionId transaction_id() const;
  wire::Bytes bytes() const { return bytes_; }

  // The attributes that count, in order: those after MESSAGE-INTEGRITY are not covered by
  // it and are skipped (RFC 8489 §14.5), and FINGERPRINT is left out.
  template <class F>
  void for_each_attribute(F&& visit) const {
    const std::size_t end = integrity_at_ != 0     ? integrity_at_
                            : fingerprint_at_ != 0 ? fingerprint_at_
                                                   : bytes_.size();
    for (std::size_t at = kHeaderSize; at < end;) {
      const auto type = wire::read_u16(bytes_, at);
      const auto len = wire::read_u16(bytes_, at + 2);
      visit(RawAttribute{type, bytes_.subspan(at + 4, len)});
      at += 4 + wire::padded4(len);
    }
  }
  // The first occurrence of `type`: "only the first occurrence needs to be processed".
  std::optional<wire::Bytes> find(std::uint16_t type) const;

  bool has_integrity() const { return integrity_at_ != 0; }
  bool has_fingerprint() const { return fingerprint_at_ != 0; }
  // True only when MESSAGE-INTEGRITY is present and matches `key`.
  bool verify_integrity(const IntegrityKey& key) const;

 private:
  explicit MessageView(wire::Bytes bytes) : bytes_(bytes) {}
  wire::Bytes bytes_;
  // Offsets of the attribute headers; 0 means absent (the header occupies offset 0).
  std::size_t integrity_at_ = 0;
  std::size_t fingerprint_at_ = 0;
};

struct ErrorCode {
  std::uint16_t code = 0;  // 300 to 699
  std::string reason;
  friend bool operator==(const ErrorCode&, const ErrorCode&) = default;
};

Result<ErrorCode> decode_error_code(wire::Bytes value);

// Address attributes: the plain form, and the XOR form keyed by cookie and transaction id.
Result<Address> decode_address(wire::Bytes value);
Result<Address> decode_xor_address(wire::Bytes value, const TransactionId& id);

struct Message {
  Class message_class = Class::request;
  Method method = Method::binding;
  TransactionId transaction_id{};

  // Emitted in this order, each only when present.
  std::optional<std::string> software;
  std::optional<Address> xor_mapped_address;
  std::optional<Address> mapped_address;
  std::optional<std::uint32_t> priority;
  std::optional<std::uint64_t> ice_controlled;  // tie-breaker
  std::optional<std::uint64_t> ice_controlling;
  bool use_candidate = false;
  std::optional<ErrorCode> error_code;
  std::vector<std::uint16_t> unknown_attributes;  // UNKNOWN-ATTRIBUTES of a 420 answer
  std::optional<std::uint8_t> requested_transport;
  std::optional<std::uint16_t> channel_number;
  std::optional<std::uint32_t> lifetime;  // seconds
  std::optional<Address> xor_peer_address;
  std::optional<Address> xor_relayed_address;
  std::optional<std::vector<std::uint8_t>> data;
  std::optional<std::string> username;
  std::optional<std::string> nonce;
  std::optional<std::string> realm;

  // Filled by decoding only.
  std::vector<std::uint16_t> unknown_required;  // comprehension-required types not understood
  bool has_integrity = false;
  bool has_fingerprint = false;

  static Result<Message> decode(const MessageView& view);
  static Result<Message> parse(wire::Bytes datagram);
};

struct Seal {
  const IntegrityKey* integrity = nullptr;  // MESSAGE-INTEGRITY under this key
  bool fingerprint = false;
};

Result<std::vector<std::uint8_t>> emit(const Message& message, const Seal& seal = {});

Result<TransactionId> new_transaction_id(const RandomFill& random);

std::string_view method_name(Method method);

}  // namespace parlox::ice::stun
