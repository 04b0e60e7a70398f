// The signed release manifest: the published document, its Ed25519
// signature check against the release public key, and dotted version numbers.
//
// Nothing here does I/O. The manifest's JSON is decoded only after its signature holds, so
// an unsigned document never reaches the JSON reader.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/timestamp.hpp"

namespace parlox::release {

// One build of one component for one platform.
struct Artifact {
  std::string url;
  std::string sha256;  // lower-case hex, compared as text
  int64_t size = 0;

  static constexpr auto json_members() {
    return std::tuple{json::member("url", &Artifact::url), json::member("sha256", &Artifact::sha256),
                      json::member("size", &Artifact::size)};
  }
};

// The signed content: a version and the artifacts by key ("windows-amd64-app", ...).
struct Manifest {
  std::string version;
  Timestamp published_at;  // decoded and carried, not used
  std::map<std::string, Artifact> artifacts;
};

// The document as published: the manifest's bytes and their signature, both in standard
// base64 with padding.
struct Signed {
  std::string manifest;
  std::string signature;

  static constexpr auto json_members() {
    return std::tuple{json::member("manifest", &Signed::manifest), json::member("signature", &Signed::signature)};
  }

  // Checks, in this order: the key (32 bytes of base64), the manifest's base64, the
  // signature's base64, pure Ed25519 over the decoded manifest bytes, the manifest's JSON,
  // its version. `public_key` is the signer's key in standard base64 (44 characters).
  Result<release::Manifest> verify(std::string_view public_key) const;
};

// Decodes manifest bytes (already verified) as JSON; errors are the JSON reader's.
Result<Manifest> decode_manifest(std::string_view bytes);

struct Version {
  int64_t major = 0, minor = 0, patch = 0;
  friend auto operator<=>(const Version&, const Version&) = default;
};

// "1.2.3" or "v1.2.3": three dot-separated signed 64-bit decimals (sign and leading zeros
// allowed), none negative. Anything else gives nullopt.
std::optional<Version> parse(std::string_view text);

// True when both are valid versions and `a` is strictly greater than `b`; false otherwise,
// including when either cannot be read.
bool newer(std::string_view a, std::string_view b);

}  // namespace parlox::release
