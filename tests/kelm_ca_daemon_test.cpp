// The own CA as a running daemon serves it: made by the set-up before the start, in a CA file that
// keeps the test's TLS CA in front, downloaded from "/ssl/..." and fetched with getKelmCACert and
// getCACerts; a renewed CA is served without a restart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "common/ssl/issuing.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/types/json.hpp"
#include "server/ssl/certificates.hpp"
#include "tests/daemon_fixture.hpp"

namespace {

using ::testing::HasSubstr;
using vozarerid::e2e::DaemonLoginTest;

class KelmCaDaemonTest : public DaemonLoginTest {
 protected:
  vozarerid::ssl::CaSettings ca_settings() const {
    vozarerid::ssl::CaSettings settings;
    settings.ca_cert_file = (dir_.path() / "ssl" / "ca-cert.pem").string();
    settings.ca_key_file = (dir_.path() / "ssl" / "kelm-ca-key.pem").string();
    settings.ca_key_passphrase = "e2e passphrase";
    settings.ca_subject_cn = "kelm e2e CA";
    // A small key, quick to make: the daemon serves the certificate whatever its key's size.
    settings.ca_key_bits = 1024;
    return settings;
  }

  std::vector<std::string> ca_args() const {
    // The database of the fixture, which holds the administrator.
    return {"--ssl-ca-key", ca_settings().ca_key_file, "--ssl-ca-key-passphrase", "e2e passphrase",
            "--ssl-ca-subject-cn", "kelm e2e CA", "--mysql-internal-url", mysql_url()};
  }

  // The body of an answer of `request`, which prints the head only: fetched again with -o -.
  std::string body(const std::string& path, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"curl", "-sS", "--cacert", (dir_.path() / "ssl" / "ca-cert.pem").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(fmt::format("https://localhost:{}{}", port_, path));
    return kelm::system::execute(args, kelm::system::AllowedExitCodes::any(), kelm::system::Seconds(30)).standard_output;
  }

  std::string rpc_result(const std::string& method) {
    const std::string answer =
        body("/rpc", {"-u", "adminuser:admin-secret", "-H", "Content-Type: application/json", "-d",
                      fmt::format(R"({{"id":1,"method":"{}","params":[]}})", method)});
    const kelm::types::Value parsed = kelm::types::json_decode(answer);
    const kelm::types::Value* result = parsed.as_map().find("result");
    EXPECT_TRUE(result != nullptr && result->is_string()) << answer;
    return result != nullptr && result->is_string() ? result->as_string() : std::string();
  }
};

TEST_F(KelmCaDaemonTest, ServesTheCaOfTheSetUpAndARenewedOneWithoutRestart) {
  const std::string tls_ca = kelm::testing::read_file(dir_.path() / "ssl" / "ca-cert.pem");
  vozarerid::ssl::CaCertCache setup_cache(ca_settings());
  ASSERT_TRUE(vozarerid::ssl::setup_kelm_ca(setup_cache, vozarerid::ssl::CaSetup{}));
  const std::string own = setup_cache.kelm_ca_cert_as_pem();
  ASSERT_EQ(setup_cache.ca_certs_as_pem(), tls_ca + own);

  set_workers(2);
  start_daemon(ca_args());
  ASSERT_TRUE(wait_for_workers());
  EXPECT_EQ(body("/ssl/kelm-ca-cert.pem"), own);
  EXPECT_EQ(body("/ssl/ca-certs.pem"), tls_ca + own);
  EXPECT_EQ(rpc_result("getKelmCACert"), own);
  EXPECT_EQ(rpc_result("getCACerts"), tls_ca + own);

  // A new certificate for the same key, as a renewal writes it: served at once.
  const auto key = vozarerid::ssl::load_kelm_ca_key(ca_settings());
  EVP_PKEY_up_ref(key.get());
  auto renewed = kelm::ssl::create_ca(kelm::types::Map{{"CN", "kelm e2e CA"}}, 700, kelm::ssl::PrivateKey(key.get()));
  setup_cache.store_kelm_ca_cert(renewed.certificate.get());
  const std::string renewed_pem = kelm::ssl::as_pem(renewed.certificate.get());
  ASSERT_NE(renewed_pem, own);
  // Every worker answers the new certificate: ask a few times.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(body("/ssl/kelm-ca-cert.pem"), renewed_pem);
    EXPECT_EQ(rpc_result("getKelmCACert"), renewed_pem);
  }
  EXPECT_EQ(body("/ssl/ca-certs.pem"), tls_ca + renewed_pem);
}

}  // namespace
