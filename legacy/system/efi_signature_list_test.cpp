#include "legacy/system/efi_signature_list.hpp"

#include <gtest/gtest.h>

#include "common/logging/levels.hpp"
#include "common/testing/log_capture.hpp"
#include "legacy/system/efi_test_util.hpp"

namespace kelm::legacy::system {
namespace {

using testing::kSha256Type;
using testing::kX509Type;
using testing::make_signature_list;

std::vector<std::string> pems_of(const std::vector<ssl::Certificate>& certificates) {
  std::vector<std::string> pems;
  for (const auto& certificate : certificates) pems.push_back(ssl::as_pem(certificate.get()));
  return pems;
}

// The DER bytes inside a list made by cert-to-efi-sig-list: after the header and the owner GUID.
std::string der_of(const std::string& signature_list) { return signature_list.substr(28 + 16); }

class SignatureListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::have_efitools()) GTEST_SKIP() << "cert-to-efi-sig-list (efitools) is not installed";
    first_ = testing::make_efi_certificate(dir_, "first", "/CN=First db/O=Example");
    second_ = testing::make_efi_certificate(dir_, "second", "/CN=Second db/O=Example");
  }

  kelm::testing::TempDir dir_;
  testing::EfiCertificate first_;
  testing::EfiCertificate second_;
};

TEST_F(SignatureListTest, ListsOfTheListMakerAreReadBackToTheSameCertificates) {
  // A hash list between the certificate lists is skipped.
  const std::string hashes = make_signature_list(kSha256Type, 0, 48, std::string(48, '\x11'));
  const auto read = get_secure_boot_certificates_from_efivar_payload(first_.signature_list + hashes + second_.signature_list);
  EXPECT_EQ(pems_of(read), (std::vector<std::string>{first_.pem, second_.pem}));
}

TEST_F(SignatureListTest, OneListOfSeveralEntriesWithAHeader) {
  const std::string owner(16, '\x42');
  const std::string der = der_of(first_.signature_list);
  const auto size = static_cast<std::uint32_t>(16 + der.size());
  // Two entries and a trailing stretch too short for a third one.
  const std::string list = make_signature_list(kX509Type, 5, size, owner + der + owner + der + std::string(7, '\0'));
  EXPECT_EQ(pems_of(get_secure_boot_certificates_from_efivar_payload(list)),
            (std::vector<std::string>{first_.pem, first_.pem}));
}

TEST_F(SignatureListTest, MalformedListsEndOrSkipTheReading) {
  kelm::testing::LogCapture log;
  // A list whose size runs past the end stops the reading; what came before it is kept.
  std::string past_end = second_.signature_list;
  past_end[17] = static_cast<char>(past_end[17] + 1);
  EXPECT_EQ(pems_of(get_secure_boot_certificates_from_efivar_payload(first_.signature_list + past_end)),
            (std::vector<std::string>{first_.pem}));
  EXPECT_EQ(log.at_least(logging::WARNING).size(), 1u);

  // A signature size of 0 skips its list only.
  std::string zero = second_.signature_list;
  zero.replace(24, 4, std::string(4, '\0'));
  EXPECT_EQ(pems_of(get_secure_boot_certificates_from_efivar_payload(zero + first_.signature_list)),
            (std::vector<std::string>{first_.pem}));

  // An entry that is no certificate is skipped; a list size below its header ends the reading.
  const std::string broken = make_signature_list(kX509Type, 0, 20, std::string(20, '\x30'));
  std::string too_small = first_.signature_list;
  too_small.replace(16, 4, std::string("\x1b\0\0\0", 4));
  EXPECT_EQ(pems_of(get_secure_boot_certificates_from_efivar_payload(broken + second_.signature_list + too_small +
                                                                    first_.signature_list)),
            (std::vector<std::string>{second_.pem}));
  // A header larger than its list, a tail shorter than a list header, a list without entries.
  const std::string no_entries = make_signature_list(kX509Type, 0, 10, "");
  std::string bad_header = first_.signature_list;
  bad_header.replace(20, 4, std::string("\xff\xff\0\0", 4));
  EXPECT_TRUE(get_secure_boot_certificates_from_efivar_payload(bad_header + std::string(27, '\0')).empty());
  EXPECT_TRUE(get_secure_boot_certificates_from_efivar_payload(no_entries).empty());
  EXPECT_TRUE(get_secure_boot_certificates_from_efivar_payload("").empty());
}

}  // namespace
}  // namespace kelm::legacy::system
