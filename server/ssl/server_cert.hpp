#pragma once
// The server certificate: its key and certificate files, the decision whether the present pair is
// kept or replaced, and how a new one is obtained (issued by the own CA, fetched from the
// configuration server on a depot server, or requested from an ACME authority through a function
// of the settings). `setup_ssl` runs the CA set-up and then this decision; both block (key
// generation, reverse lookups, the ACME exchange, the depot server's waits): call them in the
// setup thread or on a pool, never on an event loop.

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/ssl/certificates.hpp"
#include "common/ssl/issuing.hpp"
#include "common/system/hostnames.hpp"
#include "common/types/value.hpp"
#include "server/ssl/certificates.hpp"

namespace vozarerid::ssl {

// The validation failure of validate_cert.
class VerificationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr int kDepotFetchAttempts = 5;
inline constexpr std::chrono::seconds kDepotFetchPause{5};
inline constexpr int kLetsEncryptMaxRenewDays = 30;

// The options of the server certificate and what a pass needs of the host and its peers. Every
// function may be left empty where the pass does not reach it.
struct ServerCertSettings {
  // "kelm-ca", "letsencrypt" or "custom-ca".
  std::string server_cert_type = "kelm-ca";
  // None: the key file is not encrypted.
  std::optional<std::string> server_key_passphrase;
  int valid_days = 90;
  int renew_days = 30;
  // Further alternative names: IP addresses and host names.
  std::vector<std::string> sans;
  std::string letsencrypt_contact_email;
  // Size of a new server key.
  int key_bits = kelm::ssl::SERVER_KEY_BITS;
  // Option skip-setup holds "kelm_ca" / "server_cert".
  bool skip_kelm_ca = false;
  bool skip_server_cert = false;

  // host.id of the global configuration: the server common name.
  std::string server_cn;
  // The host's fully qualified name.
  std::string fqdn;
  // service.url of the global configuration, and how a changed one is stored (at once).
  std::string service_url;
  std::function<void(const std::string& url)> store_service_url;
  // The host's interface addresses (link-local ones are left out by get_ips).
  std::function<std::vector<std::string>()> interface_addresses;
  // The reverse lookup of get_hostnames and its time limit per address.
  kelm::system::ReverseLookup reverse_lookup = kelm::system::resolver_reverse_lookup;
  kelm::system::Seconds lookup_limit = kelm::system::kReverseLookupLimit;
  // Depot server: host_getTLSCertificate of the configuration server for a host id (the key and
  // certificate as one PEM text), and the pause between attempts.
  std::function<std::string(const std::string& server_id)> fetch_tls_certificate;
  std::function<void(std::chrono::seconds)> pause = [](std::chrono::seconds) {};
  // The ACME exchange: the certificates of the issued chain for a signing request and a contact.
  std::function<std::vector<kelm::ssl::Certificate>(X509_REQ* request, const std::string& contact)>
      perform_certificate_signing_request;
};

// Everything a TLS pass takes: the CA's cached view (with its settings), the CA set-up's inputs
// (server role, domain, clock, the depot's CA fetch) and the server certificate's settings.
struct SslSetup {
  std::shared_ptr<CaCertCache> ca;
  CaSetup ca_setup;
  ServerCertSettings server;
};

// "127.0.0.1", "::1", the interface addresses that are not link-local and the entries of the sans
// that are IP addresses, each in compressed form.
std::set<std::string> get_ips(const ServerCertSettings& settings);
// "localhost", the FQDN, the server common name, the names of reverse lookups of get_ips (one not
// answered in time is logged "No hostname for <address>: <reason>" and skipped) and the sans that
// are no IP addresses.
std::set<std::string> get_hostnames(const ServerCertSettings& settings);

// The server key under the configured passphrase, else the built-in one, else none; a key read
// under another than the configured one is stored again under it. The first decoding failure is
// raised when all fail; a file that cannot be read fails at once.
kelm::ssl::PrivateKey load_local_server_key(const SslSetup& setup);
kelm::ssl::Certificate load_local_server_cert(const SslSetup& setup);
void store_local_server_key(const SslSetup& setup, EVP_PKEY* key);
void store_local_server_cert(const SslSetup& setup, X509* cert);

// Returns normally when `cert` is issued (through a chain of `ca_certs`) up to a self-signed
// certificate and is a CA or a valid TLS server certificate for its common name at `now`;
// otherwise VerificationError.
void validate_cert(X509* cert, const std::vector<X509*>& ca_certs,
                   std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// False for a self-signed CA; true for an intermediate CA whose issuers are in the CA file or the
// trusted certificates; std::runtime_error otherwise.
bool check_intermediate_ca(const SslSetup& setup, X509* ca_cert, const std::vector<kelm::ssl::Certificate>& trusted);

// A certificate issued by the own CA for this server (with `renew` the present key, else a new one).
kelm::ssl::IssuedCertificate create_local_server_cert(const SslSetup& setup, bool renew = true);
// The key and first certificate of host_getTLSCertificate's text; a key that is not RSA:
// ValueError "Not a RSA private key, but <type>".
kelm::ssl::IssuedCertificate parse_tls_certificate(const std::string& text);

// The certificate information record of the server certificate, with ssl-server-cert-renew-days
// as threshold; the status page and administration views show it.
kelm::types::Map get_server_cert_info(const SslSetup& setup);
// The record: issuer, subject, serial_number, fingerprint_sha1, fingerprint_sha256, not_before,
// not_after, expires_in_days, renewal_in_days (null without a threshold), alt_names.
kelm::types::Map get_cert_info(X509* cert, std::optional<int> renew_days = std::nullopt,
                               std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The records of every certificate of the CA file in file order, the own CA's with
// ssl-ca-cert-renew-days as threshold and the others without; and the own CA's alone.
std::vector<kelm::types::Map> get_ca_certs_info(CaCertCache& ca,
                                                std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
kelm::types::Map get_kelm_ca_cert_info(CaCertCache& ca,
                                       std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Keeps or replaces the server certificate; true when a new one was stored.
bool setup_server_cert(const SslSetup& setup, bool force_new = false);
// The CA set-up and then the server certificate, as skip-setup allows; true when the server
// certificate changed.
bool setup_ssl(const SslSetup& setup);

}  // namespace vozarerid::ssl
