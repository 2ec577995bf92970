/*
 * Creates, renews, loads and caches the certificate authority. setup_kelm_ca chooses by server
 * role: a configuration server checks its key and certificate and issues what is missing or due, a
 * depot server stores the certificate it fetches. Both store the certificate through CaCertCache,
 * which drops its values so that later getters read the new file. The cache otherwise notices
 * changes by comparing the file's time and size under a mutex. Key and certificate writes replace
 * the file atomically and then apply the file rights again.
 */
#include "server/ssl/certificates.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>
#include <sys/stat.h>

#include "common/config/atomic_file.hpp"
#include "common/config/ca_cert_info.hpp"
#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/ssl/issuing.hpp"
#include "common/system/text_file.hpp"
#include "server/config/options.hpp"

namespace vozarerid::ssl {

namespace fs = std::filesystem;

namespace {

kelm::logging::KELMLogger& ca_log() { return kelm::logging::get_logger("vozarerid.ssl"); }

std::string read_file(const std::string& path) {
  return kelm::system::read_text_file(path);
}

// The mode is given at creation, so a key is not readable by others even for a moment. A bare file
// name has no parent path, and the directory step is skipped for it.
void write_secret_or_public(const std::string& path, const std::string& text, mode_t mode) {
  const fs::path file(path);
  if (file.has_parent_path()) fs::create_directories(file.parent_path());
  kelm::config::write_file_atomically(file, text, mode, kelm::config::FileLinks::refuse);
}

}  // namespace

// Decides by dynamic type alone, so a runtime_error other than a filesystem_error counts as a
// decoding failure and makes load_kelm_ca_key try the built-in passphrase.
bool is_key_decoding_failure(const std::exception& error) {
  // A file that cannot be read (filesystem_error, a runtime_error too) is not one.
  if (dynamic_cast<const fs::filesystem_error*>(&error) != nullptr) return false;
  return dynamic_cast<const kelm::exceptions::TypeError*>(&error) != nullptr ||
         dynamic_cast<const std::runtime_error*>(&error) != nullptr;
}

void setup_ssl_file_permissions(const CaSettings& settings) {
  if (!settings.rights) return;
  using kelm::system::DirPermission;
  using kelm::system::FilePermission;
  const std::string directory = fs::path(settings.ca_cert_file).parent_path().string();
  std::vector<kelm::system::PermissionRule> rules{
      std::make_shared<DirPermission>(directory, settings.run_as_user, settings.admin_group, 0640, 0750,
                                      DirPermission::Options{.recursive = false}),
      std::make_shared<FilePermission>(settings.ca_cert_file, settings.run_as_user, settings.admin_group, 0644),
      std::make_shared<FilePermission>(settings.ca_key_file, settings.run_as_user, settings.admin_group, 0600),
      std::make_shared<FilePermission>(settings.server_cert_file, settings.run_as_user, settings.admin_group, 0640),
      std::make_shared<FilePermission>(settings.server_key_file, settings.run_as_user, settings.admin_group, 0640),
  };
  // The paths are copied first because the rules are moved into the registry below.
  std::vector<std::string> paths;
  for (const auto& rule : rules) paths.push_back(rule->path());
  settings.rights->register_permission(std::move(rules));
  for (const std::string& path : paths) {
    std::error_code ec;
    // Files that do not exist yet, such as a server certificate not issued so far, are skipped;
    // the store functions run this again after each write.
    if (fs::exists(path, ec)) settings.rights->set_rights(path);
  }
}

// The rights step covers the paths named in the settings, not key_file as such. The server key,
// for example, is written 0600 and then gets 0640 from its rule.
void store_key(const CaSettings& settings, const std::string& key_file, const std::optional<std::string>& passphrase,
               EVP_PKEY* key) {
  write_secret_or_public(key_file, kelm::ssl::as_pem(key, passphrase), 0600);
  setup_ssl_file_permissions(settings);
}

// Replaces the whole file. For a CA file that holds several certificates, store_kelm_ca_cert is
// the one that keeps the others.
void store_cert(const CaSettings& settings, const std::string& cert_file, X509* cert) {
  write_secret_or_public(cert_file, kelm::ssl::as_pem(cert), 0644);
  setup_ssl_file_permissions(settings);
}

std::vector<Certificate> load_certs(const std::string& cert_file) {
  std::error_code ec;
  if (!fs::exists(cert_file, ec)) {
    ca_log().warning("Certificate file '{}' not found", cert_file);
    return {};
  }
  return kelm::ssl::certs_from_pem(read_file(cert_file));
}

Certificate load_cert(const std::string& cert_file, const std::optional<std::string>& subject_cn) {
  for (auto& cert : load_certs(cert_file)) {
    if (!subject_cn || kelm::ssl::common_name(cert.get()) == *subject_cn) return std::move(cert);
  }
  if (subject_cn) throw std::runtime_error(fmt::format("Failed to load '{}' from '{}': Not found", *subject_cn, cert_file));
  throw std::runtime_error(fmt::format("Failed to load cert from '{}': Not found", cert_file));
}

// An empty path means the option is not set. Unlike load_certs, a missing file gives no warning
// here.
std::vector<Certificate> get_trusted_certs(const CaSettings& settings) {
  std::error_code ec;
  if (settings.trusted_certs_file.empty() || !fs::exists(settings.trusted_certs_file, ec)) return {};
  return kelm::ssl::certs_from_pem(read_file(settings.trusted_certs_file));
}

PrivateKey load_kelm_ca_key(const CaSettings& settings) {
  const std::string builtin(config::CA_KEY_DEFAULT_PASSPHRASE);
  try {
    return kelm::ssl::load_key(settings.ca_key_file, settings.ca_key_passphrase);
  } catch (const std::exception& error) {
    // A second attempt makes sense only for a wrong passphrase, and only if the built-in one was
    // not just tried. Without a configured passphrase the comparison is false, so the built-in one
    // is tried then too.
    if (!is_key_decoding_failure(error) || settings.ca_key_passphrase == builtin) throw;
  }
  // Outside the try block, so a failure under the built-in passphrase reaches the caller and
  // nothing is stored.
  PrivateKey key = kelm::ssl::load_key(settings.ca_key_file, builtin);
  // Read under the built-in passphrase: from now on under the configured one.
  store_key(settings, settings.ca_key_file, settings.ca_key_passphrase, key.get());
  return key;
}

Certificate load_kelm_ca_cert(const CaSettings& settings) {
  return load_cert(settings.ca_cert_file, settings.ca_subject_cn);
}

CaCertCache::CaCertCache(CaSettings settings) : settings_(std::move(settings)) {}

// The caller must hold mutex_. The callback runs under that lock too, so it must not call a getter
// of this cache: the mutex is not recursive and the call would deadlock.
void CaCertCache::drop_locked() {
  values_ = {};
  if (settings_.clear_check_cache) {
    try {
      settings_.clear_check_cache();
    } catch (const std::exception& error) {
      ca_log().warning("Failed to clear the cached certificate checks: {}", error.what());
    }
  }
}

// A missing file keeps the default stamp, whose size of -1 no real file has, so both deletion and
// reappearance count as changes. The result is a copy of shared pointers, which stay valid after
// the lock is released even if another thread drops the cache.
CaCertCache::Values CaCertCache::current() {
  struct stat st {};
  Stamp stamp;
  if (::stat(settings_.ca_cert_file.c_str(), &st) == 0) {
    stamp.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    stamp.size = static_cast<std::int64_t>(st.st_size);
  }
  std::lock_guard lock(mutex_);
  if (!(stamp == seen_)) {
    drop_locked();
    seen_ = stamp;
  }
  return values_;
}

std::shared_ptr<const Certificate> CaCertCache::kelm_ca_cert() {
  if (auto cert = current().kelm_ca_cert) return cert;
  auto cert = std::make_shared<const Certificate>(load_kelm_ca_cert(settings_));
  std::lock_guard lock(mutex_);
  values_.kelm_ca_cert = cert;
  return cert;
}

std::string CaCertCache::kelm_ca_cert_as_pem() {
  if (auto pem = current().kelm_ca_pem) return *pem;
  // kelm_ca_cert takes the mutex itself, so it has to run before the lock below.
  auto pem = std::make_shared<const std::string>(kelm::ssl::as_pem(kelm_ca_cert()->get()));
  std::lock_guard lock(mutex_);
  values_.kelm_ca_pem = pem;
  return *pem;
}

std::string CaCertCache::ca_certs_as_pem() {
  if (auto pem = current().ca_certs_pem) return *pem;
  std::string text;
  for (const auto& cert : load_certs(settings_.ca_cert_file)) text += kelm::ssl::as_pem(cert.get());
  // An empty text is cached as well: a null pointer means not computed yet, a pointer to an empty
  // string means no certificates.
  auto pem = std::make_shared<const std::string>(std::move(text));
  std::lock_guard lock(mutex_);
  values_.ca_certs_pem = pem;
  return *pem;
}

void CaCertCache::store_kelm_ca_cert(X509* cert) {
  const std::string name = kelm::ssl::common_name(cert);
  std::string text;
  for (const auto& kept : load_certs(settings_.ca_cert_file)) {
    const std::string kept_name = kelm::ssl::common_name(kept.get());
    // Certificates without a common name are kept, since nothing shows that the new one replaces
    // them. With A, B and C in the file, storing a new B gives A, C, B.
    if (kept_name.empty() || kept_name != name) text += kelm::ssl::as_pem(kept.get());
  }
  text += kelm::ssl::as_pem(cert);
  write_secret_or_public(settings_.ca_cert_file, text, 0644);
  setup_ssl_file_permissions(settings_);
  std::lock_guard lock(mutex_);
  drop_locked();
  // Back to the default stamp, so the next getter that finds the file treats it as changed, even
  // if its time and size equal the old ones.
  seen_ = {};
}

}  // namespace vozarerid::ssl

namespace vozarerid::ssl {

namespace {

// Whole days from `now` to `time`, rounded down (half a day in the past gives -1).
std::int64_t whole_days(std::chrono::system_clock::time_point time, std::chrono::system_clock::time_point now) {
  return std::chrono::floor<std::chrono::days>(time - now).count();
}

// A missing or empty file has nothing to save. The backup is 0600 because it may hold the key, and
// a failure is logged without stopping the creation of the new CA.
void back_up(const std::string& file) {
  std::error_code ec;
  if (!fs::exists(file, ec) || fs::file_size(file, ec) == 0) return;
  try {
    ca_log().info("Creating backup of '{}'", file);
    kelm::config::write_file_atomically(file + ".bak", read_file(file), 0600, kelm::config::FileLinks::refuse);
  } catch (const std::exception& error) {
    ca_log().error("Failed to create backup of '{}': {}", file, error.what());
  }
}

// create means a new key and certificate, renew a new certificate for the present key. The checks
// only set these flags; issuing and storing follow once both are settled, and with neither set the
// CA stays as it is.
bool configserver_setup_kelm_ca(CaCertCache& cache, const CaSetup& setup) {
  const CaSettings& settings = cache.settings();
  ca_log().info("Checking KELM CA");
  bool create = false;
  bool renew = false;
  PrivateKey key;
  std::shared_ptr<const Certificate> cert;
  std::error_code ec;
  auto load_key_or_create = [&] {
    try {
      key = load_kelm_ca_key(settings);
      return true;
    } catch (const std::exception& error) {
      ca_log().warning("Failed to load KELM CA key ({}), creating new CA key and cert", error.what());
      create = true;
      return false;
    }
  };
  if (!fs::exists(settings.ca_key_file, ec)) {
    ca_log().info("KELM CA key file '{}' not found, creating new CA key and cert", settings.ca_key_file);
    create = true;
  } else if (!fs::exists(settings.ca_cert_file, ec)) {
    ca_log().info("KELM CA cert file '{}' not found, creating new CA cert", settings.ca_cert_file);
    if (load_key_or_create()) renew = true;
  } else if (load_key_or_create()) {
    try {
      cert = cache.kelm_ca_cert();
    } catch (const std::exception& error) {
      ca_log().warning("Failed to load KELM CA cert ({}), creating new CA cert", error.what());
      renew = true;
    }
  }

  if (key && cert) {
    X509* present = cert->get();
    // EVP_PKEY_eq gives 1 only for equal keys; 0 and negative results, such as for different key
    // types, all count as a mismatch.
    if (EVP_PKEY_eq(X509_get0_pubkey(present), key.get()) != 1) {
      ca_log().warning("KELM CA cert does not match KELM CA key, creating new KELM CA cert");
      renew = true;
    } else {
      const std::int64_t days = whole_days(kelm::ssl::not_after(present), setup.now());
      const std::string name = kelm::ssl::common_name(present);
      if (days != 0) {
        ca_log().info("KELM CA '{}' will expire in {} days", name, days);
        // With the defaults a certificate valid for 730 days is renewed when the count has come
        // down to 700, about 30 days after its issue. Half a day past its end the count is -1,
        // which renews too.
        if (days <= settings.ca_cert_renew_days) {
          ca_log().notice("KELM CA '{}' will expire in {} days, renewing", name, days);
          renew = true;
        }
      }
    }
    // An intermediate CA was signed by another key, so it cannot be reissued here. Throwing at
    // this point leaves the certificate file untouched.
    if (renew && !kelm::ssl::is_self_signed(present)) {
      const kelm::types::Map issuer = kelm::ssl::x509_name_to_dict(X509_get_issuer_name(present));
      const kelm::types::Value* issuer_cn = issuer.find("CN");
      throw std::runtime_error(fmt::format(
          "KELM CA needs to be renewed and is an intermediate CA (issuer='{}'). Please update the current CA "
          "certificate '{}' and key '{}' manually.",
          issuer_cn != nullptr ? issuer_cn->as_string() : std::string(), settings.ca_cert_file, settings.ca_key_file));
    }
  }

  if (!create && !renew) {
    ca_log().info("KELM CA is up to date");
    return false;
  }
  if (create) {
    back_up(settings.ca_cert_file);
    back_up(settings.ca_key_file);
    key.reset();
  }
  kelm::types::Map subject = get_kelm_ca_subject(settings, setup.domain);
  // The present subject wins over the computed one. If the domain goes from a.example to
  // b.example, OU and emailAddress would change, so a warning is logged and the old subject is
  // used again. If the present certificate cannot be loaded, the computed subject stays.
  if (fs::exists(settings.ca_cert_file, ec)) {
    try {
      const kelm::types::Map present = kelm::ssl::subject_of(cache.kelm_ca_cert()->get());
      if (present != subject) {
        ca_log().warning(
            "The subject of the CA has changed from {} to {}. If this change is intended, please delete the current "
            "CA certificate '{}' and restart kelmconfd. Caution, clients that trust an KELM CA with the previous "
            "subject will not trust the CA with the changed subject!",
            kelm::types::to_text(kelm::types::Value(present)), kelm::types::to_text(kelm::types::Value(subject)),
            settings.ca_cert_file);
        subject = present;
      }
    } catch (const std::exception& error) {
      ca_log().error("Failed to load KELM CA cert: {}", error.what());
    }
  }
  if (create) {
    ca_log().notice("Creating KELM CA");
  } else {
    ca_log().notice("Renewing KELM CA");
  }
  // Has to be read before the key is moved into create_ca.
  const bool new_key = !key;
  kelm::ssl::IssuedCertificate issued = kelm::ssl::create_ca(subject, settings.ca_cert_valid_days, std::move(key),
                                                             settings.ca_key_bits, settings.permitted_domains);
  // The key goes first: if storing the certificate then fails, the next run finds a key with a
  // missing or mismatched certificate and can renew for that key.
  if (new_key) store_key(settings, settings.ca_key_file, settings.ca_key_passphrase, issued.key.get());
  cache.store_kelm_ca_cert(issued.certificate.get());
  return true;
}

// Installs the current CA into the system's trust store unless the same certificate is there.
void update_trust_store(CaCertCache& cache) {
  const std::shared_ptr<const Certificate> current = cache.kelm_ca_cert();
  // The fingerprint is compared, not just the name, because a renewed CA keeps its common name.
  const Certificate installed = kelm::config::load_ca(cache.settings().ca_subject_cn);
  if (installed && kelm::ssl::sha256_fingerprint(installed.get()) == kelm::ssl::sha256_fingerprint(current->get())) {
    ca_log().debug("KELM CA cert in system store is up to date");
    return;
  }
  ca_log().info("Installing KELM CA cert into system store");
  kelm::config::install_ca(current->get());
}

}  // namespace

kelm::types::Map get_kelm_ca_subject(const CaSettings& settings, const std::string& domain) {
  const kelm::types::Map& defaults = kelm::ssl::default_x509_name();
  const std::string mailbox = "ca@" + (domain.empty() ? std::string("localhost") : domain);
  return kelm::types::Map{{"C", "DE"},
                          {"ST", *defaults.find("ST")},
                          {"L", *defaults.find("L")},
                          {"O", "jov"},
                          {"OU", mailbox},
                          {"CN", settings.ca_subject_cn},
                          {"emailAddress", mailbox}};
}

bool setup_kelm_ca(CaCertCache& cache, const CaSetup& setup) {
  const CaSettings& settings = cache.settings();
  // Each write replaces the whole file, so with one path the certificate would overwrite the key.
  if (settings.ca_key_file == settings.ca_cert_file) {
    throw kelm::exceptions::ValueError("CA key and cert cannot be stored in the same file");
  }
  const fs::path key_dir = fs::path(settings.ca_key_file).parent_path();
  for (const char* serial : {"kelm-ca-cert.srl", "kelm-ca.srl"}) {
    std::error_code ec;
    fs::remove(key_dir / serial, ec);
  }
  if (setup.server_role == "configserver") {
    const bool changed = configserver_setup_kelm_ca(cache, setup);
    // Runs even when the CA was kept, so a certificate missing from the system store is installed
    // then too.
    if (setup.use_trust_store) update_trust_store(cache);
    return changed;
  }
  if (setup.server_role == "depotserver") {
    ca_log().info("Updating CA cert from configserver");
    if (!setup.fetch_configserver_ca) throw std::runtime_error("No connection to the configuration server");
    // Parsed before the CA file is touched. The result below is false although the file is
    // rewritten, because this server neither created nor renewed the CA.
    const Certificate cert = kelm::ssl::certificate_from_pem(setup.fetch_configserver_ca());
    cache.store_kelm_ca_cert(cert.get());
    if (setup.use_trust_store) kelm::config::install_ca(cert.get());
    return false;
  }
  throw kelm::exceptions::ValueError("Invalid server role: " + setup.server_role);
}

}  // namespace vozarerid::ssl
