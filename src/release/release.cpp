/*
 * Checks a signed release manifest and compares release versions. Signed::verify decodes the
 * base64 fields, checks the Ed25519 signature over the decoded manifest bytes and only then reads
 * those bytes as JSON, so unsigned content does not reach the JSON decoder through it.
 * decode_manifest on its own checks no signature. parse turns a version text into three numbers,
 * and both verify and newer rely on it.
 */
#include "release/release.hpp"

#include <openssl/evp.h>

#include <charconv>
#include <memory>
#include <vector>

#include "base/base64.hpp"

namespace parlox::release {
namespace {

constexpr size_t kPublicKeySize = 32;  // RFC 8032: an Ed25519 public key
constexpr size_t kSignatureSize = 64;  // RFC 8032: an Ed25519 signature

Error invalid_public_key() { return Error("release: invalid public key"); }
// One error for a signature that is not base64, has the wrong length or does not match, so callers
// see a single kind of failure.
Error bad_signature() { return Error("release: bad signature"); }

// Pure Ed25519 (RFC 8032: no pre-hash, no context) of `signature` over `message`.
bool ed25519_verify(std::string_view public_key, std::string_view signature, std::string_view message) {
  if (public_key.size() != kPublicKeySize || signature.size() != kSignatureSize) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()),
                                  public_key.size()),
      EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest argument must be null: Ed25519 hashes internally, and OpenSSL refuses a separate
  // digest for it.
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // Only 1 means a valid signature. Errors can be negative, which would count as true without the
  // comparison.
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// The manifest record as it is read: the artifacts' object is taken raw and decoded entry
// by entry below, since the record codec has no map type.
struct ManifestJson {
  std::string version;
  Timestamp published_at;
  boost::json::value artifacts;

  static constexpr auto json_members() {
    return std::tuple{json::member("version", &ManifestJson::version),
                      json::member("published_at", &ManifestJson::published_at),
                      json::member("artifacts", &ManifestJson::artifacts)};
  }
};

// A signed 64-bit decimal: optional sign, one or more digits, nothing else.
std::optional<int64_t> parse_int64(std::string_view s) {
  bool negative = false;
  // The sign is taken off by hand because from_chars does not accept a plus.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Read the magnitude as unsigned so that -9223372036854775808 fits too.
  uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  // Digits beyond the unsigned 64-bit range end here with an error code.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    // The magnitude 9223372036854775808 has no positive int64_t counterpart to negate, so the
    // minimum is returned directly.
    return magnitude == kMax + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

}  // namespace

Result<Manifest> decode_manifest(std::string_view bytes) {
  ManifestJson raw;
  if (auto decoded = json::decode(bytes, raw); !decoded) return fail_with(decoded.error());
  Manifest manifest;
  manifest.version = std::move(raw.version);
  manifest.published_at = raw.published_at;
  // A null artifacts value is accepted and leaves the map empty; any other value that is not an
  // object is an error.
  if (!raw.artifacts.is_null()) {
    if (!raw.artifacts.is_object()) return fail_with(json::type_error(raw.artifacts, "object", "artifacts"));
    for (const auto& [key, value] : raw.artifacts.get_object()) {
      Artifact artifact;
      if (auto decoded = json::from_value(value, artifact, "artifacts"); !decoded) return fail_with(decoded.error());
      manifest.artifacts[std::string(key)] = std::move(artifact);
    }
  }
  return manifest;
}

Result<Manifest> Signed::verify(std::string_view public_key) const {
  auto key = decode_base64(public_key);
  // The key is checked before the manifest and signature, so a wrong key setting is reported as
  // such and not as a bad signature.
  if (!key || key->size() != kPublicKeySize) return fail_with(invalid_public_key());
  auto manifest_bytes = decode_base64(manifest);
  if (!manifest_bytes) return fail_with(Error::wrap("release: manifest", manifest_bytes.error()));
  auto signature_bytes = decode_base64(signature);
  if (!signature_bytes) return fail_with(bad_signature());
  if (!ed25519_verify(*key, *signature_bytes, *manifest_bytes)) return fail_with(bad_signature());
  auto manifest = decode_manifest(*manifest_bytes);
  if (!manifest) return fail_with(Error::wrap("release: manifest", manifest.error()));
  // A signed manifest can still carry an unreadable version; refusing it here matters because
  // newer would just answer false for it.
  if (!parse(manifest->version)) return fail_with("release: bad version " + quote(manifest->version));
  return manifest;
}

std::optional<Version> parse(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  int64_t parts[3];
  for (int i = 0; i < 3; ++i) {
    const size_t dot = text.find('.');
    const bool last = i == 2;
    // Exactly three parts: the first two end at a dot, the last at the end of the text.
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    const auto value = parse_int64(text.substr(0, dot));
    // An empty part, as in "1..3", gives no value and is refused together with negative numbers.
    if (!value || *value < 0) return std::nullopt;
    parts[i] = *value;
    text = last ? std::string_view() : text.substr(dot + 1);
  }
  return Version{parts[0], parts[1], parts[2]};
}

// False when either text is not a version, so an unreadable one never counts as newer or older.
bool newer(std::string_view a, std::string_view b) {
  const auto va = parse(a), vb = parse(b);
  return va && vb && *va > *vb;
}

}  // namespace parlox::release
