#pragma once
// Issuing X.509 material: CA certificates (self-signed roots or signed by another authority),
// server and host certificates signed by a CA, and signing requests for an outside CA. Every
// object is signed with SHA-256 and RSA PKCS#1 v1.5, every new key is RSA with exponent 65537,
// every serial number is 159 random bits. Without a key given, a new one is generated, which
// takes seconds at 4096 bits: call these in the setup thread or on a pool, never on an event loop.
// A subject without a non-empty common name fails with exceptions::ValueError "commonName missing
// in subject" before any key is generated.

#include <string>
#include <string_view>
#include <vector>

#include "common/ssl/certificates.hpp"
#include "common/types/value.hpp"

namespace kelm::ssl {

inline constexpr int CA_KEY_BITS = 4096;
inline constexpr int SERVER_KEY_BITS = 4096;

struct IssuedCertificate {
  Certificate certificate;
  PrivateKey key;
};

struct IssuedSigningRequest {
  SigningRequest request;
  PrivateKey key;
};

// A new RSA key of `bits` bits.
PrivateKey generate_rsa_key(int bits);

// A CA certificate for `subject` valid from now for `valid_days` days: subject and authority key
// identifiers, CA true with path length 0 (critical), key usage digitalSignature, keyCertSign and
// cRLSign (critical) and, for a non-empty `permitted_domains`, name constraints with one permitted
// DNS subtree per entry (leading dots removed; critical). Signed by `ca_key` with the subject of
// `ca_cert` as issuer when given, else a self-signed root.
IssuedCertificate create_ca(const types::Map& subject, int valid_days, PrivateKey key = nullptr,
                            int bits = CA_KEY_BITS, const std::vector<std::string>& permitted_domains = {},
                            EVP_PKEY* ca_key = nullptr, X509* ca_cert = nullptr);
IssuedCertificate create_ca(const X509_NAME* subject, int valid_days, PrivateKey key = nullptr,
                            int bits = CA_KEY_BITS, const std::vector<std::string>& permitted_domains = {},
                            EVP_PKEY* ca_key = nullptr, X509* ca_cert = nullptr);

// A certificate issued by `ca_cert` (signed with `ca_key`) valid from now for `valid_days` days:
// subject and authority key identifiers, CA false (critical), key usage digitalSignature,
// nonRepudiation and keyEncipherment (critical), extended key usage serverAuth, clientAuth,
// codeSigning and emailProtection, and as subject alternative names the host names with the
// common name (each once) as DNS names, then the IP addresses (exceptions::ValueError for an
// entry that is not one).
IssuedCertificate create_server_cert(const types::Map& subject, int valid_days,
                                     const std::vector<std::string>& ip_addresses,
                                     const std::vector<std::string>& hostnames, EVP_PKEY* ca_key, X509* ca_cert,
                                     PrivateKey key = nullptr, int bits = SERVER_KEY_BITS);
IssuedCertificate create_server_cert(const X509_NAME* subject, int valid_days,
                                     const std::vector<std::string>& ip_addresses,
                                     const std::vector<std::string>& hostnames, EVP_PKEY* ca_key, X509* ca_cert,
                                     PrivateKey key = nullptr, int bits = SERVER_KEY_BITS);

// A signing request for `subject` asking for CA false (critical) and the alternative names of
// create_server_cert, signed with its own key.
IssuedSigningRequest create_server_cert_signing_request(const types::Map& subject,
                                                        const std::vector<std::string>& ip_addresses,
                                                        const std::vector<std::string>& hostnames,
                                                        PrivateKey key = nullptr, int bits = SERVER_KEY_BITS);

// A self-signed certificate whose subject and issuer are the single common name, with a new RSA
// key of `bits` bits, valid from now for `valid_days` days, without extensions.
IssuedCertificate create_self_signed_cert(std::string_view common_name, int valid_days, int bits = SERVER_KEY_BITS);

}  // namespace kelm::ssl
