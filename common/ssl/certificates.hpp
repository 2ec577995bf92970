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
using X509_REQ = struct X509_req_st;

namespace kelm::ssl {

struct PrivateKeyFree {
  void operator()(EVP_PKEY* key) const;
};
struct CertificateFree {
  void operator()(X509* certificate) const;
};
struct NameFree {
  void operator()(X509_NAME* name) const;
};
struct SigningRequestFree {
  void operator()(X509_REQ* request) const;
};
using PrivateKey = std::unique_ptr<EVP_PKEY, PrivateKeyFree>;
using Certificate = std::unique_ptr<X509, CertificateFree>;
using Name = std::unique_ptr<X509_NAME, NameFree>;
using SigningRequest = std::unique_ptr<X509_REQ, SigningRequestFree>;

// The text of OpenSSL's oldest queued error ("unknown error" when none); clears the queue.
std::string openssl_error();

// A second owner of the same certificate.
Certificate share(X509* certificate);

// PEM text of a certificate, of a signing request, and of a private key as PKCS#8: encrypted
// with PBES2 (PBKDF2, AES-256-CBC) under a non-empty passphrase, unencrypted otherwise.
std::string as_pem(X509* certificate);
std::string as_pem(X509_REQ* request);
std::string as_pem(EVP_PKEY* key, const std::optional<std::string>& passphrase = std::nullopt);

// The RSA private key of a PEM file, decrypted with the passphrase when a non-empty one is given.
// A file that cannot be read: std::filesystem::filesystem_error. A passphrase given for an
// unencrypted key or none for an encrypted one: exceptions::TypeError naming the mismatch.
// Anything else that cannot be decoded, and a key that is not RSA: std::runtime_error
// "Failed to load private key from '<file>': <reason>".
PrivateKey load_key(const std::string& key_file, const std::optional<std::string>& passphrase = std::nullopt);
// The first certificate of a PEM file; std::runtime_error naming the file.
Certificate load_certificate(const std::string& cert_file);
// The certificate of one PEM block; std::runtime_error with OpenSSL's reason.
Certificate certificate_from_pem(std::string_view pem);
// The certificate of exactly these DER bytes (trailing bytes fail); std::runtime_error with
// OpenSSL's reason.
Certificate certificate_from_der(std::string_view der);

// Every "BEGIN CERTIFICATE" ... "END CERTIFICATE" stretch of `text`, in order, rebuilt with the
// standard marker lines and parsed; a stretch that does not parse is logged at error level
// ("Failed to load cert <stretch>: <error>") and skipped.
std::vector<Certificate> certs_from_pem(std::string_view text);

// The keys C, ST, L, O, OU, CN and emailAddress, in that order, for the attributes of the name
// that have a non-empty value (the first value of an attribute that repeats).
types::Map x509_name_to_dict(const X509_NAME* name);
[[deprecated("Use x509_name_to_dict instead")]] types::Map subject_to_dict(const X509_NAME* name);
// A name of one attribute per relative distinguished name in the order C, ST, L, O, OU, CN,
// emailAddress. Each is taken from the long key ("countryName", "stateOrProvinceName",
// "localityName", "organizationName", "organizationalUnitName", "commonName") when that is a
// non-empty text, else from the short one; the e-mail only from "emailAddress". Null, missing and
// empty values are left out, other keys ignored.
Name x509_name_from_dict(const types::Map& map);
// The default name with each of its keys replaced by the map's value under that key (a null
// value drops the attribute), built with x509_name_from_dict.
Name create_x509_name(const types::Map& map = {});
// The default name as a map.
const types::Map& default_x509_name();
// True when the issuer name equals the subject name; the signature is not examined.
bool is_self_signed(X509* certificate);
types::Map subject_of(X509* certificate);
// The subject as RFC 4514 text: the relative distinguished names from the last to the first,
// separated by ",", special characters escaped ("CN=Example CA,O=Example,C=DE").
std::string subject_rfc4514(X509* certificate);
// The subject's common name; empty when it has none.
std::string common_name(X509* certificate);
// The end of the validity period.
std::chrono::system_clock::time_point not_after(X509* certificate);
// SHA-256 of the DER form as upper-case hex pairs joined by ":".
std::string sha256_fingerprint(X509* certificate);

}  // namespace kelm::ssl
