// The lab's release host: the signed manifest at "/agent/stable.json" and the artifacts it
// names, served through an `HttpServer`.
//
// The manifest is built and signed at each request from what was published and from the
// current `ReleaseScript`, so tests can stage every fault a release host might show: a
// manifest changed after signing, a signature by another key, artifacts missing from the
// manifest, 404s, an artifact one byte longer than announced, an upper-case digest, a
// document over 1 MiB, a redirect on the way to the artifact, a download that never ends.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lab/http_server.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace parlox::lab {

// An Ed25519 key that signs manifests: the lab's own (lab/release_key.pem) or a fresh one.
class SigningKey {
 public:
  static SigningKey generate();
  // A PKCS #8 PEM file such as `openssl genpkey -algorithm ed25519` writes; throws on failure.
  static SigningKey from_pem_file(const std::string& path);
  // The lab's key pair, whose public half is the development default of PARLOX_RELEASE_KEY.
  static SigningKey lab();
  static std::string lab_key_file();

  // The 32-byte public key in standard base64 (44 characters).
  std::string public_key() const;
  // The 64-byte pure Ed25519 signature of `message`.
  std::string sign(std::string_view message) const;
  // The private key as PKCS #8 PEM, for the openssl command line.
  std::string private_pem() const;

 private:
  explicit SigningKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
  std::shared_ptr<EVP_PKEY> key_;
};

std::string base64(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

struct ReleaseArtifact {
  std::string key;      // "windows-amd64-app"
  std::string content;  // the file
};

// What the release host does wrong; the default does everything right.
struct ReleaseScript {
  int manifest_status = 200;       // another status answers with an empty body
  bool tamper_manifest = false;    // the manifest's bytes change after signing
  bool wrong_signature = false;    // signed by another key
  bool omit_artifacts = false;     // "artifacts": {}
  int artifact_status = 200;       // e.g. 404 for the artifacts
  bool extra_byte = false;         // artifacts served one byte longer than their "size"
  bool upper_case_digest = false;  // "sha256" in upper-case hex
  bool oversized = false;          // a valid document padded past 1 MiB inside its JSON value
  bool trailing_data = false;      // a valid document followed by more than 1 MiB of other bytes
  bool redirect = false;           // artifact URLs answer 302 to the artifact
  bool hang_artifact = false;      // artifacts never answer
};

class ReleaseServer {
 public:
  static constexpr std::string_view kManifestPath = "/agent/stable.json";

  ReleaseServer(HttpServer& server, SigningKey key);
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;
  ~ReleaseServer();  // stops the server: its handlers use this object

  void publish(std::string version, std::vector<ReleaseArtifact> artifacts,
               std::string published_at = "2026-12-01T12:00:00Z");
  void script(ReleaseScript script);

  std::string manifest_url() const;
  std::string artifact_url(std::string_view key) const;
  // The manifest's JSON bytes as they are signed now, and the whole `Signed` document.
  std::string manifest_json() const;
  std::string signed_document() const;
  // Serve exactly this body at the manifest path from now on (empty: back to the built one).
  void serve_raw(std::string body);

 private:
  Reply manifest_reply() const;
  Reply artifact_reply(const RecordedRequest& request) const;
  std::string manifest_json_locked() const;
  std::string signed_document_locked() const;

  HttpServer& server_;
  SigningKey key_;
  SigningKey other_key_;
  mutable std::mutex mu_;
  std::string version_;
  std::string published_at_;
  std::vector<ReleaseArtifact> artifacts_;
  ReleaseScript script_;
  std::string raw_;
};

}  // namespace parlox::lab
