#include "tunnel/keys.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/base64.hpp"

namespace parlox::tunnel {
namespace {

const Error ErrInvalidKey("tunnel: invalid WireGuard key");

constexpr char kHexDigits[] = "0123456789abcdef";

// For public keys only: the string's memory is freed without being overwritten.
std::string public_hex(const Key& key) {
  std::string out;
  out.reserve(2 * key.size());
  for (const auto b : key) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0xF]);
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

SecretText::SecretText(std::size_t capacity)
    : buffer_(capacity > 0 ? std::make_unique<char[]>(capacity) : nullptr), capacity_(capacity) {}

SecretText::SecretText(SecretText&& other) noexcept
    : buffer_(std::move(other.buffer_)), capacity_(other.capacity_), size_(other.size_) {
  other.capacity_ = 0;
  other.size_ = 0;
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    wipe();
    buffer_ = std::move(other.buffer_);
    capacity_ = std::exchange(other.capacity_, 0);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

SecretText::~SecretText() { wipe(); }

void SecretText::wipe() {
  if (buffer_) OPENSSL_cleanse(buffer_.get(), capacity_);
  size_ = 0;
}

void SecretText::make_room(std::size_t more) {
  if (capacity_ - size_ >= more) return;
  const std::size_t capacity = std::max(size_ + more, 2 * capacity_);
  auto larger = std::make_unique<char[]>(capacity);
  std::copy_n(buffer_.get(), size_, larger.get());
  const std::size_t size = size_;
  wipe();
  buffer_ = std::move(larger);
  capacity_ = capacity;
  size_ = size;
}

void SecretText::append(std::string_view text) {
  make_room(text.size());
  std::copy(text.begin(), text.end(), buffer_.get() + size_);
  size_ += text.size();
}

void SecretText::append_hex(std::span<const std::uint8_t> bytes) {
  make_room(2 * bytes.size());
  char* out = buffer_.get() + size_;
  for (const auto b : bytes) {
    *out++ = kHexDigits[b >> 4];
    *out++ = kHexDigits[b & 0xF];
  }
  size_ += 2 * bytes.size();
}

KeyPair::~KeyPair() { OPENSSL_cleanse(private_key.data(), private_key.size()); }

std::string KeyPair::public_base64() const {
  unsigned char out[45] = {};
  EVP_EncodeBlock(out, public_key.data(), static_cast<int>(public_key.size()));
  return std::string(reinterpret_cast<const char*>(out), 44);
}

SecretText KeyPair::private_hex() const {
  SecretText text(2 * private_key.size());
  text.append_hex(private_key);
  return text;
}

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
  return public_hex(key);
}

const ice::Address& fixed_endpoint() {
  static const ice::Address endpoint = *ice::Address::parse(kFixedEndpointText);
  return endpoint;
}

}  // namespace parlox::tunnel
