/*
 * Makes and converts WireGuard keys, and implements the self-wiping text that carries a private
 * key in hexadecimal. Every path by which that text gives up a buffer, whether growth, move
 * assignment or destruction, goes through `wipe` first. Public keys are handled as ordinary
 * strings.
 */
#include "tunnel/keys.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/base64.hpp"
#include "base/text.hpp"
#include "wireguard/crypto.hpp"

namespace parlox::tunnel {
namespace {

const Error ErrInvalidKey("tunnel: invalid WireGuard key");

std::string openssl_error(std::string_view what) {
  // Takes the oldest error off this thread's OpenSSL queue; with an empty queue the message is
  // `what` alone.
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
  // With a null buffer and zero sizes the moved-from text is empty and can be appended to again.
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
  // Unlike a plain memset, this is not optimised away when the buffer is freed right after.
  if (buffer_) OPENSSL_cleanse(buffer_.get(), capacity_);
  size_ = 0;
}

void SecretText::make_room(std::size_t more) {
  if (capacity_ - size_ >= more) return;
  // Doubling keeps repeated appends cheap: a full 64-byte buffer needing 10 more grows to 128, an
  // empty one to just 10.
  const std::size_t capacity = std::max(size_ + more, 2 * capacity_);
  auto larger = std::make_unique<char[]>(capacity);
  std::copy_n(buffer_.get(), size_, larger.get());
  // `wipe` sets `size_` to zero, so the length is saved across it.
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
  text::write_hex(bytes, buffer_.get() + size_);
  size_ += 2 * bytes.size();
}

KeyPair::~KeyPair() { OPENSSL_cleanse(private_key.data(), private_key.size()); }

std::string KeyPair::public_base64() const {
  // 32 bytes encode to 44 characters, and EVP_EncodeBlock adds a terminating zero, hence 45.
  unsigned char out[45] = {};
  EVP_EncodeBlock(out, public_key.data(), static_cast<int>(public_key.size()));
  return std::string(reinterpret_cast<const char*>(out), 44);
}

SecretText KeyPair::private_hex() const {
  // Exactly 64 characters, so the append never has to grow the buffer.
  SecretText text(2 * private_key.size());
  text.append_hex(private_key);
  return text;
}

Result<KeyPair> generate_key() {
  const auto secret = wireguard::try_generate_private_key();
  if (!secret) return fail_with(openssl_error("random source failed"));
  KeyPair pair;
  std::ranges::copy(secret->bytes(), pair.private_key.begin());
  pair.public_key = wireguard::public_key_of(*secret);
  return pair;
}

Result<std::string> decode_key_hex(std::string_view base64_key) {
  const auto raw = decode_base64(base64_key);
  // The length test on the text itself insists on the padded form, as 32 bytes without padding
  // take 43 characters.
  if (!raw || raw->size() != 32 || base64_key.size() != 44) return fail_with(ErrInvalidKey);
  Key key{};
  std::copy(raw->begin(), raw->end(), key.begin());
  return text::to_hex(key);
}

}  // namespace parlox::tunnel
