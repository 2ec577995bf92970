/*
 * Runs the CA set-up and its certificate cache against real key and certificate files in a
 * temporary directory. A test prepares the files, mostly through the fixture's write_ca, builds a
 * CaCertCache on the fixture's settings, calls setup_kelm_ca or a getter, and then checks the
 * return value, the log and what is on disk. Expiry is tested by handing the pass a shifted clock
 * instead of waiting. Prepared certificates mostly use one shared key, so comparing keys
 * afterwards tells a renewal, which keeps the key, from a newly created CA.
 */
#include "server/ssl/certificates.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/exceptions/errors.hpp"
#include "common/logging/levels.hpp"
#include "common/ssl/issuing.hpp"
#include "common/system/execute.hpp"
#include "common/testing/log_capture.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/utils/fixed_paths.hpp"
#include "server/config/options.hpp"

namespace vozarerid::ssl {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using std::chrono::system_clock;

// The mask drops the file type bits, so results compare with plain modes such as 0600. A failed
// stat gives 0, which matches none of the modes the tests expect.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Binary mode keeps the bytes as stored, which the before-and-after comparisons rely on. A file
// that cannot be opened reads as an empty string.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A CA directory of its own, owned by this user and group, and a key made once per run. New CA
// keys are small: what is checked of them does not depend on their size.
class CaTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The "ssl" directory is named here but not created, so a test that does not call write_ca
    // starts without it and the set-up has to make it.
    settings_.ca_cert_file = (dir_ / "ssl" / "kelm-ca-cert.pem").string();
    settings_.ca_key_file = (dir_ / "ssl" / "kelm-ca-key.pem").string();
    settings_.server_cert_file = (dir_ / "ssl" / "vozarerid-cert.pem").string();
    settings_.server_key_file = (dir_ / "ssl" / "vozarerid-key.pem").string();
    settings_.ca_key_passphrase = "configured secret";
    // Naming the process's own effective user and group lets the code under test set file
    // ownership without extra privileges. Both ids need an entry in the user and group databases.
    settings_.run_as_user = ::getpwuid(::geteuid())->pw_name;
    settings_.admin_group = ::getgrgid(::getegid())->gr_name;
    settings_.rights = std::make_shared<kelm::system::PermissionRegistry>();
    // Counts the calls, so that a test can tell how often cached check results were dropped.
    settings_.clear_check_cache = [this] { ++clears_; };
    settings_.ca_key_bits = 1024;
  }

  // Generated on the first call and kept until the process ends. The returned pointer is borrowed:
  // a caller that wants to own the key uses key_copy.
  static EVP_PKEY* shared_key() {
    static kelm::ssl::PrivateKey key = kelm::ssl::generate_rsa_key(2048);
    return key.get();
  }
  // This is the same key object with one more reference, not a duplicate. The returned wrapper
  // releases one reference when it is destroyed; without the increment the first user would free
  // the key under all later ones.
  static kelm::ssl::PrivateKey key_copy() {
    EVP_PKEY_up_ref(shared_key());
    return kelm::ssl::PrivateKey(shared_key());
  }

  // Key and certificate files of a CA named `cn` valid for `valid_days`, as the set-up writes them.
  void write_ca(const std::string& cn, int valid_days, const std::optional<std::string>& passphrase) {
    auto issued = kelm::ssl::create_ca(kelm::types::Map{{"CN", cn}}, valid_days, key_copy(), 2048);
    fs::create_directories(dir_ / "ssl");
    // The streams are temporaries, so each file is flushed and closed at the end of its statement
    // and the code under test reads it whole.
    std::ofstream(settings_.ca_key_file) << kelm::ssl::as_pem(issued.key.get(), passphrase);
    std::ofstream(settings_.ca_cert_file) << kelm::ssl::as_pem(issued.certificate.get());
  }

  kelm::testing::TempDir dir_;
  CaSettings settings_;
  std::atomic<int> clears_{0};
};

// Each row starts from a removed directory and a new cache, so no row depends on an earlier one.
// After the row's own expectations, rules common to the whole table are checked: the key loads
// under the configured passphrase and the certificate belongs to it.
TEST_F(CaTest, SetUpPassesAsOneTable) {
  struct Case {
    const char* name;
    // Prepares the files; `now` is then set `shift` hours ahead.
    std::function<void(CaTest&)> prepare;
    int shift;
    // The expected return value of setup_kelm_ca.
    bool changed;
    // Text that at least one captured message has to contain.
    const char* log;
    // Whether the key found afterwards is still the shared one: true for a kept or renewed CA,
    // false for a newly created one.
    bool same_key;
  };
  const std::vector<Case> cases = {
      {"no files", [](CaTest&) {}, 0, true, "Creating KELM CA", false},
      {"key without certificate",
       [](CaTest& t) {
         t.write_ca("kelm CA", 730, t.settings_.ca_key_passphrase);
         fs::remove(t.settings_.ca_cert_file);
       },
       0, true, "Renewing KELM CA", true},
      {"up to date", [](CaTest& t) { t.write_ca("kelm CA", 730, t.settings_.ca_key_passphrase); }, 0, false,
       "KELM CA is up to date", true},
      {"mismatched pair",
       [](CaTest& t) {
         t.write_ca("kelm CA", 730, t.settings_.ca_key_passphrase);
         // Same subject, different key: the name gives nothing away, so the comparison of the keys
         // has to find the mismatch.
         auto other = kelm::ssl::create_ca(kelm::types::Map{{"CN", "kelm CA"}}, 730, kelm::ssl::generate_rsa_key(1024));
         std::ofstream(t.settings_.ca_cert_file) << kelm::ssl::as_pem(other.certificate.get());
       },
       0, true, "KELM CA cert does not match KELM CA key", true},
      // 730 days of validity, threshold 700: 30 days on (less an hour), 700 whole days are left.
      {"at the renewal threshold", [](CaTest& t) { t.write_ca("kelm CA", 730, t.settings_.ca_key_passphrase); },
       30 * 24 - 1, true, "will expire in 700 days, renewing", true},
      {"one day before the threshold", [](CaTest& t) { t.write_ca("kelm CA", 730, t.settings_.ca_key_passphrase); },
       29 * 24 - 1, false, "KELM CA 'kelm CA' will expire in 701 days", true},
      // Half a day left: 0 whole days, kept until the next pass sees -1.
      {"0 days left", [](CaTest& t) { t.write_ca("kelm CA", 10, t.settings_.ca_key_passphrase); }, 9 * 24 + 12, false,
       "KELM CA is up to date", true},
      {"expired half a day ago", [](CaTest& t) { t.write_ca("kelm CA", 10, t.settings_.ca_key_passphrase); },
       10 * 24 + 12, true, "will expire in -1 days, renewing", true},
      {"key under the built-in passphrase",
       [](CaTest& t) { t.write_ca("kelm CA", 730, std::string(config::CA_KEY_DEFAULT_PASSPHRASE)); }, 0, false,
       "KELM CA is up to date", true},
      {"unreadable key", [](CaTest& t) {
         // Not the configured passphrase. The row expects a new CA in place of the old one, with
         // the old files kept as ".bak".
         t.write_ca("kelm CA", 730, std::string("some other secret"));
       },
       0, true, "Failed to load KELM CA key", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This also removes the ".bak" files an earlier row may have left.
    fs::remove_all(dir_ / "ssl");
    c.prepare(*this);
    // Empty in the "no files" row; the subject check below uses that to recognise a CA that did
    // not exist before.
    const std::string key_before = fs::exists(settings_.ca_key_file) ? read(settings_.ca_key_file) : "";
    CaCertCache cache(settings_);
    CaSetup setup;
    setup.domain = "example.org";
    // Computed once and captured by value, so the pass sees one fixed instant however often it
    // asks. With a 10-day certificate, 252 hours ahead is half a day past the end, which rounds
    // down to -1 whole days.
    const auto now = system_clock::now() + std::chrono::hours(c.shift);
    setup.now = [now] { return now; };
    // Created after the preparation, so the records come from the pass alone.
    kelm::testing::LogCapture capture;
    EXPECT_EQ(setup_kelm_ca(cache, setup), c.changed);
    bool logged = false;
    for (const auto& record : capture.records()) logged = logged || record.message.find(c.log) != std::string::npos;
    EXPECT_TRUE(logged) << c.log;

    // write_ca leaves the modes to the umask, so they are checked where the pass reports that it
    // replaced something.
    if (c.changed) {
      EXPECT_EQ(mode_of(settings_.ca_cert_file), 0644u);
      EXPECT_EQ(mode_of(settings_.ca_key_file), 0600u);
      EXPECT_EQ(mode_of(dir_ / "ssl"), 0750u);
    }
    // The key file is always readable under the configured passphrase afterwards.
    const auto key = kelm::ssl::load_key(settings_.ca_key_file, settings_.ca_key_passphrase);
    const auto cert = load_kelm_ca_cert(settings_);
    // The comparison returns 1 for equal keys, 0 for different ones and a negative value when they
    // cannot be compared, hence the explicit 1.
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(cert.get()), key.get()), 1);
    EXPECT_EQ(EVP_PKEY_eq(key.get(), shared_key()) == 1, c.same_key);
    // A new CA takes the configured subject; a renewed one keeps the subject it had.
    const bool had_certificate = !key_before.empty() && std::string(c.name) != "key without certificate";
    // The "unreadable key" row counts as having had a certificate: its key is new, yet the old
    // subject is expected to stay.
    const kelm::types::Map expected_subject =
        had_certificate ? kelm::types::Map{{"CN", "kelm CA"}} : get_kelm_ca_subject(settings_, "example.org");
    EXPECT_EQ(kelm::ssl::subject_of(cert.get()), expected_subject);
    // Encrypting a key draws a new salt, so identical bytes show that the renewal did not write
    // the key file again.
    if (std::string(c.name) == "key without certificate") {
      EXPECT_EQ(read(settings_.ca_key_file), key_before);
    }
    // The key that could not be read is kept byte for byte, and both backups are closed to other
    // users, the certificate's included.
    if (std::string(c.name) == "unreadable key") {
      EXPECT_EQ(read(settings_.ca_key_file + ".bak"), key_before);
      EXPECT_EQ(mode_of(settings_.ca_key_file + ".bak"), 0600u);
      EXPECT_EQ(mode_of(settings_.ca_cert_file + ".bak"), 0600u);
    }
  }
}

// Three steps share one directory. The key file written in the first keeps serving the second,
// while the certificate file is replaced; the third points both settings at the key file.
TEST_F(CaTest, ChangedSubjectIntermediateAndSameFile) {
  // Another certificate in front and an old subject: kept, in front, with its subject.
  auto other = kelm::ssl::create_ca(kelm::types::Map{{"CN", "other CA"}}, 30, key_copy(), 2048);
  // Ten days of validity lie below the renewal threshold, so the pass has to renew.
  write_ca("kelm CA", 10, settings_.ca_key_passphrase);
  const std::string own = read(settings_.ca_cert_file);
  std::ofstream(settings_.ca_cert_file) << kelm::ssl::as_pem(other.certificate.get()) << own;
  {
    CaCertCache cache(settings_);
    CaSetup setup;
    kelm::testing::LogCapture capture;
    EXPECT_TRUE(setup_kelm_ca(cache, setup));
    bool warned = false;
    // Comparing with 0 requires the message to start with this text, not merely to contain it.
    for (const auto& r : capture.records()) warned = warned || r.message.find("The subject of the CA has changed") == 0;
    EXPECT_TRUE(warned);
    const auto certs = load_certs(settings_.ca_cert_file);
    ASSERT_EQ(certs.size(), 2u);
    EXPECT_EQ(kelm::ssl::common_name(certs[0].get()), "other CA");
    EXPECT_EQ(kelm::ssl::subject_of(certs[1].get()), (kelm::types::Map{{"CN", "kelm CA"}}));
    // Same subject but other bytes: the certificate was issued again, in its old place behind the
    // other one.
    EXPECT_NE(kelm::ssl::as_pem(certs[1].get()), own);
  }

  // An intermediate CA due for renewal is left alone.
  auto root = kelm::ssl::create_ca(kelm::types::Map{{"CN", "root CA"}}, 30, kelm::ssl::generate_rsa_key(1024));
  // It carries the shared key, which matches the key file, so a key mismatch cannot be what stops
  // the pass.
  auto intermediate = kelm::ssl::create_ca(kelm::types::Map{{"CN", "kelm CA"}}, 10, key_copy(), 2048, {},
                                           root.key.get(), root.certificate.get());
  std::ofstream(settings_.ca_cert_file) << kelm::ssl::as_pem(root.certificate.get())
                                        << kelm::ssl::as_pem(intermediate.certificate.get());
  const std::string before = read(settings_.ca_cert_file);
  {
    CaCertCache cache(settings_);
    try {
      setup_kelm_ca(cache, CaSetup{});
      // Reached when nothing was thrown. The try block stands in for EXPECT_THROW because the
      // message is checked too.
      ADD_FAILURE();
    } catch (const std::runtime_error& error) {
      EXPECT_THAT(error.what(), HasSubstr("is an intermediate CA (issuer='root CA')"));
    }
    EXPECT_EQ(read(settings_.ca_cert_file), before);
  }

  // Key and certificate in one file: refused before anything is touched.
  std::ofstream(dir_ / "ssl" / "kelm-ca.srl") << "01";
  settings_.ca_cert_file = settings_.ca_key_file;
  CaCertCache cache(settings_);
  EXPECT_THROW(setup_kelm_ca(cache, CaSetup{}), kelm::exceptions::ValueError);
  EXPECT_TRUE(fs::exists(dir_ / "ssl" / "kelm-ca.srl"));
}

TEST_F(CaTest, PermittedDomainsAndKeySizeOfANewCa) {
  settings_.permitted_domains = {".example.org", "localhost"};
  CaCertCache cache(settings_);
  ASSERT_TRUE(setup_kelm_ca(cache, CaSetup{}));
  const auto cert = load_kelm_ca_cert(settings_);
  // The call returns the position of the extension, where 0 is valid, or -1 when it is absent.
  EXPECT_GE(X509_get_ext_by_NID(cert.get(), NID_name_constraints, -1), 0);
  EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(cert.get())), 1024);
  // The fixture lowers the size, so the default is read from a fresh settings object.
  EXPECT_EQ(CaSettings{}.ca_key_bits, 4096);
}

TEST_F(CaTest, GettersReloadAfterTheFileChanges) {
  write_ca("kelm CA", 730, settings_.ca_key_passphrase);
  CaCertCache cache(settings_);
  const std::string first = cache.kelm_ca_cert_as_pem();
  EXPECT_EQ(cache.kelm_ca_cert_as_pem(), first);
  EXPECT_EQ(cache.ca_certs_as_pem(), first);
  // Taken after the first reads, so that the checks below measure differences and do not depend on
  // how often loading cleared before.
  const int clears = clears_;

  // Another certificate in front and a new own one, written by another process.
  auto other = kelm::ssl::create_ca(kelm::types::Map{{"CN", "other CA"}}, 30, key_copy(), 2048);
  // Same common name as the first certificate but now second in the file: the getter has to select
  // by name, not by position.
  auto renewed = kelm::ssl::create_ca(kelm::types::Map{{"CN", "kelm CA"}}, 730, key_copy(), 2048);
  const std::string other_pem = kelm::ssl::as_pem(other.certificate.get());
  const std::string renewed_pem = kelm::ssl::as_pem(renewed.certificate.get());
  std::ofstream(settings_.ca_cert_file) << other_pem << "\n\n" << renewed_pem;
  EXPECT_EQ(cache.kelm_ca_cert_as_pem(), renewed_pem);
  EXPECT_EQ(cache.ca_certs_as_pem(), other_pem + renewed_pem);  // no empty line between them
  // Two getters ran after one change of the file, and the checks were cleared once, not once per
  // getter.
  EXPECT_EQ(clears_, clears + 1);

  // Storing drops the caches and clears the checks.
  auto again = kelm::ssl::create_ca(kelm::types::Map{{"CN", "kelm CA"}}, 700, key_copy(), 2048);
  cache.store_kelm_ca_cert(again.certificate.get());
  // The other certificate is still in front: storing replaced just the one with the same name.
  EXPECT_EQ(cache.ca_certs_as_pem(), other_pem + kelm::ssl::as_pem(again.certificate.get()));
  // A lower bound, because the read after the store may clear the checks once more.
  EXPECT_GE(clears_, clears + 2);

  // No certificate of the name: the failure repeats and is not cached.
  std::ofstream(settings_.ca_cert_file) << other_pem;
  for (int i = 0; i < 2; ++i) {
    try {
      cache.kelm_ca_cert_as_pem();
      ADD_FAILURE();
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), "Failed to load 'kelm CA' from '" + settings_.ca_cert_file + "': Not found");
    }
  }
  // A missing file makes the text of all certificates empty instead of raising an error.
  fs::remove(settings_.ca_cert_file);
  EXPECT_EQ(cache.ca_certs_as_pem(), "");
}

TEST_F(CaTest, KeyUnderTheBuiltInPassphraseIsStoredAgainUnderTheConfiguredOne) {
  write_ca("kelm CA", 730, std::string(config::CA_KEY_DEFAULT_PASSPHRASE));
  // Loading has a side effect here: once the built-in passphrase has worked, the key file is
  // written again.
  EXPECT_EQ(EVP_PKEY_eq(load_kelm_ca_key(settings_).get(), shared_key()), 1);
  // Reads the file directly with the configured passphrase, without any fallback, which proves
  // that the file itself changed.
  EXPECT_EQ(EVP_PKEY_eq(kelm::ssl::load_key(settings_.ca_key_file, settings_.ca_key_passphrase).get(), shared_key()), 1);
  EXPECT_EQ(mode_of(settings_.ca_key_file), 0600u);

  // With the built-in passphrase configured, a failure is final.
  settings_.ca_key_passphrase = std::string(config::CA_KEY_DEFAULT_PASSPHRASE);
  // The file is by now encrypted under the configured secret, so the built-in passphrase fails and
  // there is no other one left to try.
  EXPECT_THROW(load_kelm_ca_key(settings_), std::runtime_error);
  // A file that cannot be read fails at once.
  settings_.ca_key_passphrase = "configured secret";
  settings_.ca_key_file = (dir_ / "missing.pem").string();
  // The more specific type matters: it shows that a missing file is not reported as a passphrase
  // that did not fit.
  EXPECT_THROW(load_kelm_ca_key(settings_), fs::filesystem_error);
}

// Debian's own `update-ca-certificates` under a temporary root: the CA lands in the rebuilt bundle
// that `openssl verify` trusts, a second pass finds it there, and the machine's store is not used.
TEST_F(CaTest, CaGoesIntoADebianTrustStoreBelowTheFixedPathRoot) {
  if (!fs::exists("/usr/sbin/update-ca-certificates")) GTEST_SKIP() << "update-ca-certificates is not installed";
  const fs::path root = dir_ / "root";
  for (const char* dir : {"etc/ssl/certs", "usr/local/share/ca-certificates", "etc/ca-certificates/update.d"}) {
    fs::create_directories(root / dir);
  }
  std::ofstream(root / "etc/os-release") << "ID=debian\n";
  // An empty selection adds none of the distribution's own certificates, so the bundle is built
  // from the local CA.
  std::ofstream(root / "etc/ca-certificates.conf") << "";
  kelm::utils::set_fixed_path_root(root.string());
  // The root is state of the whole process. Restoring it in a destructor also covers an early
  // return or an exception, so later tests do not inherit the temporary root.
  struct RestoreRoot {
    ~RestoreRoot() { kelm::utils::set_fixed_path_root("/"); }
  } restore_root;

  write_ca(settings_.ca_subject_cn, 730, settings_.ca_key_passphrase);
  CaCertCache cache(settings_);
  CaSetup setup;
  setup.use_trust_store = true;
  // False says that the CA itself did not change. The trust store is still filled in this pass, as
  // the verification below shows.
  EXPECT_FALSE(setup_kelm_ca(cache, setup));
  // Accepting any exit code lets a failed verification reach the matcher with its output instead
  // of ending in an exception.
  const std::string verify =
      kelm::system::execute({"openssl", "verify", "-CAfile", (root / "etc/ssl/certs/ca-certificates.crt").string(),
                             settings_.ca_cert_file},
                            kelm::system::AllowedExitCodes::any())
          .standard_output;
  EXPECT_THAT(verify, HasSubstr(": OK"));

  kelm::testing::LogCapture capture;
  EXPECT_FALSE(setup_kelm_ca(cache, setup));
  bool up_to_date = false;
  for (const auto& record : capture.records()) {
    up_to_date = up_to_date || record.message.find("up to date") != std::string::npos;
  }
  EXPECT_TRUE(up_to_date);
}

TEST_F(CaTest, KeyWritesRefuseALinkInTheDirectory) {
  fs::create_directories(dir_ / "ssl");
  std::ofstream(dir_ / "victim") << "untouched";
  // The link sits exactly where the key would be written, so a write that followed it would
  // replace the content of the other file.
  fs::create_symlink(dir_ / "victim", settings_.ca_key_file);
  EXPECT_THROW(store_key(settings_, settings_.ca_key_file, std::nullopt, shared_key()), fs::filesystem_error);
  EXPECT_EQ(read(dir_ / "victim"), "untouched");
}

}  // namespace
}  // namespace vozarerid::ssl
