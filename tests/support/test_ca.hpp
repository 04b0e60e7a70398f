// A certificate authority made for one test run, and a server certificate it signed, for
// "localhost" (and no IP address) unless the test names others, made with OpenSSL's library
// so that every platform the tests run on can make them (no openssl command, no shell).
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "support/temp_dir.hpp"

namespace parlox::testing {

class TestCa {
 public:
  // `names`: the server certificate's subjectAltName, as OpenSSL writes it
  // ("DNS:localhost,IP:127.0.0.1").
  explicit TestCa(const std::string& names = "DNS:localhost") {
    const Key ca_key = new_key();
    const Cert ca = new_certificate(ca_key.get(), "parlox-test-ca", 1);
    X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
    add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    sign(ca.get(), ca_key.get());

    const Key server_key = new_key();
    const Cert server = new_certificate(server_key.get(), "localhost", 2);
    X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
    add_extension(server.get(), ca.get(), NID_subject_alt_name, names.c_str());
    add_extension(server.get(), ca.get(), NID_authority_key_identifier, "keyid");
    sign(server.get(), ca_key.get());

    write(ca_file(), pem([&](BIO* out) { return PEM_write_bio_X509(out, ca.get()); }));
    write(certificate(), pem([&](BIO* out) { return PEM_write_bio_X509(out, server.get()); }));
    write(private_key(), pem([&](BIO* out) {
            return PEM_write_bio_PrivateKey(out, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
          }));
  }

  std::string ca_file() const { return (dir_.path() / "ca.pem").string(); }
  std::string certificate() const { return (dir_.path() / "server.pem").string(); }
  std::string private_key() const { return (dir_.path() / "server.key").string(); }

 private:
  using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
  using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

  static void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
  }

  static Key new_key() {
    Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    check(key != nullptr, "key generation");
    return key;
  }

  // Valid from now for two days.
  static Cert new_certificate(EVP_PKEY* key, const char* common_name, long serial) {
    Cert cert(X509_new(), X509_free);
    check(cert && X509_set_version(cert.get(), 2) == 1, "new certificate");
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 24 * 3600);
    check(X509_set_pubkey(cert.get(), key) == 1, "public key");
    X509_NAME* name = X509_get_subject_name(cert.get());
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name),
                                     -1, -1, 0) == 1,
          "subject");
    return cert;
  }

  static void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(extension != nullptr && X509_add_ext(cert, extension, -1) == 1, value);
    X509_EXTENSION_free(extension);
  }

  static void sign(X509* cert, EVP_PKEY* key) { check(X509_sign(cert, key, EVP_sha256()) > 0, "signing"); }

  template <class Write>
  static std::string pem(Write write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
    check(out && write(out.get()) == 1, "PEM");
    char* data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<size_t>(size));
  }

  static void write(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    check(out.good(), "write");
  }

  TempDir dir_;
};

}  // namespace parlox::testing
