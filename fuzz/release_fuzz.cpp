// The release manifest, as it arrives: the published document's JSON, its signature check,
// the manifest's own JSON and its version. Unsigned bytes stop at the signature, so the
// harness also signs the input with a key of its own and verifies it against that key:
// the manifest reader then sees every input, on the path the program takes.
#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "release/release.hpp"

using namespace parlox;

namespace {

std::string base64(const unsigned char* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// A fixed Ed25519 key, made once: the same input gives the same run.
struct Signer {
  EVP_PKEY* key = nullptr;
  std::string public_base64;

  Signer() {
    std::array<unsigned char, 32> seed{};
    seed.fill(0x5A);
    key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
    std::array<unsigned char, 32> pub{};
    std::size_t len = pub.size();
    if (key == nullptr || EVP_PKEY_get_raw_public_key(key, pub.data(), &len) != 1) std::abort();
    public_base64 = base64(pub.data(), len);
  }

  std::string sign(std::string_view message) const {
    std::array<unsigned char, 64> signature{};
    std::size_t len = signature.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr || EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) != 1 ||
        EVP_DigestSign(ctx, signature.data(), &len, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
      std::abort();
    }
    EVP_MD_CTX_free(ctx);
    return base64(signature.data(), len);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Signer signer;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The document as published, checked against the release key the program carries.
  release::Signed document;
  if (json::decode_first(text, document)) (void)document.verify(signer.public_base64);

  // The same bytes as a manifest that carries a good signature.
  release::Signed signed_input{base64(data, size), signer.sign(text)};
  if (auto manifest = signed_input.verify(signer.public_base64)) {
    // A verified manifest always has a version that reads.
    if (!release::parse(manifest->version)) std::abort();
    (void)release::newer(manifest->version, "0.4.46");
  }
  (void)release::newer(text, "1.2.3");
  return 0;
}
