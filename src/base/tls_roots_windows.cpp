#include <windows.h>
#include <wincrypt.h>

#include <openssl/x509.h>

#include "base/tls_roots.hpp"

namespace parlox::net {

bool add_system_roots(SSL_CTX* context) {
  HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return false;
  X509_STORE* trusted = SSL_CTX_get_cert_store(context);
  const CERT_CONTEXT* cert = nullptr;
  while ((cert = ::CertEnumCertificatesInStore(store, cert)) != nullptr) {
    const unsigned char* der = cert->pbCertEncoded;
    X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (x509 == nullptr) continue;  // a certificate OpenSSL cannot read is not trusted
    (void)X509_STORE_add_cert(trusted, x509);  // a duplicate is refused, harmlessly
    X509_free(x509);
  }
  ::CertCloseStore(store, 0);
  return true;
}

}  // namespace parlox::net
