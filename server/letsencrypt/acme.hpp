#pragma once
// Server certificates from an ACME authority (RFC 8555): the account of this server (its key as a
// JSON Web Key and its registration, one pair per directory host), the order of a certificate for
// a signing request, the HTTP-01 challenge answered by a responder of its own, and the issued
// chain. Requests are signed with RS256 and sent over libcurl in the calling thread, which the
// exchange blocks (at most the challenge deadline after the challenge was answered).

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/ssl/certificates.hpp"
#include "common/types/value.hpp"

namespace vozarerid::letsencrypt {

inline constexpr std::chrono::seconds CHALLENGE_TIMEOUT_SECONDS{90};

struct AcmeSettings {
  // Option letsencrypt-directory-url.
  std::string directory_url;
  // Below it "accounts/<directory host>/private_key.json" and "regr.json".
  std::string data_dir;
  // The trusted CA file of the authority's TLS certificate (option ssl-trusted-certs).
  std::string ca_file;
  std::string user_agent;
  // Where the HTTP-01 responder listens.
  std::uint16_t responder_port = 80;
  std::chrono::milliseconds challenge_timeout = CHALLENGE_TIMEOUT_SECONDS;
  std::chrono::milliseconds poll_interval{1000};
  // Size of a new account key.
  int account_key_bits = 2048;
};

// The built-in root of the default directory's chains (ISRG Root X1), PEM.
std::string_view isrg_root_x1_crt();

// The certificates of the issued full chain in the authority's order, then the built-in root.
// Any failure: std::runtime_error "Failed to perform Let's Encrypt certificate signing request:
// <reason>" (for failed validations the errors of the challenges, joined by ",").
std::vector<kelm::ssl::Certificate> perform_certificate_signing_request(const AcmeSettings& settings,
                                                                        X509_REQ* request,
                                                                        const std::string& contact_email);

// JSON Web Keys (RFC 7517, 7518) of RSA keys: the public parameters, with `private_parameters`
// all of them; and a key of such a map (private when it holds "d"). Bad values: ValueError.
kelm::types::Map rsa_to_jwk(EVP_PKEY* key, bool private_parameters);
kelm::ssl::PrivateKey rsa_from_jwk(const kelm::types::Map& jwk);
// The RFC 7638 thumbprint of the public key, base64url.
std::string jwk_thumbprint(EVP_PKEY* key);
std::string base64url(std::string_view bytes);
std::string base64url_decode(std::string_view text);

// The authority's answers, read as outside input. Each fails with std::runtime_error naming what
// is missing or malformed.
struct AcmeDirectory {
  std::string new_nonce;
  std::string new_account;
  std::string new_order;
};
AcmeDirectory parse_directory(std::string_view body);

struct AcmeChallenge {
  std::string type;
  std::string url;
  std::string token;
  std::string status;
  // The challenge's error: its detail, else its type; empty when it has none.
  std::string error;
};
struct AcmeAuthorization {
  std::string status;
  std::string identifier;
  std::vector<AcmeChallenge> challenges;
};
AcmeAuthorization parse_authorization(std::string_view body);

struct AcmeOrder {
  std::string status;
  std::vector<std::string> authorizations;
  std::string finalize;
  std::string certificate;
};
AcmeOrder parse_order(std::string_view body);

// "<detail>" of a problem document (RFC 7807), else "<type>", else the body itself.
std::string problem_text(std::string_view body);

}  // namespace vozarerid::letsencrypt
