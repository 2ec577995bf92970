#pragma once
// X.509 certificates and private keys as the service client and the server's certificate code
// use them: loading from PEM files and texts, PEM output, subject maps and validity. OpenSSL's
// types stay opaque here. Every function is thread-safe.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/types/value.hpp"

using EVP_PKEY = struct evp_pkey_st;
using X509 = struct x509_st;
using X509_NAME = struct X509_name_st;

namespace kelm::ssl {

struct PrivateKeyFree {
  void operator()(EVP_PKEY* key) const;
};
struct CertificateFree {
  void operator()(X509* certificate) const;
};
using PrivateKey = std::unique_ptr<EVP_PKEY, PrivateKeyFree>;
using Certificate = std::unique_ptr<X509, CertificateFree>;

// The text of OpenSSL's oldest queued error ("unknown error" when none); clears the queue.
std::string openssl_error();

// A second owner of the same certificate.
Certificate share(X509* certificate);

// PEM text of a certificate, and of a private key as unencrypted PKCS#8.
std::string as_pem(X509* certificate);
std::string as_pem(EVP_PKEY* key);

// The RSA private key of a PEM file, decrypted with the passphrase when one is given;
// std::runtime_error "Failed to load private key from '<file>': <reason>" otherwise.
PrivateKey load_key(const std::string& key_file, const std::optional<std::string>& passphrase = std::nullopt);
// The first certificate of a PEM file; std::runtime_error naming the file.
Certificate load_certificate(const std::string& cert_file);
// The certificate of one PEM block; std::runtime_error with OpenSSL's reason.
Certificate certificate_from_pem(std::string_view pem);

// Every "BEGIN CERTIFICATE" ... "END CERTIFICATE" stretch of `text`, in order, rebuilt with the
// standard marker lines and parsed; a stretch that does not parse is logged at error level
// ("Failed to load cert <stretch>: <error>") and skipped.
std::vector<Certificate> certs_from_pem(std::string_view text);

// The keys C, ST, L, O, OU, CN and emailAddress for the attributes of the name that have a value.
types::Map x509_name_to_dict(X509_NAME* name);
types::Map subject_of(X509* certificate);
// The subject's common name; empty when it has none.
std::string common_name(X509* certificate);
// The end of the validity period.
std::chrono::system_clock::time_point not_after(X509* certificate);
// SHA-256 of the DER form as upper-case hex pairs joined by ":".
std::string sha256_fingerprint(X509* certificate);

}  // namespace kelm::ssl
