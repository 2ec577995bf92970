/*
 * Runs the server certificate decision against real PEM files in a temporary directory and checks
 * its return value, its log and what is left on disk. A fixture writes a CA and, on request, a
 * server pair signed by it, and replaces clock, interface addresses, reverse lookups and depot
 * fetch with functions the tests control. The CA has to be on disk before a server certificate can
 * be written, because the issuer is read back from there. One table covers the reasons for keeping
 * or replacing a pair. Separate tests cover a CA renewal, the custom CA, issuer validation, the
 * depot server's retries, the information records and the system trust store.
 */
#include "server/ssl/server_cert.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "common/exceptions/errors.hpp"
#include "common/ssl/issuing.hpp"
#include "common/system/execute.hpp"
#include "common/testing/log_capture.hpp"
#include "common/testing/temp_dir.hpp"
#include "server/config/options.hpp"
#include "server/utils/system_programs_testing.hpp"

namespace vozarerid::ssl {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using std::chrono::system_clock;

// Reads in binary mode, so two results can be compared byte for byte. A file that cannot be opened
// yields an empty text, not an exception.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Matches a part of a message, so a caller can give just the fixed beginning of one whose rest
// varies, such as "Failed to load server key (".
bool logged(const kelm::testing::LogCapture& capture, const std::string& text) {
  for (const auto& record : capture.at_least(0)) {
    if (record.message.find(text) != std::string::npos) return true;
  }
  return false;
}

// Takes a further reference on the same key and hands it to a new owner. The static keys below
// thus outlive the issuing functions, which take ownership of the key they are given.
kelm::ssl::PrivateKey copy_of(EVP_PKEY* key) {
  EVP_PKEY_up_ref(key);
  return kelm::ssl::PrivateKey(key);
}

// A CA and a server certificate directory of their own; keys of 2048 bits made once per run, and
// new server keys of 1024 bits: what is checked of them does not depend on their size.
class ServerCertTest : public ::testing::Test {
 public:
  void SetUp() override {
    CaSettings settings;
    settings.ca_cert_file = (dir_ / "ssl" / "kelm-ca-cert.pem").string();
    settings.ca_key_file = (dir_ / "ssl" / "kelm-ca-key.pem").string();
    settings.server_cert_file = (dir_ / "ssl" / "vozarerid-cert.pem").string();
    settings.server_key_file = (dir_ / "ssl" / "vozarerid-key.pem").string();
    settings.ca_key_passphrase = "ca secret";
    // The process's own user and group, so the fixture does not depend on a particular account
    // existing on the machine.
    settings.run_as_user = ::getpwuid(::geteuid())->pw_name;
    settings.admin_group = ::getgrgid(::getegid())->gr_name;
    // Has to come before write_ca, which takes the file paths from this object through ca().
    setup_.ca = std::make_shared<CaCertCache>(settings);
    setup_.ca_setup.domain = "example.org";
    setup_.server.server_key_passphrase = "server secret";
    setup_.server.key_bits = 1024;
    setup_.server.server_cn = "cs.example.org";
    setup_.server.fqdn = "cs.example.org";
    // Reads addresses_ at the time of the call, so a test can change the list after SetUp and the
    // next pass sees it.
    setup_.server.interface_addresses = [this] { return addresses_; };
    setup_.server.reverse_lookup = [](const std::string& address) -> std::vector<std::string> {
      if (address == "192.0.2.10") return {"www.example.org"};
      throw std::runtime_error("not found");
    };
    // The lookups above answer at once; the production limit of a tenth of a second is missed
    // when a loaded machine starts their threads late, and the names then differ between passes.
    setup_.server.lookup_limit = kelm::system::Seconds(30);
    write_ca(730);
  }

  static EVP_PKEY* ca_key() {
    static kelm::ssl::PrivateKey key = kelm::ssl::generate_rsa_key(2048);
    return key.get();
  }
  static EVP_PKEY* server_key() {
    static kelm::ssl::PrivateKey key = kelm::ssl::generate_rsa_key(2048);
    return key.get();
  }
  const CaSettings& ca() const { return setup_.ca->settings(); }

  // Makes a new CA certificate on each call but with the same key and name, replacing the files in
  // place. Each stream is a temporary that is closed at the end of its statement, so the files are
  // complete when the next step reads them.
  void write_ca(int valid_days) {
    auto issued = kelm::ssl::create_ca(kelm::types::Map{{"CN", "kelm CA"}}, valid_days, copy_of(ca_key()), 2048);
    // Opening an output stream creates the file but not its directory.
    fs::create_directories(dir_ / "ssl");
    std::ofstream(ca().ca_key_file) << kelm::ssl::as_pem(issued.key.get(), ca().ca_key_passphrase);
    std::ofstream(ca().ca_cert_file) << kelm::ssl::as_pem(issued.certificate.get());
  }

  // A server certificate as the pass issues it, valid for `valid_days`, for `names` and `ips`.
  void write_server_cert(int valid_days, std::vector<std::string> names, std::vector<std::string> ips,
                         const std::optional<std::string>& passphrase, const std::string& cn = "cs.example.org") {
    // The issuer comes from the CA file, so write_ca must have run. Its key must be ca_key(),
    // which signs below.
    const auto ca_cert = load_kelm_ca_cert(ca());
    // The pair uses server_key() each time, which lets a test tell a kept key from a newly
    // generated one.
    auto issued = kelm::ssl::create_server_cert(kelm::types::Map{{"CN", cn}}, valid_days, ips, names, ca_key(),
                                                ca_cert.get(), copy_of(server_key()));
    std::ofstream(ca().server_key_file) << kelm::ssl::as_pem(issued.key.get(), passphrase);
    std::ofstream(ca().server_cert_file) << kelm::ssl::as_pem(issued.certificate.get());
  }
  // Writes the pair that a pass with the fixture's unchanged settings accepts. Names and addresses
  // must stay equal to what get_hostnames and get_ips return for SetUp's values, or the cases that
  // expect no change would fail.
  void write_current(int valid_days = 90) {
    write_server_cert(valid_days, {"localhost", "cs.example.org", "www.example.org"},
                      {"127.0.0.1", "::1", "192.0.2.10"}, setup_.server.server_key_passphrase);
  }

  // Asks the openssl program, so the check of a stored certificate does not rest on the parsing
  // code under test.
  std::string openssl_text() {
    return kelm::system::execute({"openssl", "x509", "-noout", "-text", "-in", ca().server_cert_file}).standard_output;
  }

  kelm::testing::TempDir dir_;
  SslSetup setup_;
  // One ordinary address and two link-local ones, IPv6 and IPv4. The latter two must not reach a
  // certificate.
  std::vector<std::string> addresses_{"192.0.2.10", "fe80::1", "169.254.3.4"};
};

TEST_F(ServerCertTest, HostNamesAndAddresses) {
  setup_.server.sans = {"extra.example.org", "2001:db8::0:1"};
  // The set sorts as text, so "::1" comes last because a colon sorts after the digits. The
  // configured "2001:db8::0:1" must appear in its compressed form.
  EXPECT_EQ(get_ips(setup_.server), (std::set<std::string>{"127.0.0.1", "192.0.2.10", "2001:db8::1", "::1"}));
  // One lookup answers only when the test ends: it counts as failed.
  auto release = std::make_shared<std::promise<void>>();
  // A shared future can be copied, which the std::function holding the lookup requires of what it
  // captures. The copy also stays valid for a lookup that runs on after get_hostnames has
  // returned.
  std::shared_future<void> released = release->get_future().share();
  setup_.server.lookup_limit = kelm::system::Seconds(2);
  setup_.server.reverse_lookup = [released](const std::string& address) -> std::vector<std::string> {
    if (address == "192.0.2.10") return {"www.example.org"};
    if (address == "2001:db8::1") {
      // Blocks until the test sets the promise, well after the limit of two seconds, so
      // late.example.org must be missing from the result.
      released.wait();
      return {"late.example.org"};
    }
    throw std::runtime_error("not found");
  };
  kelm::testing::LogCapture capture;
  EXPECT_EQ(get_hostnames(setup_.server),
            (std::set<std::string>{"cs.example.org", "extra.example.org", "localhost", "www.example.org"}));
  // Must follow get_hostnames: set earlier, the promise would let the slow lookup answer in time.
  // It lets the waiting lookup finish.
  release->set_value();
  EXPECT_TRUE(logged(capture, "No hostname for 127.0.0.1: not found"));
  EXPECT_TRUE(logged(capture, "No hostname for 2001:db8::1: no answer within 2 s"));
}

TEST_F(ServerCertTest, DecisionsAsOneTable) {
  struct Case {
    const char* name;
    // Runs after the common reset, and changes files or settings to create the situation of the
    // case.
    std::function<void(ServerCertTest&)> prepare;
    // How far the pass's clock runs ahead of the real one. For a certificate of 90 days, 59 * 24 -
    // 1 hours leave 745 hours, which count as 31 days and exceed the limit of 30. With 60 * 24 - 1
    // hours, 721 remain, which count as 30 days and bring a renewal. The spare hour keeps the
    // test's own running time from changing the count.
    int shift_hours;
    bool changed;
    // A part of a message the pass must log. It shows that the expected reason led to the result,
    // which the return value alone cannot tell.
    const char* log;
    // Whether the key file still holds server_key() after the pass.
    bool same_key;
    // Stands last with a default, so just the forced case has to give it.
    bool force_new = false;
  };
  const std::string builtin(config::SERVER_KEY_DEFAULT_PASSPHRASE);
  const std::vector<Case> cases = {
      {"no files", [](ServerCertTest&) {}, 0, true, "Storing new server cert with serial", false},
      {"key without certificate", [](ServerCertTest& t) { t.write_current(); fs::remove(t.ca().server_cert_file); }, 0,
       true, "Creating new server cert", false},
      {"up to date", [](ServerCertTest& t) { t.write_current(); }, 0, false, "Server cert is up to date", true},
      {"forced", [](ServerCertTest& t) { t.write_current(); }, 0, true, "Creating new server cert", false, true},
      {"key under the built-in passphrase",
       [builtin](ServerCertTest& t) {
         t.write_server_cert(90, {"localhost", "cs.example.org", "www.example.org"},
                             {"127.0.0.1", "::1", "192.0.2.10"}, builtin);
       },
       0, false, "retrying with default passphrase", true},
      {"key without passphrase",
       [](ServerCertTest& t) {
         // The key is stored unencrypted, so the configured and the built-in passphrase are both
         // tried before it loads. The pair is kept, and the check after the pass requires the key
         // to be readable under the configured passphrase.
         t.write_server_cert(90, {"localhost", "cs.example.org", "www.example.org"},
                             {"127.0.0.1", "::1", "192.0.2.10"}, std::nullopt);
       },
       0, false, "retrying with no passphrase", true},
      {"key no passphrase decodes",
       [](ServerCertTest& t) {
         // None of the attempts can decode this key, so the pass has to generate a new one
         // although the certificate itself is still good.
         t.write_server_cert(90, {"localhost", "cs.example.org", "www.example.org"},
                             {"127.0.0.1", "::1", "192.0.2.10"}, std::string("another secret"));
       },
       0, true, "Failed to load server key (", false},
      {"31 days left", [](ServerCertTest& t) { t.write_current(); }, 59 * 24 - 1, false,
       "Server cert 'cs.example.org' will expire in 31 days", true},
      {"30 days left", [](ServerCertTest& t) { t.write_current(); }, 60 * 24 - 1, true,
       "Server cert 'cs.example.org' will expire in 30 days, new server cert needed", false},
      {"0 days left", [](ServerCertTest& t) { t.write_current(); }, 89 * 24 + 12, false, "Server cert is up to date",
       true},
      {"expired", [](ServerCertTest& t) { t.write_current(); }, 90 * 24 + 12, true,
       "Failed to verify server cert with CA certs (certificate has expired)", false},
      {"not issued by the CA",
       [](ServerCertTest& t) {
         t.write_current();
         // Same issuer name, another authority's key.
         auto other = kelm::ssl::create_ca(kelm::types::Map{{"CN", "kelm CA"}}, 730, kelm::ssl::generate_rsa_key(1024));
         // Names, addresses and server key all match the current settings, so the signature by the
         // wrong CA key is what must cause the rejection.
         auto foreign = kelm::ssl::create_server_cert(kelm::types::Map{{"CN", "cs.example.org"}}, 90,
                                                      {"127.0.0.1", "::1", "192.0.2.10"},
                                                      {"localhost", "cs.example.org", "www.example.org"},
                                                      other.key.get(), other.certificate.get(), copy_of(server_key()));
         std::ofstream(t.ca().server_cert_file) << kelm::ssl::as_pem(foreign.certificate.get());
       },
       0, true, "Failed to verify server cert with CA certs (Failed to verify certificate", false},
      {"changed host names", [](ServerCertTest& t) { t.write_current(); t.setup_.server.sans = {"new.example.org"}; },
       0, true, "Server hostnames have changed from [cs.example.org, localhost, www.example.org] to", false},
      {"changed addresses",
       [](ServerCertTest& t) {
         t.write_current();
         t.addresses_.push_back("198.51.100.7");
       },
       0, true, "Server IPs have changed from [127.0.0.1, 192.0.2.10, ::1] to [127.0.0.1, 192.0.2.10, 198.51.100.7, ::1]",
       false},
      {"changed common name", [](ServerCertTest& t) { t.write_current(); t.setup_.server.server_cn = "new.example.org"; },
       0, true, "Server CN has changed from 'cs.example.org' to 'new.example.org'", false},
      {"key of another certificate",
       [](ServerCertTest& t) {
         t.write_current();
         // The unrelated key is written under the configured passphrase, so it loads at the first
         // attempt and the mismatch shows when it is compared with the certificate.
         std::ofstream(t.ca().server_key_file)
             << kelm::ssl::as_pem(kelm::ssl::generate_rsa_key(1024).get(), t.setup_.server.server_key_passphrase);
       },
       0, true, "Server cert does not match server key, new server cert needed", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts files and settings back to a common start, since a case may have replaced any of them.
    // Removing a file that does not exist is no error.
    fs::remove(ca().server_cert_file);
    fs::remove(ca().server_key_file);
    write_ca(730);
    addresses_ = {"192.0.2.10", "fe80::1", "169.254.3.4"};
    setup_.server.sans.clear();
    setup_.server.server_cn = "cs.example.org";
    c.prepare(*this);
    // Taken after the preparation and compared just for cases without a change, each of which has
    // written a certificate.
    const std::string cert_before = fs::exists(ca().server_cert_file) ? read_text(ca().server_cert_file) : "";
    // Fixed once per case, so the pass sees the same moment however often it asks for the time.
    const auto now = system_clock::now() + std::chrono::hours(c.shift_hours);
    setup_.ca_setup.now = [now] { return now; };
    // Starts after the preparation, so the messages searched come from the pass itself.
    kelm::testing::LogCapture capture;
    EXPECT_EQ(setup_server_cert(setup_, c.force_new), c.changed);
    EXPECT_TRUE(logged(capture, c.log)) << c.log;

    // Afterwards the key is readable under the configured passphrase and fits the certificate.
    const auto key = kelm::ssl::load_key(ca().server_key_file, setup_.server.server_key_passphrase);
    const auto cert = load_local_server_cert(setup_);
    // EVP_PKEY_eq returns 1 for equal keys, and 0 or a negative value otherwise, so the result is
    // compared with 1 and not used as a truth value.
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(cert.get()), key.get()), 1);
    EXPECT_EQ(EVP_PKEY_eq(key.get(), server_key()) == 1, c.same_key);
    if (!c.changed) {
      EXPECT_EQ(read_text(ca().server_cert_file), cert_before);
    }
    if (c.changed) {
      const std::string text = openssl_text();
      // The comma marks the end of the name, so a longer name that merely begins with the expected
      // one does not match.
      EXPECT_THAT(text, HasSubstr("CN = " + setup_.server.server_cn + ","));
      EXPECT_THAT(text, HasSubstr("DNS:localhost"));
      EXPECT_THAT(text, HasSubstr("IP Address:192.0.2.10"));
      EXPECT_THAT(text, ::testing::Not(HasSubstr("fe80")));
      EXPECT_THAT(text, HasSubstr("TLS Web Server Authentication"));
      // The new certificate passes the next pass's validation at once.
      setup_.ca_setup.now = [] { return system_clock::now(); };
      // Being left alone by a second pass also requires that the new pair's names, addresses,
      // common name and key agree with the settings.
      EXPECT_FALSE(setup_server_cert(setup_));
    }
  }
}

TEST_F(ServerCertTest, SetupSslRenewsTheCaAndForcesANewCertificate) {
  write_current();
  // After 31 days the CA of 730 days has fewer than 700 left, the threshold that
  // CertificateInformation also counts with, and is renewed. The server certificate still has more
  // than 30 days, so it would be kept if the CA's renewal did not force a new one.
  setup_.ca_setup.now = [] { return system_clock::now() + std::chrono::days(31); };
  const std::string before = read_text(ca().server_cert_file);
  EXPECT_TRUE(setup_ssl(setup_));
  EXPECT_NE(read_text(ca().server_cert_file), before);
  // Any exit code is accepted, so a failed verification shows up in the expectation below with
  // openssl's output.
  const std::string verify = kelm::system::execute({"openssl", "verify", "-CAfile", ca().ca_cert_file,
                                                    ca().server_cert_file}, kelm::system::AllowedExitCodes::any()).standard_output;
  EXPECT_THAT(verify, HasSubstr(": OK"));

  // Both skipped: nothing at all; the server certificate skipped: false.
  setup_.server.skip_kelm_ca = true;
  setup_.server.skip_server_cert = true;
  kelm::testing::LogCapture capture;
  EXPECT_FALSE(setup_ssl(setup_));
  // An empty log shows that neither step even began its checks.
  EXPECT_TRUE(capture.at_least(0).empty());
}

TEST_F(ServerCertTest, CustomCaIsNeverReplaced) {
  setup_.server.server_cert_type = "custom-ca";
  // The extra name elsewhere.example.org forces the mismatch. The expected text below asks for
  // cs.example.org alone: with this type, localhost and the name from the reverse lookup are not
  // required.
  write_server_cert(90, {"cs.example.org", "elsewhere.example.org"}, {"127.0.0.1", "::1", "192.0.2.10"},
                    setup_.server.server_key_passphrase);
  const std::string before = read_text(ca().server_cert_file);
  try {
    setup_server_cert(setup_);
    // Reached just when nothing was thrown. It records a failure without throwing, so the catch
    // block does not mistake it for the expected error.
    ADD_FAILURE();
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()),
              "Server hostnames have changed from [cs.example.org, elsewhere.example.org] to [cs.example.org]. The "
              "ssl-server-cert-type is 'custom-ca', please fix the problem manually.");
  }
  EXPECT_EQ(read_text(ca().server_cert_file), before);
  fs::remove(ca().server_cert_file);
  try {
    // Even a forced pass without a certificate must end in the error, as this type leaves the
    // replacement to the administrator.
    setup_server_cert(setup_, true);
    ADD_FAILURE();
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "The ssl-server-cert-type is 'custom-ca', please fix the problem manually.");
  }
}

TEST_F(ServerCertTest, ValidationNamesTheMissingOrLaterIssuer) {
  write_current();
  const auto cert = load_local_server_cert(setup_);
  try {
    // With no CA certificates to search, the chain ends at the first step, and the message names
    // the certificate whose issuer is missing.
    validate_cert(cert.get(), {});
    ADD_FAILURE();
  } catch (const VerificationError& error) {
    EXPECT_THAT(error.what(), HasSubstr("issuer certificate of certificate {'CN': 'cs.example.org'} not found"));
  }
  // An issuer made after the certificate.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // Same name and key as the real issuer, so name and signature fit and just the start date is
  // wrong. Certificate times count whole seconds, hence the wait of 1.1 seconds: made within the
  // same second, both would start at the same time.
  auto later = kelm::ssl::create_ca(kelm::types::Map{{"CN", "kelm CA"}}, 730, copy_of(ca_key()), 2048);
  try {
    validate_cert(cert.get(), {later.certificate.get()});
    ADD_FAILURE();
  } catch (const VerificationError& error) {
    EXPECT_THAT(error.what(), HasSubstr("is not valid before"));
  }
}

TEST_F(ServerCertTest, DepotServerFetchesFiveTimesThenGivesUp) {
  setup_.ca_setup.server_role = "depotserver";
  int calls = 0;
  std::vector<std::chrono::seconds> pauses;
  setup_.server.fetch_tls_certificate = [&](const std::string& id) -> std::string {
    EXPECT_EQ(id, "cs.example.org");
    ++calls;
    throw kelm::exceptions::KelmServiceConnectionError("unreachable");
  };
  // Records the pause without sleeping, which would otherwise add 20 seconds.
  setup_.server.pause = [&](std::chrono::seconds pause) { pauses.push_back(pause); };
  EXPECT_THROW(setup_server_cert(setup_), kelm::exceptions::KelmServiceConnectionError);
  EXPECT_EQ(calls, 5);
  // Five attempts have four pauses between them. None follows the last failure, whose exception
  // reaches the caller.
  EXPECT_EQ(pauses, std::vector<std::chrono::seconds>(4, kDepotFetchPause));

  // Another failure ends at once; a text of key and certificate is stored.
  calls = 0;
  setup_.server.fetch_tls_certificate = [&](const std::string&) -> std::string {
    if (++calls == 1) throw kelm::exceptions::KelmServiceConnectionError("unreachable");
    const auto ca_cert = load_kelm_ca_cert(ca());
    // Issued without alternative names or addresses. The pass must store the fetched pair all the
    // same.
    auto issued = kelm::ssl::create_server_cert(kelm::types::Map{{"CN", "cs.example.org"}}, 90, {}, {}, ca_key(),
                                                ca_cert.get(), copy_of(server_key()));
    // The key goes first and unencrypted, then the certificate, as one text.
    return kelm::ssl::as_pem(issued.key.get()) + kelm::ssl::as_pem(issued.certificate.get());
  };
  EXPECT_TRUE(setup_server_cert(setup_));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(EVP_PKEY_eq(load_local_server_key(setup_).get(), server_key()), 1);
  EXPECT_THROW(parse_tls_certificate("no pem"), std::runtime_error);
}

TEST_F(ServerCertTest, CertificateInformation) {
  write_server_cert(100, {"cs.example.org"}, {"127.0.0.1"}, std::nullopt);
  const kelm::types::Map info = get_cert_info(load_local_server_cert(setup_).get(), 30);
  // A moment after issue slightly less than 100 days remain, and whole days are counted: 99. Less
  // the threshold of 30, renewal is due in 69.
  EXPECT_EQ(info.at("expires_in_days").as_int(), 99);
  EXPECT_EQ(info.at("renewal_in_days").as_int(), 69);
  // Twenty bytes as two hex digits each with a separator between them: 40 + 19 = 59 characters.
  // The 32 bytes of SHA-256 give 64 + 31 = 95.
  EXPECT_EQ(info.at("serial_number").as_string().size(), 59u);
  EXPECT_EQ(info.at("fingerprint_sha1").as_string().size(), 59u);
  EXPECT_EQ(info.at("fingerprint_sha256").as_string().size(), 95u);
  // Host names come before addresses.
  EXPECT_EQ(info.at("alt_names"), kelm::types::Value(kelm::types::List{"cs.example.org", "127.0.0.1"}));
  EXPECT_TRUE(get_cert_info(load_kelm_ca_cert(ca()).get()).at("renewal_in_days").is_null());

  // The CA file's records: the own CA with its threshold, another certificate without.
  auto other = kelm::ssl::create_ca(kelm::types::Map{{"CN", "other CA"}}, 30, copy_of(ca_key()), 2048);
  // Read before the next statement, because opening the file for writing empties it.
  const std::string own = read_text(ca().ca_cert_file);
  // The own CA goes second, so a lookup that simply took the first certificate would fail. Both
  // share one key, which leaves the name to tell them apart.
  std::ofstream(ca().ca_cert_file) << kelm::ssl::as_pem(other.certificate.get()) << own;
  const auto records = get_ca_certs_info(*setup_.ca);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(records[0].at("renewal_in_days").is_null());
  // 729 whole days are left of the 730, less the CA threshold of 700.
  EXPECT_EQ(records[1].at("renewal_in_days").as_int(), 729 - 700);
  EXPECT_EQ(get_kelm_ca_cert_info(*setup_.ca), records[1]);
}

TEST_F(ServerCertTest, CaIsInstalledIntoTheTrustStoreBelowTheRoot) {
  utils::testing::StubSystem system;
  system.system_file("/etc/os-release", "ID=debian\n");
  // The certificate directory is created below the stub's root, so the test does not touch the
  // machine's own trust store.
  std::filesystem::create_directories(system.root() + "/usr/local/share/ca-certificates");
  setup_.ca_setup.use_trust_store = true;
  // False because the fresh CA is kept: installing it into the store does not count as a change of
  // the CA.
  EXPECT_FALSE(setup_kelm_ca(*setup_.ca, setup_.ca_setup));
  // The file is named after the CA's common name, with the space turned into an underscore.
  const fs::path installed = fs::path(system.root()) / "usr/local/share/ca-certificates/kelm_CA.crt";
  EXPECT_EQ(read_text(installed), setup_.ca->kelm_ca_cert_as_pem());
  // Stops the test here if the number differs, since the next line reads the first call.
  ASSERT_EQ(system.calls().size(), 1u);
  // The pattern ends with the root directory and leaves the rest of the path open. It requires the
  // configuration file passed to the command to lie below that root as well.
  EXPECT_THAT(system.calls()[0], HasSubstr("update-ca-certificates [--certsconf] [" + system.root()));

  // The same certificate in the store: nothing to do.
  system.clear_calls();
  kelm::testing::LogCapture capture;
  EXPECT_FALSE(setup_kelm_ca(*setup_.ca, setup_.ca_setup));
  EXPECT_TRUE(system.calls().empty());
  EXPECT_TRUE(logged(capture, "KELM CA cert in system store is up to date"));
}

}  // namespace
}  // namespace vozarerid::ssl
