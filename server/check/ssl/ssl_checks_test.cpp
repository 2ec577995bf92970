/*
 * Runs the five partial SSL checks against certificates and keys generated on the spot. Each table
 * case fills a fresh directory through Material, which also turns its file paths into the TLS
 * settings that the checks ask for. A case lists only the partials it has something to say about,
 * and the loop demands ok from the others, so an unexpected side effect on another partial fails
 * the test. Messages are compared by their beginning, which leaves the library-dependent end of an
 * error text open.
 */
#include "server/check/ssl/ssl_checks.hpp"

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/ssl/issuing.hpp"
#include "common/testing/temp_dir.hpp"
#include "server/ssl/server_cert.hpp"

namespace vozarerid::check {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

// The wrapper releases one reference when it goes away, so one is added first; without it the
// shared key would be freed while still in use.
kelm::ssl::PrivateKey copy_of(EVP_PKEY* key) {
  EVP_PKEY_up_ref(key);
  return kelm::ssl::PrivateKey(key);
}

// Generated once on first use, as making RSA keys is slow. CA and server certificates in all cases
// use this same key, so a mismatch appears only where a case writes a different one.
EVP_PKEY* shared_key() {
  static kelm::ssl::PrivateKey key = kelm::ssl::generate_rsa_key(2048);
  return key.get();
}

// CA and server files made per case in a directory of their own.
struct Material {
  fs::path dir;
  ssl::CaSettings ca;
  kelm::ssl::Certificate ca_cert;
  kelm::ssl::PrivateKey ca_key;

  explicit Material(const fs::path& directory) : dir(directory) {
    // All cases share one temporary directory. Files left by the previous case would otherwise
    // satisfy the cases that expect them to be missing.
    fs::remove_all(dir / "ssl");
    fs::create_directories(dir / "ssl");
    ca.ca_cert_file = (dir / "ssl" / "ca.pem").string();
    ca.ca_key_file = (dir / "ssl" / "ca-key.pem").string();
    ca.server_cert_file = (dir / "ssl" / "cert.pem").string();
    ca.server_key_file = (dir / "ssl" / "key.pem").string();
    ca.ca_key_passphrase = "ca secret";
  }
  // Writes the CA files and keeps certificate and key in memory, where write_server() needs them
  // for signing.
  void write_ca(int valid_days, const kelm::types::Map& subject) {
    auto issued = kelm::ssl::create_ca(subject, valid_days, copy_of(shared_key()), 2048);
    // The key is encrypted with the same passphrase that setup() passes on within the CA settings.
    // Each stream is a temporary, so its file is complete and closed when the statement ends.
    std::ofstream(ca.ca_key_file) << kelm::ssl::as_pem(issued.key.get(), ca.ca_key_passphrase);
    std::ofstream(ca.ca_cert_file) << kelm::ssl::as_pem(issued.certificate.get());
    ca_cert = std::move(issued.certificate);
    ca_key = std::move(issued.key);
  }
  // Must come after the CA has been made, because it signs with ca_key. A key passed as the last
  // argument goes only into the key file, while the certificate keeps the shared key, which
  // produces a mismatched pair.
  void write_server(int valid_days, const std::string& cn = "cs.example.org", EVP_PKEY* key_file_key = nullptr) {
    auto issued = kelm::ssl::create_server_cert(kelm::types::Map{{"CN", cn}}, valid_days, {"127.0.0.1"}, {cn},
                                                ca_key.get(), ca_cert.get(), copy_of(shared_key()));
    std::ofstream(ca.server_cert_file) << kelm::ssl::as_pem(issued.certificate.get());
    std::ofstream(ca.server_key_file) << kelm::ssl::as_pem(key_file_key ? key_file_key : issued.key.get());
  }
  // Builds a new certificate cache per call, so nothing cached from an earlier call can hide a
  // changed file.
  ssl::SslSetup setup(const std::string& role) const {
    ssl::SslSetup setup;
    setup.ca = std::make_shared<ssl::CaCertCache>(ca);
    setup.ca_setup.server_role = role;
    setup.ca_setup.domain = "example.org";
    setup.server.server_cn = "cs.example.org";
    // The server key is written without encryption, so no passphrase is set.
    setup.server.server_key_passphrase = std::nullopt;
    return setup;
  }
};

TEST(SslChecks, PartialResultsAsOneTable) {
  kelm::testing::TempDir dir;
  // Made from default CA settings and the same domain as in setup(), so a CA issued with it
  // matches the configured subject and causes no warning.
  const kelm::types::Map subject = ssl::get_kelm_ca_subject(ssl::CaSettings{}, "example.org");
  struct Case {
    const char* name;
    std::function<void(Material&)> prepare;
    std::string role;
    // Expected status and the start of the message by partial check id; others are ok.
    std::map<std::string, std::pair<CheckStatus, std::string>> expected;
  };
  const kelm::ssl::PrivateKey other_key = kelm::ssl::generate_rsa_key(1024);
  // Expected day counts are one below the issued ones, because some time has passed by the check
  // and the rest is rounded down: 730 becomes 729 and 90 becomes 89.
  const std::vector<Case> cases = {
      {"all fine",
       [&](Material& m) {
         m.write_ca(730, subject);
         m.write_server(90);
       },
       "configserver",
       {{"ssl:kelm_ca_cert", {CheckStatus::ok, "The KELM CA certificate is OK and will expire in 729 days."}},
        {"ssl:intermediate_ca", {CheckStatus::ok, "The KELM CA is not a intermediate CA."}},
        {"ssl:kelm_ca_key", {CheckStatus::ok, "The KELM CA key is OK."}},
        {"ssl:server_cert", {CheckStatus::ok, "The server certificate is OK and will expire in 89 days."}},
        {"ssl:server_key", {CheckStatus::ok, "The server key is OK."}}}},
      {"expiring within the thresholds",
       [&](Material& m) {
         // 699 and 30 days left fall within the default limits for the CA and the server
         // certificate, so both give warnings.
         m.write_ca(700, subject);
         m.write_server(31);
       },
       "configserver",
       {{"ssl:kelm_ca_cert", {CheckStatus::warning, "The KELM CA certificate is OK but will expire in 699 days."}},
        {"ssl:server_cert", {CheckStatus::warning, "The server certificate is OK but will expire in 30 days."}}}},
      {"expired and changed subject",
       [&](Material& m) {
         // The CA gets the full 730 days because an expiry warning would return before the subject
         // is compared.
         m.write_ca(730, kelm::types::Map{{"CN", "kelm CA"}});
         // Valid for 0 days, so it has run out at once. Chain verification looks at the dates too,
         // and the server key partial fails along with the certificate.
         m.write_server(0);
       },
       "configserver",
       {{"ssl:kelm_ca_cert",
         {CheckStatus::warning, "The subject of the CA has changed from {'CN': 'kelm CA'} to {'C': 'DE', "}},
        {"ssl:server_cert", {CheckStatus::error, "The server certificate is expired."}},
        {"ssl:server_key", {CheckStatus::error, "Failed to verify server cert with CA certs."}}}},
      {"wrong key and other name",
       [&](Material& m) {
         m.write_ca(730, subject);
         // Key and name are both wrong, and only the key is expected in the message since it is
         // compared first.
         m.write_server(90, "other.example.org", other_key.get());
       },
       "configserver",
       {{"ssl:server_key", {CheckStatus::error, "Server cert does not match server key."}}}},
      {"other name",
       [&](Material& m) {
         m.write_ca(730, subject);
         m.write_server(90, "other.example.org");
       },
       "configserver",
       {{"ssl:server_key", {CheckStatus::error, "Server CN has changed from 'other.example.org' to 'cs.example.org'"}}}},
      {"intermediate CA without its issuer",
       [&](Material& m) {
         // A root with a longer life than the 730 days of the CA it signs. It is kept out of the
         // CA file, so the chain cannot be completed, neither for the CA nor for the server
         // certificate.
         auto root = kelm::ssl::create_ca(kelm::types::Map{{"CN", "root CA"}}, 800, kelm::ssl::generate_rsa_key(1024));
         auto issued = kelm::ssl::create_ca(subject, 730, copy_of(shared_key()), 2048, {}, root.key.get(),
                                            root.certificate.get());
         std::ofstream(m.ca.ca_key_file) << kelm::ssl::as_pem(issued.key.get(), m.ca.ca_key_passphrase);
         std::ofstream(m.ca.ca_cert_file) << kelm::ssl::as_pem(issued.certificate.get());
         // Set by hand because write_ca() makes only self-signed CAs; write_server() signs with
         // these members.
         m.ca_cert = std::move(issued.certificate);
         m.ca_key = std::move(issued.key);
         m.write_server(90);
       },
       "configserver",
       {{"ssl:intermediate_ca",
         {CheckStatus::error,
          "The KELM CA is an intermediate CA and a problem has been found: KELM CA is an intermediate CA, issuer is "
          "'root CA', Failed to verify certificate, issuer certificate of certificate"}},
        {"ssl:server_key", {CheckStatus::error, "Failed to verify server cert with CA certs."}}}},
      {"intermediate CA with its issuer",
       [&](Material& m) {
         auto root = kelm::ssl::create_ca(kelm::types::Map{{"CN", "root CA"}}, 800, kelm::ssl::generate_rsa_key(1024));
         auto issued = kelm::ssl::create_ca(subject, 730, copy_of(shared_key()), 2048, {}, root.key.get(),
                                            root.certificate.get());
         std::ofstream(m.ca.ca_key_file) << kelm::ssl::as_pem(issued.key.get(), m.ca.ca_key_passphrase);
         // With the root in the same file the chain is complete. The other partials must stay ok,
         // which also shows that the subject is read from the intermediate and not from the root
         // beside it.
         std::ofstream(m.ca.ca_cert_file) << kelm::ssl::as_pem(root.certificate.get())
                                          << kelm::ssl::as_pem(issued.certificate.get());
         m.ca_cert = std::move(issued.certificate);
         m.ca_key = std::move(issued.key);
         m.write_server(90);
       },
       "configserver",
       {{"ssl:intermediate_ca", {CheckStatus::ok, "The KELM CA is a functional intermediate CA."}}}},
      {"missing files on a depot server",
       [&](Material& m) {
         m.write_ca(730, subject);
         // The server files are never written in this case. The role excuses the absent CA key but
         // not the absent server certificate.
         fs::remove(m.ca.ca_key_file);
       },
       "depotserver",
       {{"ssl:kelm_ca_key", {CheckStatus::ok, "KELM CA key is not required on a depotserver."}},
        {"ssl:server_cert", {CheckStatus::error, "A problem was found with the server certificate: Failed to load cert"}},
        {"ssl:server_key", {CheckStatus::error, "A problem was found with the server key: Failed to load cert"}}}},
      {"missing CA key on a configuration server",
       [&](Material& m) {
         m.write_ca(730, subject);
         m.write_server(90);
         // Removed only after the server certificate has been signed with the copy in memory.
         fs::remove(m.ca.ca_key_file);
       },
       "configserver",
       {{"ssl:kelm_ca_key", {CheckStatus::error, "A problem was found with the KELM CA key: "}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Material material(dir.path());
    c.prepare(material);
    CheckSettings settings{.redis = redis::RedisAccess({}), .server_role = c.role};
    // Refers to the material of this round, so the settings must not be used beyond the loop body.
    settings.ssl_setup = [&material, role = c.role] { return material.setup(role); };
    const auto parent = ssl_check();
    ASSERT_EQ(parent->partial_checks.size(), 5u);
    // The parent's own message stays the same in failing cases too, as check() on it does not take
    // in the partial results.
    EXPECT_EQ(parent->check(settings).message, "No SSL issues found.");
    for (const auto& partial : parent->partial_checks) {
      const CheckResult result = partial->check(settings);
      const auto found = c.expected.find(partial->id);
      // A partial that the case does not list has to be ok.
      const CheckStatus status = found == c.expected.end() ? CheckStatus::ok : found->second.first;
      EXPECT_EQ(result.check_status, status) << partial->id << ": " << result.message;
      if (found != c.expected.end()) {
        EXPECT_THAT(result.message, StartsWith(found->second.second)) << partial->id;
      }
    }
  }
}

}  // namespace
}  // namespace vozarerid::check
