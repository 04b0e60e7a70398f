/*
 * Signs a release manifest with an Ed25519 key and serves it, with the artifacts it lists, through
 * an HttpServer handed in by the caller. Publishing adds the artifact routes and stores the
 * release; a manifest request then builds the JSON, signs it and wraps both in base64, and an
 * artifact request finds its content by key. The release, the fault script and the raw body share
 * one mutex: the public setters and the handlers take it, and the helpers ending in _locked expect
 * it to be held already.
 */
#include "lab/release.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <cctype>
#include <cstdio>
#include <stdexcept>

#ifndef PARLOX_LAB_RELEASE_KEY
#error "PARLOX_LAB_RELEASE_KEY must name lab/release_key.pem"
#endif

namespace parlox::lab {
namespace {

// Takes over the caller's reference, so copies of a SigningKey share one EVP_PKEY and the last of
// them frees it. Null throws here, which keeps the factories from building a SigningKey around
// nothing.
std::shared_ptr<EVP_PKEY> own(EVP_PKEY* key) {
  if (key == nullptr) throw std::runtime_error("lab release: no key");
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

}  // namespace

SigningKey SigningKey::generate() {
  // Must start as null: EVP_PKEY_keygen allocates a key only when the pointer it is given holds
  // null.
  EVP_PKEY* key = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                  EVP_PKEY_CTX_free);
  // OpenSSL reports failure here as zero or a negative number, so the results are compared with 1
  // and not just tested for truth.
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &key) != 1) {
    throw std::runtime_error("lab release: key generation failed");
  }
  return SigningKey(own(key));
}

SigningKey SigningKey::from_pem_file(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) throw std::runtime_error("lab release: cannot open " + path);
  EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
  // Closed before the key is examined, so neither the throw below nor the return leaves the file
  // open.
  std::fclose(file);
  // A PEM file may well hold an RSA or EC key. The fixed buffers of 32 and 64 bytes in public_key
  // and sign fit Ed25519, so other types stop here.
  if (key == nullptr || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
    // EVP_PKEY_free accepts null, so one branch serves both the unreadable file and the wrong key
    // type.
    EVP_PKEY_free(key);
    throw std::runtime_error("lab release: " + path + " holds no Ed25519 private key");
  }
  return SigningKey(own(key));
}

// The path is compiled in through the macro, so lab() needs the file to be at that place when the
// program runs.
std::string SigningKey::lab_key_file() { return PARLOX_LAB_RELEASE_KEY; }

SigningKey SigningKey::lab() { return from_pem_file(lab_key_file()); }

std::string SigningKey::public_key() const {
  unsigned char raw[32];
  // Goes in as the buffer's capacity and comes back as the number of bytes written.
  size_t length = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key_.get(), raw, &length) != 1) throw std::runtime_error("lab release: no public key");
  return base64(std::string_view(reinterpret_cast<const char*>(raw), length));
}

std::string SigningKey::sign(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char signature[64];
  size_t length = sizeof signature;
  // Ed25519 does its own hashing, so the digest argument has to be null and the whole message goes
  // through one EVP_DigestSign call; it cannot be fed in pieces.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(md.get(), signature, &length, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1) {
    throw std::runtime_error("lab release: signing failed");
  }
  return std::string(reinterpret_cast<const char*>(signature), length);
}

std::string SigningKey::private_pem() const {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  // No cipher and no passphrase are given, so the PEM comes out unencrypted.
  PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  // data points into the BIO's own memory, so the string must be copied out before bio is freed on
  // return.
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

std::string base64(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes: 32 bytes need 4 * 11 + 1 = 45.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // The count returned leaves out the NUL, so the 45 of the example shrink to 44.
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0x3c becomes "3" and then "c".
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0xF];
  }
  return out;
}

// The body runs before the members are destroyed, so a handler still at work finds the mutex and
// the artifacts in place. The server is only referenced and must outlive this object.
ReleaseServer::~ReleaseServer() { server_.stop(); }

// The second key is generated afresh and serves only for the wrong-signature fault. The manifest
// route works from here on: before the first publish it serves a signed manifest with an empty
// version and no artifacts.
ReleaseServer::ReleaseServer(HttpServer& server, SigningKey key)
    : server_(server), key_(std::move(key)), other_key_(SigningKey::generate()) {
  server_.route("GET", std::string(kManifestPath), [this](const RecordedRequest&) { return manifest_reply(); });
}

void ReleaseServer::publish(std::string version, std::vector<ReleaseArtifact> artifacts, std::string published_at) {
  for (const auto& artifact : artifacts) {
    // One handler serves both paths, and artifact_reply tells them apart by their prefix.
    auto handler = [this](const RecordedRequest& request) { return artifact_reply(request); };
    server_.route("GET", "/artifacts/" + artifact.key, handler);
    server_.route("GET", "/redirect/" + artifact.key, handler);
  }
  std::lock_guard lock(mu_);
  version_ = std::move(version);
  artifacts_ = std::move(artifacts);
  published_at_ = std::move(published_at);
}

// Replaces the script as a whole, so a fault set earlier and not repeated here is switched off.
void ReleaseServer::script(ReleaseScript script) {
  std::lock_guard lock(mu_);
  script_ = script;
}

void ReleaseServer::serve_raw(std::string body) {
  std::lock_guard lock(mu_);
  raw_ = std::move(body);
}

std::string ReleaseServer::manifest_url() const { return server_.url() + std::string(kManifestPath); }

std::string ReleaseServer::artifact_url(std::string_view key) const {
  return server_.url() + "/artifacts/" + std::string(key);
}

std::string ReleaseServer::manifest_json() const {
  std::lock_guard lock(mu_);
  return manifest_json_locked();
}

std::string ReleaseServer::signed_document() const {
  std::lock_guard lock(mu_);
  return signed_document_locked();
}

std::string ReleaseServer::manifest_json_locked() const {
  boost::json::object artifacts;
  if (!script_.omit_artifacts) {
    for (const auto& artifact : artifacts_) {
      // Digest and size always describe the published content. The extra byte is added later, in
      // artifact_reply, so the download then matches neither.
      std::string digest = sha256_hex(artifact.content);
      if (script_.upper_case_digest) {
        for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
      const std::string where = script_.redirect ? "/redirect/" : "/artifacts/";
      boost::json::object entry;
      entry["url"] = server_.url() + where + artifact.key;
      entry["sha256"] = digest;
      entry["size"] = static_cast<int64_t>(artifact.content.size());
      artifacts[artifact.key] = std::move(entry);
    }
  }
  boost::json::object manifest;
  manifest["version"] = version_;
  manifest["published_at"] = published_at_;
  manifest["artifacts"] = std::move(artifacts);
  return boost::json::serialize(manifest);
}

std::string ReleaseServer::signed_document_locked() const {
  std::string bytes = manifest_json_locked();
  // The signature covers the raw JSON bytes, not their base64 form, and is made before the
  // tampering below. A verifier has to decode the manifest and check exactly those bytes.
  const std::string signature = (script_.wrong_signature ? other_key_ : key_).sign(bytes);
  if (script_.tamper_manifest) {
    // Same meaning to a JSON reader, other bytes: a space after the opening brace.
    bytes.insert(1, " ");
  }
  boost::json::object document;
  document["manifest"] = base64(bytes);
  document["signature"] = base64(signature);
  // 1100 * 1024 is 1,126,400 bytes, just above the 1,048,576 of 1 MiB.
  if (script_.oversized) document["padding"] = std::string(1100 * 1024, 'x');
  std::string out = boost::json::serialize(document);
  if (script_.trailing_data) out += "\n" + std::string(1100 * 1024, 'x');
  return out;
}

Reply ReleaseServer::manifest_reply() const {
  std::lock_guard lock(mu_);
  // The order sets the precedence: a scripted status beats a raw body, and a raw body beats the
  // built document, so the signing faults do not touch it.
  if (script_.manifest_status != 200) return Reply::empty(script_.manifest_status);
  if (!raw_.empty()) return Reply::json(200, raw_);
  return Reply::json(200, signed_document_locked());
}

Reply ReleaseServer::artifact_reply(const RecordedRequest& request) const {
  std::lock_guard lock(mu_);
  const std::string path = request.path();
  const bool redirected = path.starts_with("/redirect/");
  // The search starts at 1 to pass the leading slash: in "/artifacts/windows-amd64-app" it finds
  // the slash at 10, and the key is what follows.
  const std::string key = path.substr(path.find('/', 1) + 1);
  // Answered before the hang, status and key checks, so those show only when the client follows
  // the redirect.
  if (redirected) {
    Reply reply = Reply::empty(302);
    reply.headers.push_back({"Location", "/artifacts/" + key});
    return reply;
  }
  if (script_.hang_artifact) {
    Reply reply;
    reply.hang = true;
    return reply;
  }
  if (script_.artifact_status != 200) return Reply::empty(script_.artifact_status);
  for (const auto& artifact : artifacts_) {
    if (artifact.key != key) continue;
    Reply reply;
    reply.headers.push_back({"Content-Type", "application/octet-stream"});
    reply.body = artifact.content;
    if (script_.extra_byte) reply.body += '\n';
    return reply;
  }
  return Reply::empty(404);
}

}  // namespace parlox::lab
