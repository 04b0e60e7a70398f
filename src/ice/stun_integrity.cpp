#include "ice/stun_integrity.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>
#include <string>

namespace parlox::ice {
namespace {

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

// Fetched once: a fetch walks the provider tables and takes locks.
EVP_MAC* hmac_algorithm() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

IntegrityKey IntegrityKey::short_term(std::string_view password) {
  const auto b = as_bytes(password);
  return IntegrityKey(std::vector<std::uint8_t>(b.begin(), b.end()));
}

Result<IntegrityKey> IntegrityKey::long_term(std::string_view username, std::string_view realm,
                                             std::string_view password) {
  std::string input;
  input.reserve(username.size() + realm.size() + password.size() + 2);
  input.append(username).append(":").append(realm).append(":").append(password);
  std::vector<std::uint8_t> key(16);
  unsigned int len = 0;
  const int ok = EVP_Digest(input.data(), input.size(), key.data(), &len, EVP_md5(), nullptr);
  OPENSSL_cleanse(input.data(), input.size());
  if (ok != 1 || len != key.size()) return fail_with("stun: cannot derive the long-term key");
  return IntegrityKey(std::move(key));
}

IntegrityKey& IntegrityKey::operator=(const IntegrityKey& other) {
  if (this != &other) {
    wipe();
    key_ = other.key_;
  }
  return *this;
}

IntegrityKey& IntegrityKey::operator=(IntegrityKey&& other) {
  if (this != &other) {
    wipe();
    key_ = std::move(other.key_);
  }
  return *this;
}

IntegrityKey::~IntegrityKey() { wipe(); }

void IntegrityKey::wipe() {
  if (!key_.empty()) OPENSSL_cleanse(key_.data(), key_.size());
}

Result<Hmac> hmac_sha1(const IntegrityKey& key,
                       std::initializer_list<std::span<const std::uint8_t>> parts) {
  EVP_MAC* mac = hmac_algorithm();
  if (mac == nullptr) return fail_with("stun: HMAC is not available");
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(mac));
  if (!ctx) return fail_with("stun: HMAC is not available");
  char digest[] = "SHA1";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  // An empty key is legal for HMAC, but OpenSSL wants a non-null pointer.
  static constexpr std::uint8_t kNoKey = 0;
  const auto k = key.bytes();
  if (EVP_MAC_init(ctx.get(), k.empty() ? &kNoKey : k.data(), k.size(), params) != 1) {
    return fail_with("stun: HMAC failed");
  }
  for (const auto part : parts) {
    if (EVP_MAC_update(ctx.get(), part.data(), part.size()) != 1) return fail_with("stun: HMAC failed");
  }
  Hmac out{};
  std::size_t len = 0;
  if (EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1 || len != out.size()) {
    return fail_with("stun: HMAC failed");
  }
  return out;
}

bool same_hmac(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace parlox::ice
