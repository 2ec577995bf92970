#pragma once
// Certificates issued by the own CA: loading the CA's key and certificate and making a key and
// certificate for a server or host. OpenSSL's types stay opaque here; the functions block (key
// generation takes seconds): call them on the executor pool.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ssl/certificates.hpp"
#include "common/types/value.hpp"
#include "server/config/option_values.hpp"

namespace vozarerid::ssl {

using kelm::ssl::as_pem;
using kelm::ssl::Certificate;
using kelm::ssl::load_certificate;
using kelm::ssl::load_key;
using kelm::ssl::PrivateKey;

struct IssuedCertificate {
  Certificate certificate;
  PrivateKey key;
};

// A certificate issued by `ca_cert` for `subject`, whose keys C, ST, L, O, OU, CN and
// emailAddress become name attributes in that order (CN required: ValueError "commonName missing
// in subject"). A new RSA key of `bits` bits (exponent 65537) is made unless `key` is given. Valid
// from now for `valid_days` days, random serial number, subject and authority key identifiers, CA
// false (critical), key usage digital signature, non-repudiation and key encipherment (critical),
// extended key usage server and client authentication, code signing and e-mail protection, and as
// subject alternative names the host names (the common name added) as DNS names, then the IP
// addresses; signed with `ca_key` and SHA-256. std::runtime_error naming the step on a failure.
IssuedCertificate create_server_cert(const kelm::types::Map& subject, int valid_days,
                                     const std::vector<std::string>& ip_addresses,
                                     const std::vector<std::string>& hostnames, EVP_PKEY* ca_key, X509* ca_cert,
                                     PrivateKey key = nullptr, int bits = 4096);

// A self-signed certificate whose subject and issuer are the single common name, with a new RSA
// key of `bits` bits (exponent 65537), a random serial number, valid from now for `valid_days`
// days, signed with SHA-256 and without extensions.
IssuedCertificate create_self_signed_cert(std::string_view common_name, int valid_days, int bits = 4096);

// The own CA's key and certificate: the files of options ssl-ca-key (with ssl-ca-key-passphrase,
// empty meaning none) and ssl-ca-cert of `options`.
PrivateKey load_kelm_ca_key(const config::OptionValues& options);
Certificate load_kelm_ca_cert(const config::OptionValues& options);

}  // namespace vozarerid::ssl
