#pragma once
// For tests: throwaway certificate authorities made per run, valid or expired, with EC keys so
// that making them costs nothing.

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <string>

#include "common/ssl/certificates.hpp"

namespace kelm::testing {

struct TestCa {
  ssl::PrivateKey key;
  ssl::Certificate cert;
  std::string pem() const { return ssl::as_pem(cert.get()); }
};

// A self-signed CA certificate with subject CN `common_name` (and O `organization` when given),
// valid from `valid_from` to `valid_until` relative to now.
inline TestCa make_test_ca(const std::string& common_name, std::chrono::seconds valid_from = std::chrono::hours(-1),
                           std::chrono::seconds valid_until = std::chrono::hours(24),
                           const std::string& organization = {}) {
  TestCa ca{ssl::PrivateKey(EVP_EC_gen("P-256")), ssl::Certificate(X509_new())};
  X509* cert = ca.cert.get();
  X509_set_version(cert, 2);
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert), static_cast<long>(valid_from.count()));
  X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>(valid_until.count()));
  X509_NAME* name = X509_get_subject_name(cert);
  if (!organization.empty()) {
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(organization.c_str()),
                               -1, -1, 0);
  }
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, ca.key.get());
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
  for (const auto& [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                                   std::pair{NID_subject_key_identifier, "hash"},
                                   std::pair{NID_key_usage, "critical,keyCertSign,cRLSign"}}) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
  }
  X509_sign(cert, ca.key.get(), EVP_sha256());
  return ca;
}

}  // namespace kelm::testing
