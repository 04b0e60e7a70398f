// The cryptographic primitives of the WireGuard protocol, as thin wrappers over OpenSSL 3
// and libsodium: BLAKE2s hashing, HMAC-BLAKE2s, keyed BLAKE2s-128, the HKDF of the
// protocol, X25519, ChaCha20-Poly1305 and (for cookie replies only) XChaCha20-Poly1305.
// Nothing here implements a primitive itself. Secret material lives in `Secret`, which
// wipes its bytes when it goes away.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>

#include "base/net/bytes.hpp"

using EVP_CIPHER_CTX = struct evp_cipher_ctx_st;

namespace parlox::wireguard {

using net::Bytes;
using net::MutableBytes;

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kHashSize = 32;
inline constexpr std::size_t kMacSize = 16;
inline constexpr std::size_t kAeadTagSize = 16;
inline constexpr std::size_t kXNonceSize = 24;

using Hash = std::array<std::uint8_t, kHashSize>;
using Mac = std::array<std::uint8_t, kMacSize>;
using PublicKey = std::array<std::uint8_t, kKeySize>;

// Overwrites `bytes` in a way the compiler may not optimise away.
void wipe(MutableBytes bytes);

// Fixed-size secret bytes, wiped on destruction and before being overwritten by a copy.
template <std::size_t N>
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::span<const std::uint8_t, N> bytes) { std::copy(bytes.begin(), bytes.end(), bytes_.begin()); }
  Secret(const Secret&) = default;
  Secret& operator=(const Secret& other) {
    if (this != &other) bytes_ = other.bytes_;
    return *this;
  }
  ~Secret() { clear(); }

  std::span<const std::uint8_t, N> bytes() const { return bytes_; }
  std::span<std::uint8_t, N> mutable_bytes() { return bytes_; }
  const std::uint8_t* data() const { return bytes_.data(); }
  void clear() { wipe(bytes_); }
  bool is_zero() const;
  friend bool operator==(const Secret& a, const Secret& b) { return equal_constant_time(a.bytes_, b.bytes_); }

 private:
  static bool equal_constant_time(Bytes a, Bytes b);
  std::array<std::uint8_t, N> bytes_{};
};

using SecretKey = Secret<kKeySize>;

// Fills `out` from the system's secure random source.
void random_bytes(MutableBytes out);
// A source of random bytes. The core takes one as a parameter (DeviceSettings::random) for
// its sender indices and timer jitter, so that a test can replay given bytes.
using RandomSource = std::function<void(MutableBytes)>;
std::uint32_t random_u32(const RandomSource& random);
// Constant-time comparison of two equally long byte strings.
bool equal_constant_time(Bytes a, Bytes b);

// BLAKE2s-256 of the concatenation of `parts`.
Hash hash(std::initializer_list<Bytes> parts);
// HMAC with BLAKE2s-256 as its hash.
Hash hmac(Bytes key, Bytes data);
// Keyed BLAKE2s with a 16-byte output (the protocol's MAC); `key` is 1 to 32 bytes.
Mac mac(Bytes key, Bytes data);

// The protocol's HKDF: chaining key and input give one, two or three 32-byte outputs. The
// first output usually replaces the chaining key, so outputs may alias `chaining_key`.
void kdf(std::span<const std::uint8_t, kKeySize> chaining_key, Bytes input,
         std::span<SecretKey* const> outputs);

// X25519.
SecretKey generate_private_key();
// The same, or nothing when the system's random source fails: for a caller that reports
// that failure instead of stopping the program.
std::optional<SecretKey> try_generate_private_key();
PublicKey public_key_of(const SecretKey& private_key);
// The shared secret, or nothing when the peer's point gives the all-zero result.
std::optional<SecretKey> x25519(const SecretKey& private_key, const PublicKey& peer);

// ChaCha20-Poly1305 with the protocol's nonce layout: 32 zero bits, then the 64-bit counter
// little-endian. One instance holds one key and one reusable OpenSSL context, so sealing
// and opening allocate nothing.
class Aead {
 public:
  Aead();
  explicit Aead(std::span<const std::uint8_t, kKeySize> key);
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;
  ~Aead();

  void set_key(std::span<const std::uint8_t, kKeySize> key);
  // Writes ciphertext and tag (plain.size() + 16 bytes) to `out`, which may equal `plain`.
  bool seal(std::uint64_t counter, Bytes plain, Bytes ad, MutableBytes out);
  // Writes the plaintext (sealed.size() - 16 bytes) to `out`, which may equal `sealed`;
  // false when the tag does not match.
  bool open(std::uint64_t counter, Bytes sealed, Bytes ad, MutableBytes out);

 private:
  EVP_CIPHER_CTX* encrypt_ = nullptr;
  EVP_CIPHER_CTX* decrypt_ = nullptr;
};

// XChaCha20-Poly1305, used only to carry cookies.
void xaead_seal(std::span<const std::uint8_t, kKeySize> key, std::span<const std::uint8_t, kXNonceSize> nonce,
                Bytes plain, Bytes ad, MutableBytes out);
bool xaead_open(std::span<const std::uint8_t, kKeySize> key, std::span<const std::uint8_t, kXNonceSize> nonce,
                Bytes sealed, Bytes ad, MutableBytes out);

template <std::size_t N>
bool Secret<N>::is_zero() const {
  std::uint8_t acc = 0;
  for (auto b : bytes_) acc |= b;
  return acc == 0;
}

template <std::size_t N>
bool Secret<N>::equal_constant_time(Bytes a, Bytes b) {
  return ::parlox::wireguard::equal_constant_time(a, b);
}

}  // namespace parlox::wireguard
