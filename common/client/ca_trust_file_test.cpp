// The CA trust file of a service client, without a service: location, writing, the maker's CA
// and the state the login decides on.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>

#include "common/client/service_client.hpp"
#include "common/logging/levels.hpp"
#include "common/testing/certificates.hpp"
#include "common/testing/error_of.hpp"
#include "common/testing/log_capture.hpp"
#include "common/testing/temp_dir.hpp"

namespace kelm::client {
namespace {

using namespace std::chrono_literals;

// Points HOME at a temporary directory for each test, so that trust files are written there and
// not in the real home, and puts the maker's certificate where make_client tells its clients to
// find it.
class CaTrustFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string because the setenv below may invalidate what getenv returned; the null
    // check comes first, as a string cannot be built from a null pointer.
    previous_home_ = std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
    ::setenv("HOME", home_.path().c_str(), 1);
    testing::write_file(home_ / "maker.pem", maker_.pem());
  }
  void TearDown() override {
    if (previous_home_) ::setenv("HOME", previous_home_->c_str(), 1);
  }

  // A client on its own port, so that the cached trust-file paths of other tests do not apply.
  std::unique_ptr<ServiceClient> make_client(std::vector<std::string> verify, int port) {
    ServiceClientOptions options;
    options.address = {"https://192.0.2.10:" + std::to_string(port)};
    options.verify = std::move(verify);
    options.maker_ca_cert_file = home_ / "maker.pem";
    return std::make_unique<ServiceClient>(options);
  }

  static std::vector<ssl::Certificate> certs(std::initializer_list<const testing::TestCa*> cas) {
    std::vector<ssl::Certificate> list;
    for (const auto* ca : cas) list.push_back(ssl::share(ca->cert.get()));
    return list;
  }
  // Common names in list order, so that a comparison checks the order of the certificates as well
  // as their presence.
  static std::vector<std::string> names(const std::vector<ssl::Certificate>& list) {
    std::vector<std::string> out;
    for (const auto& cert : list) out.push_back(ssl::common_name(cert.get()));
    return out;
  }

  testing::TempDir home_;
  std::optional<std::string> previous_home_;
  // MakerCaAddedAndRemoved creates a second CA with this same common name to stand for an outdated
  // maker's certificate.
  testing::TestCa maker_ = testing::make_test_ca("JOV KELM CA");
};

// The directory is named after host and port. In "localhost:4447" the colon becomes an underscore;
// an IPv6 address is written out in full with dots between its groups, and without a port in the
// address 4447 is appended. A client that verifies with "strict_check" alone has no trust file.
TEST_F(CaTrustFileTest, PathBelowHomePerService) {
  EXPECT_EQ(get_ca_cert_file_path("localhost:4447"), home_ / ".config/kelm/services/localhost_4447/ca-certs.pem");
  EXPECT_EQ(get_ca_cert_file_path("2001:db8::5"),
            home_ / ".config/kelm/services/2001.0db8.0000.0000.0000.0000.0000.0005_4447/ca-certs.pem");
  const auto client = make_client({"kelm_ca"}, 5001);
  EXPECT_EQ(client->ca_cert_file(), (home_ / ".config/kelm/services/192.0.2.10_5001/ca-certs.pem").string());
  EXPECT_EQ(make_client({"strict_check"}, 5001)->ca_cert_file(), std::nullopt);
}

// Three certificates go in and two come out: same_subject repeats the subject of first and is
// dropped, while other keeps its place after it. Comparing the PEM text of the first entry shows
// which of the two equal subjects was kept, which the names alone could not.
TEST_F(CaTrustFileTest, WritesFirstCertificateOfEachSubject) {
  const auto client = make_client({"kelm_ca"}, 5002);
  const testing::TestCa first = testing::make_test_ca("service CA");
  const testing::TestCa same_subject = testing::make_test_ca("service CA");
  const testing::TestCa other = testing::make_test_ca("other CA", -1h, 24h, "Example");
  client->write_ca_cert_file(certs({&first, &same_subject, &other}));
  const auto read = client->read_ca_cert_file();
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(ssl::as_pem(read[0].get()), first.pem());
  EXPECT_EQ(names(read), (std::vector<std::string>{"service CA", "other CA"}));
  // The file is the bare PEM blocks one after another, with nothing before, between or after them.
  EXPECT_EQ(testing::read_file(*client->ca_cert_file()), first.pem() + other.pem());
}

TEST_F(CaTrustFileTest, NoFileDefinedAndTheServersOwnFile) {
  const auto none = make_client({"strict_check"}, 5003);
  // Reading, writing and changing the maker's CA must all fail with the same message when the
  // client has no trust file.
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { none->read_ca_cert_file(); }, [&] { none->write_ca_cert_file({}); },
           [&] { none->handle_jov_kelm_ca_in_cert_file("add"); }}) {
    EXPECT_EQ(testing::error_of<exceptions::KelmServiceError>(call), "Kelm service error: No CA cert file defined");
  }
  ServiceClientOptions options;
  options.address = {"192.0.2.10"};
  // A client whose trust file is the server's own CA file: the write must leave the file alone,
  // log that and not throw.
  options.ca_cert_file = std::string(kKelmCaCertFile);
  options.maker_ca_cert_file = home_ / "maker.pem";
  ServiceClient own(options);
  // Has to exist before the write, since it can only hold messages logged during its lifetime.
  testing::LogCapture capture;
  own.write_ca_cert_file(certs({&maker_}));
  EXPECT_TRUE(capture.contains(logging::INFO, "Not writing to kelmconfd CA file"));
}

// Walks one client through the states by rewriting its file. Certificates of the maker are passed
// over and the first other one decides: none gives unavailable, a valid one available, an expired
// one expired.
TEST_F(CaTrustFileTest, StateDecidedByTheFirstCertificateThatIsNotTheMakers) {
  const auto client = make_client({"kelm_ca"}, 5004);
  // Nothing has been written for this port yet, so this is the case of a missing file.
  EXPECT_EQ(client->get_kelm_ca_certs_state(), KelmCaState::unavailable);
  // Valid from 48 hours ago until one second ago, so it has already run out when the test starts.
  const testing::TestCa expired = testing::make_test_ca("expired CA", -48h, -1s);
  const testing::TestCa valid = testing::make_test_ca("valid CA", -1h, 24h, "Example");
  client->write_ca_cert_file(certs({&maker_}));
  EXPECT_EQ(client->get_kelm_ca_certs_state(), KelmCaState::unavailable);
  client->write_ca_cert_file(certs({&maker_, &valid}));
  EXPECT_EQ(client->get_kelm_ca_certs_state(), KelmCaState::available);
  // The valid certificate comes after the expired one and does not change the answer; the order in
  // the file matters.
  client->write_ca_cert_file(certs({&maker_, &expired, &valid}));
  EXPECT_EQ(client->get_kelm_ca_certs_state(), KelmCaState::expired);
  // An unreadable file counts as empty.
  testing::write_file(*client->ca_cert_file(), "no certificates");
  EXPECT_EQ(client->get_kelm_ca_certs_state(), KelmCaState::unavailable);
}

// "add" replaces an older maker's certificate and does not put a second one beside it: the old one
// at the front goes, the current one is appended, and the total stays at 2.
TEST_F(CaTrustFileTest, MakerCaAddedAndRemoved) {
  const auto client = make_client({"jov_kelm_ca"}, 5005);
  const testing::TestCa service = testing::make_test_ca("service CA");
  const testing::TestCa old_maker = testing::make_test_ca("JOV KELM CA");
  client->write_ca_cert_file(certs({&old_maker, &service}));
  testing::LogCapture capture;
  client->handle_jov_kelm_ca_in_cert_file("add");
  EXPECT_TRUE(capture.contains(logging::INFO, "Updating JOV KELM CA in cert file '" + *client->ca_cert_file() +
                                                  "' (2 certificates total)"));
  auto read = client->read_ca_cert_file();
  EXPECT_EQ(names(read), (std::vector<std::string>{"service CA", "JOV KELM CA"}));
  // The old and the new certificate have the same name, so only the PEM text tells that the one
  // from maker.pem is now in the file.
  EXPECT_EQ(ssl::as_pem(read[1].get()), maker_.pem());

  client->handle_jov_kelm_ca_in_cert_file("remove");
  EXPECT_EQ(names(client->read_ca_cert_file()), std::vector<std::string>{"service CA"});
  // Taken after the first removal, to show that the second, which finds nothing to remove, does
  // not rewrite the file.
  const auto written = std::filesystem::last_write_time(*client->ca_cert_file());
  client->handle_jov_kelm_ca_in_cert_file("remove");
  EXPECT_TRUE(capture.contains(logging::INFO, "JOV KELM CA not found in cert file '" + *client->ca_cert_file() +
                                                  "', nothing to remove (1 certificates total)"));
  EXPECT_EQ(std::filesystem::last_write_time(*client->ca_cert_file()), written);
}

// Loads the certificate from the source tree and checks the common name that the other tests use
// for the maker's CA. It is skipped where the environment does not give the tree's location.
TEST_F(CaTrustFileTest, ShippedMakerCaLoads) {
  const char* source = std::getenv("VOZARERID_SOURCE_DIR");
  if (source == nullptr) GTEST_SKIP() << "VOZARERID_SOURCE_DIR is not set";
  const auto cert = ssl::load_certificate(std::string(source) + "/data/ssl/jov-kelm-ca-cert.pem");
  EXPECT_EQ(ssl::common_name(cert.get()), "JOV KELM CA");
}

}  // namespace
}  // namespace kelm::client
