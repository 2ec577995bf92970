// The configuration server's answer to host_getTLSCertificate (an RSA key and a certificate as PEM
// text): any text gives a key and a certificate whose public keys can be compared, or a failure.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <exception>
#include <string>

#include "server/ssl/server_cert.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const auto issued = vozarerid::ssl::parse_tls_certificate(text);
    (void)EVP_PKEY_eq(X509_get0_pubkey(issued.certificate.get()), issued.key.get());
  } catch (const std::exception&) {
  }
  return 0;
}
