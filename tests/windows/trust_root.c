/* Adds a PEM certificate to the current user's "Root" store, as a user who trusts an
 * authority does: programs of the same Wine prefix then trust what that authority signs.
 *
 *   trust_root.exe <certificate.pem>
 */
#include <windows.h>
#include <wincrypt.h>

#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: trust_root <certificate.pem>\n");
    return 2;
  }
  FILE* file = fopen(argv[1], "rb");
  if (file == NULL) {
    fprintf(stderr, "trust_root: cannot open %s\n", argv[1]);
    return 1;
  }
  static char pem[64 * 1024];
  const size_t pem_length = fread(pem, 1, sizeof pem, file);
  fclose(file);
  DWORD der_length = 0;
  if (!CryptStringToBinaryA(pem, (DWORD)pem_length, CRYPT_STRING_BASE64HEADER, NULL, &der_length, NULL, NULL)) {
    fprintf(stderr, "trust_root: %s holds no PEM certificate\n", argv[1]);
    return 1;
  }
  BYTE* der = malloc(der_length);
  if (der == NULL ||
      !CryptStringToBinaryA(pem, (DWORD)pem_length, CRYPT_STRING_BASE64HEADER, der, &der_length, NULL, NULL)) {
    fprintf(stderr, "trust_root: cannot decode %s\n", argv[1]);
    return 1;
  }
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  if (store == NULL) {
    fprintf(stderr, "trust_root: cannot open the Root store (error %lu)\n", GetLastError());
    return 1;
  }
  const BOOL added = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der, der_length,
                                                      CERT_STORE_ADD_REPLACE_EXISTING, NULL);
  if (!added) fprintf(stderr, "trust_root: the Root store refused the certificate (error %lu)\n", GetLastError());
  CertCloseStore(store, 0);
  free(der);
  return added ? 0 : 1;
}
