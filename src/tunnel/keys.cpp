#include "tunnel/keys.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <optional>
#include <vector>

#include "base/base64.hpp"

namespace parlox::tunnel {
namespace {

const Error ErrInvalidKey("tunnel: invalid WireGuard key");

std::string hex(const Key& key) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (const auto b : key) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
  }
  return out;
}

std::string openssl_error(std::string_view what) {
  const unsigned long code = ERR_get_error();
  char text[256] = {};
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  return std::string(what) + (code != 0 ? std::string(": ") + text : std::string());
}

}  // namespace

KeyPair::~KeyPair() { OPENSSL_cleanse(private_key.data(), private_key.size()); }

std::string KeyPair::public_base64() const {
  unsigned char out[45] = {};
  EVP_EncodeBlock(out, public_key.data(), static_cast<int>(public_key.size()));
  return std::string(reinterpret_cast<const char*>(out), 44);
}

std::string KeyPair::private_hex() const { return hex(private_key); }

Result<KeyPair> generate_key() {
  KeyPair pair;
  if (RAND_bytes(pair.private_key.data(), static_cast<int>(pair.private_key.size())) != 1) {
    return fail_with(openssl_error("random source failed"));
  }
  pair.private_key[0] &= 248;
  pair.private_key[31] &= 127;
  pair.private_key[31] |= 64;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, pair.private_key.data(), pair.private_key.size()),
      EVP_PKEY_free);
  if (!key) return fail_with(openssl_error("X25519"));
  std::size_t len = pair.public_key.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pair.public_key.data(), &len) != 1 || len != pair.public_key.size()) {
    return fail_with(openssl_error("X25519"));
  }
  return pair;
}

Result<std::string> decode_key_hex(std::string_view base64_key) {
  const auto raw = decode_base64(base64_key);
  if (!raw || raw->size() != 32 || base64_key.size() != 44) return fail_with(ErrInvalidKey);
  Key key{};
  std::copy(raw->begin(), raw->end(), key.begin());
  return hex(key);
}

const ice::Address& fixed_endpoint() {
  static const ice::Address endpoint = *ice::Address::parse(kFixedEndpointText);
  return endpoint;
}

}  // namespace parlox::tunnel
