#include "common/ssl/certificates.hpp"

#include <gtest/gtest.h>

#include "common/logging/levels.hpp"
#include "common/testing/certificates.hpp"
#include "common/testing/log_capture.hpp"
#include "common/testing/temp_dir.hpp"

namespace kelm::ssl {
namespace {

TEST(CertsFromPemTest, EveryBlockInOrderAndBrokenOnesSkipped) {
  const testing::TestCa first = testing::make_test_ca("first CA", std::chrono::hours(-1), std::chrono::hours(1), "Org");
  const testing::TestCa second = testing::make_test_ca("second CA");
  // Marker lines with other dash counts, text around the blocks and a block that does not parse.
  std::string text = "leading text\n" + first.pem() + "---BEGIN CERTIFICATE---\nbm90IGEgY2VydA==\n-END CERTIFICATE-\n";
  std::string second_pem = second.pem();
  second_pem.replace(0, 5, "--");
  text += second_pem + "trailing";
  testing::LogCapture capture;
  const auto certs = certs_from_pem(text);
  ASSERT_EQ(certs.size(), 2u);
  EXPECT_EQ(common_name(certs[0].get()), "first CA");
  EXPECT_EQ(common_name(certs[1].get()), "second CA");
  EXPECT_EQ(capture.at_least(logging::ERROR).size(), 1u);
  EXPECT_EQ(subject_of(certs[0].get()), (types::Map{{"O", "Org"}, {"CN", "first CA"}}));
  EXPECT_TRUE(certs_from_pem("").empty());
}

std::string der_of(X509* certificate) {
  unsigned char* data = nullptr;
  const int size = i2d_X509(certificate, &data);
  std::string der(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
  OPENSSL_free(data);
  return der;
}

TEST(CertificateFromDerTest, ExactlyOneCertificate) {
  const testing::TestCa ca = testing::make_test_ca("Windows UEFI CA 2023", std::chrono::hours(-1),
                                                   std::chrono::hours(1), "Example, Inc.");
  const std::string der = der_of(ca.cert.get());
  const Certificate read = certificate_from_der(der);
  EXPECT_EQ(as_pem(read.get()), ca.pem());
  EXPECT_EQ(subject_rfc4514(read.get()), "CN=Windows UEFI CA 2023,O=Example\\, Inc.");
  EXPECT_THROW(certificate_from_der(der + "x"), std::runtime_error);
  EXPECT_THROW(certificate_from_der(der.substr(0, der.size() - 1)), std::runtime_error);
  EXPECT_THROW(certificate_from_der(""), std::runtime_error);
}

TEST(LoadKeyTest, RsaKeysOnly) {
  testing::TempDir dir;
  const testing::TestCa ec = testing::make_test_ca("ec CA");
  testing::write_file(dir / "ec.pem", as_pem(ec.key.get()));
  EXPECT_THROW(load_key(dir / "ec.pem"), std::runtime_error);
  EXPECT_THROW(load_key(dir / "missing.pem"), std::runtime_error);
  PrivateKey rsa(EVP_RSA_gen(1024));
  testing::write_file(dir / "rsa.pem", as_pem(rsa.get()));
  EXPECT_NE(load_key(dir / "rsa.pem"), nullptr);
}

}  // namespace
}  // namespace kelm::ssl
