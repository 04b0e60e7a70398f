// WireGuard keys of this side of a tunnel, and the one endpoint WireGuard is told about.
//
// A key pair is made fresh for every connection run and never stored. The private key goes
// only into the device configuration inside the process; it is wiped when the pair goes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/net/endpoint.hpp"

namespace parlox::tunnel {

using Key = std::array<std::uint8_t, 32>;

// Text that holds a secret, such as a configuration with a private key in it. Its
// characters live in one buffer of its own that is overwritten with zeros before it is
// freed. Text that outgrows the buffer moves to a larger one and the old one is overwritten
// first, so no copy is ever left in freed memory; sizing it right from the start avoids
// even that copy.
class SecretText {
 public:
  explicit SecretText(std::size_t capacity = 0);
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(SecretText&& other) noexcept;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText();

  void append(std::string_view text);
  // Each byte as two lowercase hexadecimal digits, high nibble first, written in place.
  void append_hex(std::span<const std::uint8_t> bytes);
  std::string_view view() const { return {buffer_.get(), size_}; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  // The whole buffer, past the text too: what `wipe` overwrites.
  std::span<const char> buffer() const { return {buffer_.get(), capacity_}; }
  // Overwrites the whole buffer with zeros and empties the text; the buffer stays.
  void wipe();

 private:
  void make_room(std::size_t more);

  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

struct KeyPair {
  Key private_key{};
  Key public_key{};

  KeyPair() = default;
  KeyPair(const KeyPair&) = default;
  KeyPair& operator=(const KeyPair&) = default;
  ~KeyPair();

  // Standard base64 with padding, 44 characters: the key the offer carries.
  std::string public_base64() const;
  // 64 lowercase hexadecimal digits: the form of WireGuard's configuration text.
  SecretText private_hex() const;
};

// 32 random bytes clamped as a Curve25519 private key, and its X25519 public key.
Result<KeyPair> generate_key();

// A peer's public key given in base64, as hexadecimal digits.
Result<std::string> decode_key_hex(std::string_view base64_key);

// WireGuard's only endpoint, [fd00::1]:51820. No packet is ever sent there: every datagram
// goes through the ICE connection, and every datagram received is attributed to it.
inline constexpr net::Endpoint kFixedEndpoint{{net::Family::v6, {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
                                              51820};

}  // namespace parlox::tunnel
