/*
 * Tests how hardwarePredefinedInventory fills the predefined values of a hardware audit from
 * firmware variables that the tests plant as stub files. config() names the wanted values, the
 * fixture supplies a stubbed system and the Linux layer, and the tests compare the resulting
 * device lists whole, so an extra or missing key fails too. The cases run from a machine without
 * firmware variables, through Secure Boot with one and then two certificates, to a read that fails
 * and a layer without firmware facts.
 */
#include "legacy/system/hardware_inventory.hpp"

#include <gtest/gtest.h>

#include "common/logging/levels.hpp"
#include "common/testing/log_capture.hpp"
#include "common/testing/stub_system.hpp"
#include "legacy/system/efi_test_util.hpp"
#include "legacy/system/posix/posix.hpp"
#include "legacy/system/select/select.hpp"

namespace kelm::legacy::system {
namespace {

using types::List;
using types::Map;
using types::Value;

// The files are named by variable, a dash and the vendor GUID, so the two GUIDs below are the
// suffixes for SecureBoot and for the signature database db.
const std::string kVars = "/sys/firmware/efi/efivars/";
const std::string kGlobal = "8be4df61-93ca-11d2-aa0d-00e098032b8c";
const std::string kImageSecurity = "d719b2cb-3d3a-4596-a3bc-dad00e67656f";

// A hardware-audit configuration of the BIOS class with the three firmware values, a plain
// value and a predefined value of another class.
List config() {
  auto value = [](const std::string& name, bool predefined) {
    Map description{{"Kelm", name}, {"Type", "varchar(50)"}};
    // The key is set only when true, so the plain value has no "predefined" entry at all; vendor
    // is expected in a result only where the given inventory brought it.
    if (predefined) description["predefined"] = true;
    return Value(description);
  };
  return List{
      Map{{"Class", Map{{"Type", "STRUCTURE"}, {"Kelm", "BIOS"}}},
          {"Values", List{value("UEFIBootActive", true), value("SecureBootActive", true),
                          value("SecureBootWindowsCA2023", true), value("vendor", false)}}},
      Map{{"Class", Map{{"Type", "DEVICE"}, {"Kelm", "COMPUTER_SYSTEM"}}}, {"Values", List{value("name", true)}}},
      Map{{"Class", Map{{"Kelm", ""}}}, {"Values", List{value("ignored", true)}}},
  };
}

class PredefinedInventoryTest : public ::testing::Test {
 protected:
  // Declared before layer_ because members are built in this order, so the stubs are in place when
  // the layer is selected.
  kelm::testing::StubSystem stubs_{std::vector<std::string>{}};
  System layer_ = select_system("linux");
};

TEST_F(PredefinedInventoryTest, WithoutFirmwareAndWithoutBiosEntry) {
  kelm::testing::LogCapture log;
  // No "/sys/firmware/efi" at all: a BIOS boot without signature database.
  Map given{{"COMPUTER_SYSTEM", List{Map{{"name", "a"}}, Map{{"name", "b"}}}}};
  // The given map has no BIOS key, yet one BIOS device is expected, while both given
  // COMPUTER_SYSTEM devices stay separate and lose their names to null.
  const Map inventory = hardwarePredefinedInventory(layer_, config(), given);
  EXPECT_EQ(inventory.at("BIOS"),
            Value(List{Map{{"UEFIBootActive", false}, {"SecureBootActive", false}, {"SecureBootWindowsCA2023", false}}}));
  // A predefined value of another class is null in every device, with a warning.
  EXPECT_EQ(inventory.at("COMPUTER_SYSTEM"), Value(List{Map{{"name", nullptr}}, Map{{"name", nullptr}}}));
  EXPECT_TRUE(log.contains(logging::WARNING, "Predefined value for 'COMPUTER_SYSTEM.name' not found."));
  EXPECT_FALSE(inventory.contains(""));

  EXPECT_TRUE(hardwarePredefinedInventory(layer_, {}, given).empty());
  EXPECT_TRUE(log.contains(logging::ERROR, "hardwareInventory: no config given"));
}

TEST_F(PredefinedInventoryTest, SecureBootAndTheWindowsCertificate) {
  if (!testing::have_efitools()) GTEST_SKIP() << "cert-to-efi-sig-list (efitools) is not installed";
  kelm::testing::TempDir dir;
  const auto other = testing::make_efi_certificate(dir, "other", "/C=US/O=Example/CN=Windows UEFI CA 2011");
  const auto windows =
      testing::make_efi_certificate(dir, "windows", "/C=US/O=Microsoft Corporation/CN=Windows UEFI CA 2023");
  // The length is passed because the literal holds zero bytes, which would otherwise end the
  // string early; four bytes precede the data byte 1.
  stubs_.system_file(kVars + "SecureBoot-" + kGlobal, std::string("\x06\0\0\0\x01", 5));
  stubs_.system_file(kVars + "db-" + kImageSecurity, std::string("\x27\0\0\0", 4) + other.signature_list);
  const Map only_other = hardwarePredefinedInventory(layer_, config());
  EXPECT_EQ(only_other.at("BIOS"),
            Value(List{Map{{"UEFIBootActive", true}, {"SecureBootActive", true}, {"SecureBootWindowsCA2023", false}}}));

  // The same file with both lists in it: the wanted certificate is found only if the search goes
  // on past the first list.
  stubs_.system_file(kVars + "db-" + kImageSecurity,
                     std::string("\x27\0\0\0", 4) + other.signature_list + windows.signature_list);
  const Map both = hardwarePredefinedInventory(layer_, config(), Map{{"BIOS", List{Map{{"vendor", "X"}}}}});
  EXPECT_EQ(both.at("BIOS"), Value(List{Map{{"vendor", "X"},
                                            {"UEFIBootActive", true},
                                            {"SecureBootActive", true},
                                            {"SecureBootWindowsCA2023", true}}}));
}

TEST_F(PredefinedInventoryTest, AFailingValueIsNull) {
  kelm::testing::LogCapture log;
  // A SecureBoot variable without its data byte fails the read of that value only.
  stubs_.system_file(kVars + "SecureBoot-" + kGlobal, std::string("\x06\0\0\0", 4));
  const Map inventory = hardwarePredefinedInventory(layer_, config());
  EXPECT_EQ(inventory.at("BIOS"),
            Value(List{Map{{"UEFIBootActive", true}, {"SecureBootActive", nullptr}, {"SecureBootWindowsCA2023", false}}}));
  // Counted before the second layer runs, so the one record belongs to the SecureBoot read; the
  // missing db file gives false and logs no error.
  EXPECT_EQ(log.at_least(logging::ERROR).size(), 1u);
  // A layer without firmware facts gives nulls as well.
  Operations posix_table = posix_operations();
  const System posix_layer("posix", posix_table, posix_hooks());
  const Map bare = hardwarePredefinedInventory(posix_layer, config());
  EXPECT_EQ(bare.at("BIOS"), Value(List{Map{
                                 {"UEFIBootActive", nullptr}, {"SecureBootActive", nullptr}, {"SecureBootWindowsCA2023", nullptr}}}));
}

}  // namespace
}  // namespace kelm::legacy::system
