/*
 * Checks the firmware queries through the Linux layer, with variable files written below the
 * stubbed root. The contents imitate efivars: four attribute bytes, then the value. The first test
 * takes one machine through successive states, so its steps depend on their order; the second
 * needs efitools to make signature lists and is skipped without them.
 */
#include "legacy/system/linux/uefi.hpp"

#include <gtest/gtest.h>

#include "common/system/errors.hpp"
#include "common/testing/stub_system.hpp"
#include "legacy/system/efi_test_util.hpp"
#include "legacy/system/select/select.hpp"

namespace kelm::legacy::system {
namespace {

const std::string kVars = "/sys/firmware/efi/efivars/";
// Begins with the dash on which the layer's search prefixes end.
const std::string kGlobal = "-8be4df61-93ca-11d2-aa0d-00e098032b8c";

class UefiTest : public ::testing::Test {
 protected:
  kelm::testing::StubSystem stubs_{std::vector<std::string>{}};
  System layer_ = select_system("linux");
};

TEST_F(UefiTest, ModeAndSecureBootFromEfiVariables) {
  EXPECT_FALSE(layer_.inUEFIMode());
  EXPECT_FALSE(layer_.getUEFISecureBootEnabled());
  EXPECT_TRUE(layer_.getUEFISecureBootCertificates().empty());
  // The length is given because the bytes contain NULs, at the first of which a plain literal
  // would end. Writing this file also creates the firmware directory, which is why the mode check
  // turns true next.
  stubs_.system_file(kVars + "SecureBootOther" + kGlobal, std::string("\x06\0\0\0\x01", 5));
  EXPECT_TRUE(layer_.inUEFIMode());
  // "SecureBootOther-..." is no SecureBoot variable.
  EXPECT_FALSE(layer_.getUEFISecureBootEnabled());
  stubs_.system_file(kVars + "SecureBoot" + kGlobal, std::string("\x06\0\0\0\x00", 5));
  EXPECT_FALSE(layer_.getUEFISecureBootEnabled());
  stubs_.system_file(kVars + "SecureBoot" + kGlobal, std::string("\x06\0\0\0\x01", 5));
  EXPECT_TRUE(layer_.getUEFISecureBootEnabled());
  // Attributes without a value are an error, not a disabled Secure Boot.
  stubs_.system_file(kVars + "SecureBoot" + kGlobal, std::string("\x06\0\0\0", 4));
  EXPECT_THROW(layer_.getUEFISecureBootEnabled(), kelm::system::SystemError);
}

TEST_F(UefiTest, CertificatesOfTheSignatureDatabase) {
  if (!testing::have_efitools()) GTEST_SKIP() << "cert-to-efi-sig-list (efitools) is not installed";
  kelm::testing::TempDir dir;
  const auto first = testing::make_efi_certificate(dir, "first", "/CN=First db");
  const auto second = testing::make_efi_certificate(dir, "second", "/CN=Second db");
  // "dbx" holds revoked entries and is not the database.
  stubs_.system_file(kVars + "dbx-d719b2cb-3d3a-4596-a3bc-dad00e67656f", std::string("\x27\0\0\0", 4) + second.signature_list);
  // Two signature lists stand back to back in one variable; both must be read, in their stored
  // order.
  stubs_.system_file(kVars + "db-d719b2cb-3d3a-4596-a3bc-dad00e67656f",
                     std::string("\x27\0\0\0", 4) + first.signature_list + second.signature_list);
  const auto certificates = layer_.getUEFISecureBootCertificates();
  // An ASSERT, because the lines below index the vector and must not run when it is shorter.
  ASSERT_EQ(certificates.size(), 2u);
  EXPECT_EQ(ssl::as_pem(certificates[0].get()), first.pem);
  EXPECT_EQ(ssl::as_pem(certificates[1].get()), second.pem);
}

}  // namespace
}  // namespace kelm::legacy::system
