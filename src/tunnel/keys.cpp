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

KeyPair::~KeyPair() { OPENSSL_cleanse(Private.data(), Private.size()); }

std::string KeyPair::PublicBase64() const {
  unsigned char out[45] = {};
  EVP_EncodeBlock(out, Public.data(), static_cast<int>(Public.size()));
  return std::string(reinterpret_cast<const char*>(out), 44);
}

std::string KeyPair::privateHex() const { return hex(Private); }

Result<KeyPair> GenerateKey() {
  KeyPair pair;
  if (RAND_bytes(pair.Private.data(), static_cast<int>(pair.Private.size())) != 1) {
    return fail_with(openssl_error("random source failed"));
  }
  pair.Private[0] &= 248;
  pair.Private[31] &= 127;
  pair.Private[31] |= 64;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, pair.Private.data(), pair.Private.size()),
      EVP_PKEY_free);
  if (!key) return fail_with(openssl_error("X25519"));
  std::size_t len = pair.Public.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pair.Public.data(), &len) != 1 || len != pair.Public.size()) {
    return fail_with(openssl_error("X25519"));
  }
  return pair;
}

Result<std::string> decodeKeyHex(std::string_view base64_key) {
  const auto raw = decode_base64(base64_key);
  if (!raw || raw->size() != 32 || base64_key.size() != 44) return fail_with(ErrInvalidKey);
  Key key{};
  std::copy(raw->begin(), raw->end(), key.begin());
  return hex(key);
}

const ice::Address& FixedEndpoint() {
  static const ice::Address endpoint = *ice::Address::parse(kFixedEndpointText);
  return endpoint;
}

}  // namespace parlox::tunnel
