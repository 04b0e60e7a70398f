#include "wireguard/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace parlox::wireguard {
namespace {

// A failure here means the library itself is broken (an algorithm missing from the
// provider, an allocation failing): nothing sensible can continue.
[[noreturn]] void crypto_broken() { std::abort(); }

void check(int ok) {
  if (ok <= 0) crypto_broken();
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

EVP_MAC* blake2s_mac_algorithm() {
  static EVP_MAC* algorithm = [] {
    EVP_MAC* m = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    if (m == nullptr) crypto_broken();
    return m;
  }();
  return algorithm;
}

void sodium_ready() {
  static const bool ready = [] {
    if (sodium_init() < 0) crypto_broken();
    return true;
  }();
  (void)ready;
}

// The 96-bit nonce of the protocol's AEAD: four zero bytes, then the counter little-endian.
std::array<std::uint8_t, 12> nonce_for(std::uint64_t counter) {
  std::array<std::uint8_t, 12> nonce{};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return nonce;
}

}  // namespace

void wipe(MutableBytes bytes) { OPENSSL_cleanse(bytes.data(), bytes.size()); }

void random_bytes(MutableBytes out) { check(RAND_bytes(out.data(), static_cast<int>(out.size()))); }

std::uint32_t random_u32(const RandomSource& random) {
  std::array<std::uint8_t, 4> b{};
  random(b);
  return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
}

bool equal_constant_time(Bytes a, Bytes b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Hash hash(std::initializer_list<Bytes> parts) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) crypto_broken();
  check(EVP_DigestInit_ex(ctx.get(), EVP_blake2s256(), nullptr));
  for (Bytes part : parts) check(EVP_DigestUpdate(ctx.get(), part.data(), part.size()));
  Hash out{};
  unsigned int size = 0;
  check(EVP_DigestFinal_ex(ctx.get(), out.data(), &size));
  return out;
}

namespace {

// HMAC straight into `out`, so that key material never passes through an unwiped temporary.
void hmac_into(Bytes key, Bytes data, std::span<std::uint8_t, kHashSize> out) {
  unsigned int size = 0;
  if (HMAC(EVP_blake2s256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(),
           &size) == nullptr) {
    crypto_broken();
  }
}

}  // namespace

Hash hmac(Bytes key, Bytes data) {
  Hash out{};
  hmac_into(key, data, out);
  return out;
}

Mac mac(Bytes key, Bytes data) {
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(blake2s_mac_algorithm()));
  if (!ctx) crypto_broken();
  std::size_t out_size = kMacSize;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &out_size), OSSL_PARAM_construct_end()};
  check(EVP_MAC_init(ctx.get(), key.data(), key.size(), params));
  check(EVP_MAC_update(ctx.get(), data.data(), data.size()));
  Mac out{};
  std::size_t written = 0;
  check(EVP_MAC_final(ctx.get(), out.data(), &written, out.size()));
  if (written != kMacSize) crypto_broken();
  return out;
}

void kdf(std::span<const std::uint8_t, kKeySize> chaining_key, Bytes input, std::span<SecretKey* const> outputs) {
  // tau0 = HMAC(ck, input); tau_i = HMAC(tau0, tau_{i-1} || i), with tau_0 left out of the
  // first step.
  Secret<kHashSize> prk;
  hmac_into(chaining_key, input, prk.mutable_bytes());
  Secret<kHashSize + 1> block;
  std::size_t block_size = 0;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    block.mutable_bytes()[block_size] = static_cast<std::uint8_t>(i + 1);
    SecretKey t;
    hmac_into(prk.bytes(), Bytes(block.data(), block_size + 1), t.mutable_bytes());
    std::copy(t.bytes().begin(), t.bytes().end(), block.mutable_bytes().begin());
    block_size = kHashSize;
    *outputs[i] = t;
  }
}

std::optional<SecretKey> try_generate_private_key() {
  SecretKey key;
  if (RAND_bytes(key.mutable_bytes().data(), static_cast<int>(kKeySize)) != 1) return std::nullopt;
  // Clamping as X25519 does it, so that the stored key is the one actually used.
  key.mutable_bytes()[0] &= 248;
  key.mutable_bytes()[31] = static_cast<std::uint8_t>((key.bytes()[31] & 127) | 64);
  return key;
}

SecretKey generate_private_key() {
  auto key = try_generate_private_key();
  if (!key) crypto_broken();
  return *key;
}

PublicKey public_key_of(const SecretKey& private_key) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), kKeySize));
  if (!pkey) crypto_broken();
  PublicKey out{};
  std::size_t size = out.size();
  check(EVP_PKEY_get_raw_public_key(pkey.get(), out.data(), &size));
  return out;
}

std::optional<SecretKey> x25519(const SecretKey& private_key, const PublicKey& peer) {
  std::unique_ptr<EVP_PKEY, PkeyFree> mine(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), kKeySize));
  std::unique_ptr<EVP_PKEY, PkeyFree> theirs(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  if (!mine || !theirs) crypto_broken();
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(mine.get(), nullptr));
  if (!ctx) crypto_broken();
  check(EVP_PKEY_derive_init(ctx.get()));
  if (EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) <= 0) return std::nullopt;
  SecretKey shared;
  std::size_t size = kKeySize;
  // OpenSSL refuses to derive when the result is all zero (a low-order point).
  if (EVP_PKEY_derive(ctx.get(), shared.mutable_bytes().data(), &size) <= 0 || size != kKeySize) {
    return std::nullopt;
  }
  if (shared.is_zero()) return std::nullopt;
  return shared;
}

Aead::Aead() {
  encrypt_ = EVP_CIPHER_CTX_new();
  decrypt_ = EVP_CIPHER_CTX_new();
  if (encrypt_ == nullptr || decrypt_ == nullptr) crypto_broken();
  check(EVP_EncryptInit_ex(encrypt_, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr));
  check(EVP_DecryptInit_ex(decrypt_, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr));
}

Aead::Aead(std::span<const std::uint8_t, kKeySize> key) : Aead() { set_key(key); }

Aead::~Aead() {
  // Freeing a context cleanses the key schedule it holds.
  EVP_CIPHER_CTX_free(encrypt_);
  EVP_CIPHER_CTX_free(decrypt_);
}

void Aead::set_key(std::span<const std::uint8_t, kKeySize> key) {
  check(EVP_EncryptInit_ex(encrypt_, nullptr, nullptr, key.data(), nullptr));
  check(EVP_DecryptInit_ex(decrypt_, nullptr, nullptr, key.data(), nullptr));
}

bool Aead::seal(std::uint64_t counter, Bytes plain, Bytes ad, MutableBytes out) {
  if (out.size() < plain.size() + kAeadTagSize) return false;
  const auto nonce = nonce_for(counter);
  int len = 0;
  if (EVP_EncryptInit_ex(encrypt_, nullptr, nullptr, nullptr, nonce.data()) <= 0) return false;
  if (!ad.empty() && EVP_EncryptUpdate(encrypt_, nullptr, &len, ad.data(), static_cast<int>(ad.size())) <= 0) {
    return false;
  }
  if (EVP_EncryptUpdate(encrypt_, out.data(), &len, plain.data(), static_cast<int>(plain.size())) <= 0) return false;
  int tail = 0;
  if (EVP_EncryptFinal_ex(encrypt_, out.data() + len, &tail) <= 0) return false;
  return EVP_CIPHER_CTX_ctrl(encrypt_, EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, out.data() + plain.size()) > 0;
}

bool Aead::open(std::uint64_t counter, Bytes sealed, Bytes ad, MutableBytes out) {
  if (sealed.size() < kAeadTagSize) return false;
  const std::size_t plain_size = sealed.size() - kAeadTagSize;
  if (out.size() < plain_size) return false;
  // The tag is copied first: decrypting in place overwrites nothing past the plaintext,
  // but OpenSSL wants it before the final step.
  std::array<std::uint8_t, kAeadTagSize> tag{};
  std::memcpy(tag.data(), sealed.data() + plain_size, kAeadTagSize);
  const auto nonce = nonce_for(counter);
  int len = 0;
  if (EVP_DecryptInit_ex(decrypt_, nullptr, nullptr, nullptr, nonce.data()) <= 0) return false;
  if (!ad.empty() && EVP_DecryptUpdate(decrypt_, nullptr, &len, ad.data(), static_cast<int>(ad.size())) <= 0) {
    return false;
  }
  if (EVP_DecryptUpdate(decrypt_, out.data(), &len, sealed.data(), static_cast<int>(plain_size)) <= 0) return false;
  if (EVP_CIPHER_CTX_ctrl(decrypt_, EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, tag.data()) <= 0) return false;
  int tail = 0;
  if (EVP_DecryptFinal_ex(decrypt_, out.data() + len, &tail) <= 0) {
    // A forged packet must not leave a plaintext behind.
    wipe(out.first(plain_size));
    return false;
  }
  return true;
}

void xaead_seal(std::span<const std::uint8_t, kKeySize> key, std::span<const std::uint8_t, kXNonceSize> nonce,
                Bytes plain, Bytes ad, MutableBytes out) {
  sodium_ready();
  if (out.size() < plain.size() + kAeadTagSize) crypto_broken();
  unsigned long long size = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &size, plain.data(), plain.size(), ad.data(), ad.size(),
                                             nullptr, nonce.data(), key.data());
}

bool xaead_open(std::span<const std::uint8_t, kKeySize> key, std::span<const std::uint8_t, kXNonceSize> nonce,
                Bytes sealed, Bytes ad, MutableBytes out) {
  sodium_ready();
  if (sealed.size() < kAeadTagSize || out.size() < sealed.size() - kAeadTagSize) return false;
  unsigned long long size = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &size, nullptr, sealed.data(), sealed.size(),
                                                    ad.data(), ad.size(), nonce.data(), key.data()) == 0;
}

}  // namespace parlox::wireguard
