/*
 * Checks the enumeration lookups, the messages of failed ones, and the texts given back for
 * members. The failure cases capture the error text through error_of and compare it whole, so any
 * change of wording shows up here.
 */
#include "common/types/enums.hpp"

#include <gtest/gtest.h>

#include "common/types/force_test_util.hpp"

namespace kelm::types {
namespace {

using testing::error_of;

TEST(EnumsTest, LookupsByValueThenByRule) {
  EXPECT_EQ(to_operating_system(Value("windows")), OperatingSystem::WINDOWS);
  EXPECT_EQ(to_operating_system(Value("Kelm-Local-Image")), OperatingSystem::KELM_LOCAL_IMAGE);
  // Misses the table both as given and as "amd64", so it passes only through the second names.
  EXPECT_EQ(to_architecture(Value("AMD64")), Architecture::X64);
  EXPECT_EQ(to_architecture(Value("x86_64")), Architecture::X64);
  EXPECT_EQ(to_architecture(Value("ARM64")), Architecture::ARM64);
  EXPECT_EQ(to_firmware_type(Value("uefi")), FirmwareType::UEFI);
  EXPECT_EQ(to_firmware_type(Value("BIOS")), FirmwareType::BIOS);
}

TEST(EnumsTest, FailedLookupsQuoteTheCaseChangedText) {
  EXPECT_EQ(error_of([] { to_operating_system(Value("Solaris")); }), "'solaris' is not a valid OperatingSystem");
  // A null value is not rejected on its own: it becomes the text None, is lower-cased and then
  // fails like any unknown name.
  EXPECT_EQ(error_of([] { to_operating_system(Value()); }), "'none' is not a valid OperatingSystem");
  EXPECT_EQ(error_of([] { to_architecture(Value("Sparc")); }), "'sparc' is not a valid Architecture");
  EXPECT_EQ(error_of([] { to_firmware_type(Value("efi")); }), "'EFI' is not a valid FirmwareType");
}

TEST(EnumsTest, ValuesAndDriverArchitectureNames) {
  EXPECT_EQ(value(OperatingSystem::MACOS), "macos");
  EXPECT_EQ(value(FirmwareType::UEFI), "UEFI");
  const struct {
    Architecture architecture;
    const char* value;
    const char* inf;
  } cases[] = {
      {Architecture::X86, "x86", "x86"},   {Architecture::X64, "x64", "amd64"},
      {Architecture::IA64, "ia64", "ia64"}, {Architecture::ARM, "arm", "arm"},
      {Architecture::ARM64, "arm64", "arm64"}, {Architecture::ALL, "all", "all"},
  };
  // Covers all six members, so that X64 is proved to be the only one whose two names differ.
  for (const auto& c : cases) {
    EXPECT_EQ(value(c.architecture), c.value);
    EXPECT_EQ(inf_value(c.architecture), c.inf);
  }
}

}  // namespace
}  // namespace kelm::types
