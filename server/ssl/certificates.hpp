#pragma once
// The own certificate authority: its files and their rights, loading its key (with the fallback
// to the built-in passphrase) and its certificate, and the process-wide cached getters of the CA
// file. The settings come from the options once per process (server/main) and are handed down.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/ssl/certificates.hpp"
#include "common/ssl/issuing.hpp"
#include "common/system/file_rights.hpp"
#include "common/types/value.hpp"

namespace vozarerid::ssl {

using kelm::ssl::Certificate;
using kelm::ssl::PrivateKey;

// The CA's files and parameters (options ssl-ca-*), its owners and what storing it must tell.
struct CaSettings {
  std::string ca_cert_file = "/etc/kelm/ssl/kelm-ca-cert.pem";
  std::string ca_key_file = "/etc/kelm/ssl/kelm-ca-key.pem";
  // None: the key file is not encrypted.
  std::optional<std::string> ca_key_passphrase;
  std::string ca_subject_cn = "kelm CA";
  int ca_cert_valid_days = 730;
  int ca_cert_renew_days = 700;
  // Size of a new CA key.
  int ca_key_bits = kelm::ssl::CA_KEY_BITS;
  std::vector<std::string> permitted_domains;
  std::string server_cert_file = "/etc/kelm/ssl/vozarerid-cert.pem";
  std::string server_key_file = "/etc/kelm/ssl/vozarerid-key.pem";
  // Option ssl-trusted-certs: certificates that may issue an intermediate CA.
  std::string trusted_certs_file;
  std::string run_as_user = "vozarerid";
  std::string admin_group = "kelmadmin";
  // The rules of the certificate files are registered here and applied; none: no rights are set.
  std::shared_ptr<kelm::system::PermissionRegistry> rights;
  // Drops the cached results of the certificate health check.
  std::function<void()> clear_check_cache;
};

// Registers the rules of "/etc/kelm/ssl" (0750), the CA file (0644), the CA key (0600) and the
// server certificate and key (0640), all of the run-as user and the admin group, and applies them.
void setup_ssl_file_permissions(const CaSettings& settings);

// Writes the key as PKCS#8 (encrypted under a non-empty passphrase) through a temporary file in
// the same directory, created 0600 and renamed over the old file; a symbolic link in its place is
// refused. Missing directories are created. Then the file rights are set.
void store_key(const CaSettings& settings, const std::string& key_file, const std::optional<std::string>& passphrase,
               EVP_PKEY* key);

// Writes the certificate alone through a temporary file in the same directory, created 0644 and
// renamed over the old file (a symbolic link in its place is refused); then the file rights are set.
void store_cert(const CaSettings& settings, const std::string& cert_file, X509* cert);

// Every certificate of a PEM file in file order; a missing file gives a warning and none.
std::vector<Certificate> load_certs(const std::string& cert_file);
// The first certificate of the file, or the first whose common name is `subject_cn`;
// std::runtime_error "Failed to load '<subject_cn>' from '<file>': Not found" (without a name
// "Failed to load cert from '<file>': Not found").
Certificate load_cert(const std::string& cert_file, const std::optional<std::string>& subject_cn = std::nullopt);

// Whether a failure of load_key means the key could not be decoded with the passphrase (its
// runtime error, or the type error of a passphrase mismatch), not that the file is unreadable.
bool is_key_decoding_failure(const std::exception& error);

// The certificates of ssl-trusted-certs in file order; none when the file does not exist.
std::vector<Certificate> get_trusted_certs(const CaSettings& settings);

// The CA key of ssl-ca-key under the configured passphrase; a key that this passphrase cannot
// decode is read under the built-in one and stored again under the configured one.
PrivateKey load_kelm_ca_key(const CaSettings& settings);
// The certificate of the CA file whose common name is ssl-ca-subject-cn.
Certificate load_kelm_ca_cert(const CaSettings& settings);

// The cached view of the CA file, one per process. Each getter looks at the file's modification
// time (nanoseconds) and size; when they changed, the cached values are dropped and the check
// cache is cleared. Values are computed outside the lock and swapped in whole; a failure is not
// cached. Thread-safe.
class CaCertCache {
 public:
  explicit CaCertCache(CaSettings settings);

  const CaSettings& settings() const { return settings_; }

  // The PEM text of the certificate named by ssl-ca-subject-cn; fails as load_kelm_ca_cert.
  std::string kelm_ca_cert_as_pem();
  // Every certificate of the CA file as PEM blocks back to back; empty when there are none.
  std::string ca_certs_as_pem();
  std::shared_ptr<const Certificate> kelm_ca_cert();

  // Writes `cert` to the CA file after the certificates of other common names that the file keeps
  // (in their order), through a temporary file created 0644; sets the rights and drops the caches.
  void store_kelm_ca_cert(X509* cert);

 private:
  struct Values {
    std::shared_ptr<const Certificate> kelm_ca_cert;
    std::shared_ptr<const std::string> kelm_ca_pem;
    std::shared_ptr<const std::string> ca_certs_pem;
  };
  struct Stamp {
    std::int64_t mtime_ns = 0;
    std::int64_t size = -1;
    bool operator==(const Stamp&) const = default;
  };
  // Drops the values when the file changed; returns the values to use.
  Values current();
  void drop_locked();

  CaSettings settings_;
  std::mutex mutex_;
  Stamp seen_;
  Values values_;
};

// The CA subject: C "DE", the default region and town of the toolkit, O "jov", OU and emailAddress
// the certificate mailbox of `domain` (the host's DNS domain), CN ssl-ca-subject-cn.
kelm::types::Map get_kelm_ca_subject(const CaSettings& settings, const std::string& domain);

// What a set-up pass of the CA takes besides the settings.
struct CaSetup {
  // "configserver" or "depotserver".
  std::string server_role = "configserver";
  // The host's DNS domain, for the subject of a new CA.
  std::string domain;
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  // On a depot server: the configuration server's CA certificate as PEM text.
  std::function<std::string()> fetch_configserver_ca;
  // Whether the CA is installed into the operating system's trust store (the process runs as root).
  bool use_trust_store = false;
};

// Creates, renews or keeps the CA (configuration server) or copies the configuration server's CA
// certificate (depot server); true when the CA certificate was created or renewed. Blocks (a new
// key takes seconds): setup thread or pool only.
bool setup_kelm_ca(CaCertCache& cache, const CaSetup& setup);

}  // namespace vozarerid::ssl
