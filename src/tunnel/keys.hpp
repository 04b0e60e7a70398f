// WireGuard keys of this side of a tunnel, and the one endpoint WireGuard is told about.
//
// A key pair is made fresh for every connection run and never stored. The private key goes
// only into the device configuration inside the process; it is wiped when the pair goes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "ice/address.hpp"

namespace parlox::tunnel {

using Key = std::array<std::uint8_t, 32>;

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
  std::string private_hex() const;
};

// 32 random bytes clamped as a Curve25519 private key, and its X25519 public key.
Result<KeyPair> generate_key();

// A peer's public key given in base64, as hexadecimal digits.
Result<std::string> decode_key_hex(std::string_view base64_key);

// WireGuard's only endpoint. No packet is ever sent there: every datagram goes through the
// ICE connection, and every datagram received is attributed to it.
inline constexpr std::string_view kFixedEndpointText = "[fd00::1]:51820";
const ice::Address& fixed_endpoint();

}  // namespace parlox::tunnel
