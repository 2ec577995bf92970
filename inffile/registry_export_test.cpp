/*
 * Checks that INF driver data comes out as exact registry text, from single value notations up to
 * whole exports. The first tests hand directives built by `add_reg` straight to `add_reg_lines`
 * and compare keys, lines and error texts. The later ones load an INF file, select devices by
 * target system and compare the export with a golden file or with a telling part of it. A fixed
 * clock replaces the present time for the driver database, since its import date would otherwise
 * differ on each run.
 */
#include "inffile/registry_export.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/exceptions/errors.hpp"
#include "common/testing/error_of.hpp"
#include "common/testing/temp_dir.hpp"
#include "inffile/fixtures_testing.hpp"

namespace kelm::inffile {
namespace {


// Leaves `name` and `flags` optional because absent and empty differ: no name gives the "@" line,
// while no flags are written as a plain string. The section is set to "reg", which the expected
// error texts repeat.
INFAddRegDirective add_reg(std::string root, std::string subkey, std::optional<std::string> name,
                           std::optional<std::uint32_t> flags, std::vector<std::string> values) {
  INFAddRegDirective directive;
  directive.section = "reg";
  directive.reg_root = std::move(root);
  directive.subkey = std::move(subkey);
  directive.value_entry_name = std::move(name);
  directive.flags = flags;
  directive.values = std::move(values);
  return directive;
}

// Binary mode keeps the CR LF line ends that the exports write. A file that can't be opened gives
// an empty string, so a missing golden file shows up as a mismatch and not as an error of its own.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Compares with a golden file; a differing text is left beside the test program for inspection.
void expect_golden(const std::string& actual, const std::string& name) {
  const std::string expected = read_text(inf_fixture(name));
  // A non-fatal check, so the differing text still gets written after a failure.
  EXPECT_EQ(actual, expected) << name;
  if (actual != expected) std::ofstream(name + ".actual", std::ios::binary) << actual;
}

// 07:08 UTC on 6 May 2024; the signature fits `Clock`, so the function itself can be passed.
std::chrono::system_clock::time_point fixed_time() {
  return std::chrono::sys_days(std::chrono::year(2024) / 5 / 6) + std::chrono::hours(7) + std::chrono::minutes(8);
}

TEST(InfRegistryValues, WritesRegNotation) {
  EXPECT_EQ(reg_dword(0x12), "dword:00000012");
  EXPECT_EQ(reg_dword(0xFFFFFFFF), "dword:ffffffff");
  EXPECT_EQ(reg_hex("A"), "41,00,00,00");
  EXPECT_EQ(reg_hex("A", false), "41,00");
  // Code units are written low byte first: U+20AC becomes "ac,20".
  EXPECT_EQ(reg_hex("\u00e9\u20ac"), "e9,00,ac,20,00,00");
  EXPECT_EQ(reg_hex(""), "00,00");
  // The length is given explicitly because the literal begins with a zero byte, at which a plain C
  // string would end.
  EXPECT_EQ(reg_hex_bytes(std::string("\x00\xff", 2), false), "00,ff");
  // Each text closes with its own 00,00 and the list adds one more, hence the two pairs after
  // "62,00".
  EXPECT_EQ(reg_multi_sz(std::vector<std::string>{"a", "b"}), "hex(7):61,00,00,00,62,00,00,00,00,00");
  EXPECT_EQ(reg_multi_sz("oem0.inf"), "hex(7):6f,00,65,00,6d,00,30,00,2e,00,69,00,6e,00,66,00,00,00,00,00");
  EXPECT_EQ(reg_expand_sz("x"), "hex(2):78,00,00,00");
  EXPECT_EQ(kelm::testing::error_of<exceptions::ValueError>([] { reg_multi_sz(std::vector<std::string>{}); }),
            "No values given");
  EXPECT_GT(current_timestamp(), 1.7e9);
}

// Flags combine a type with options, and only the bits of `FLG_ADDREG_TYPE_MASK` choose the
// notation: 0x3 is binary with no-clobber, as 0x3 & 0xFFFF0001 is 0x1. Blanks and quotes around a
// value go, while a backslash or quote inside gets a backslash in front. A line that is already
// there isn't repeated, yet a different value for the same name is added after it.
TEST(InfRegistryValues, TurnsAddRegDirectivesIntoKeysAndLines) {
  const std::string ref = "HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\svc";
  const struct {
    std::string label;
    std::vector<INFAddRegDirective> directives;
    RegistryMap expected;
  } cases[] = {
      {"dword", {add_reg("HKR", "", "BusType", 0x10001, {"5"})}, {{ref, {"\"BusType\"=dword:00000005"}}}},
      {"hexadecimal dword", {add_reg("HKR", "", "D", 0x10001, {"0x1F"})}, {{ref, {"\"D\"=dword:0000001f"}}}},
      {"multi-string",
       {add_reg("HKR", "", "UpperFilters", 0x10000, {"\"f1\"", " \"f2\" "})},
       {{ref, {"\"UpperFilters\"=hex(7):66,00,31,00,00,00,66,00,32,00,00,00,00,00"}}}},
      {"key only", {add_reg("HKR", "Parameters", "", 0x10, {})}, {{ref + "\\Parameters", {}}}},
      {"binary with no-clobber", {add_reg("HKR", "", "Blob", 0x3, {"01", "ff"})}, {{ref, {"\"Blob\"=hex:01,ff"}}}},
      {"expandable string",
       {add_reg("HKR", "", "Path", 0x20000, {"\"%x\""})},
       {{ref, {"\"Path\"=hex(2):25,00,78,00,00,00"}}}},
      {"string with backslash and quote",
       {add_reg("HKLM", "Software\\X", "P", 0, {"\"C:\\dir\\\"q\"\""})},
       {{"HKEY_LOCAL_MACHINE\\Software\\X", {"\"P\"=\"C:\\\\dir\\\\\\\"q\""}}}},
      {"string without value", {add_reg("HKCU", "S", "E", std::nullopt, {})}, {{"HKEY_CURRENT_USER\\S", {"\"E\"=\"\""}}}},
      {"unnamed value", {add_reg("HKCR", "S", std::nullopt, std::nullopt, {"d"})}, {{"HKEY_CLASSES_ROOT\\S", {"@=\"d\""}}}},
      {"repeated line",
       {add_reg("HKU", "", "V", 0, {"1"}), add_reg("HKU", "", "V", 0, {"1"}), add_reg("HKU", "", "V", 0, {"2"})},
       {{"HKEY_USERS", {"\"V\"=\"1\"", "\"V\"=\"2\""}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(add_reg_lines(ref, c.directives), c.expected) << c.label;
}

// Covers flags without a notation, an unknown root, missing values and a number that can't be
// read. Most messages carry the whole directive, so a change to its printed form breaks these
// texts too.
TEST(InfRegistryValues, RefusesWhatTheExportCannotWrite) {
  const struct {
    INFAddRegDirective directive;
    std::string error;
  } cases[] = {
      {add_reg("HKR", "", "N", 0x20001, {"1"}),
       "Type NONE not implemented: INFAddRegDirective(section=reg, reg_root=HKR, subkey=, value_entry_name=N, "
       "flags=0x20001, values=[1])"},
      {add_reg("HKR", "", "N", 0x30000, {"1"}),
       "Flag not implemented: INFAddRegDirective(section=reg, reg_root=HKR, subkey=, value_entry_name=N, flags=0x30000, "
       "values=[1])"},
      {add_reg("HKXX", "", "N", 0, {"1"}),
       "Root not implemented: INFAddRegDirective(section=reg, reg_root=HKXX, subkey=, value_entry_name=N, flags=0x0, "
       "values=[1])"},
      {add_reg("HKR", "", "N", 0x10000, {}), "No values given"},
      {add_reg("HKR", "", "N", 0x10001, {}),
       "No value given: INFAddRegDirective(section=reg, reg_root=HKR, subkey=, value_entry_name=N, flags=0x10001, "
       "values=[])"},
      {add_reg("HKR", "", "N", 0x20000, {}),
       "No value given: INFAddRegDirective(section=reg, reg_root=HKR, subkey=, value_entry_name=N, flags=0x20000, "
       "values=[])"},
      {add_reg("HKR", "", "N", 0x10001, {"five"}),
       "Invalid DWORD value 'five': INFAddRegDirective(section=reg, reg_root=HKR, subkey=, value_entry_name=N, "
       "flags=0x10001, values=[five])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kelm::testing::error_of([&] { add_reg_lines("HKR", {c.directive}); }), c.error);
  }
  // The loop compares texts; these two lines pin the exception types by position, so keep the NONE
  // case at index 0 and the empty multi-string at index 3 when adding cases.
  EXPECT_THROW(add_reg_lines("HKR", {cases[0].directive}), NotImplementedError);
  EXPECT_THROW(add_reg_lines("HKR", {cases[3].directive}), exceptions::ValueError);
}

TEST(InfRegistryExport, WritesTheServicesOfTheSelectedDevices) {
  INFFile file(inf_fixture("driver.inf"));
  // No hardware id is given, so the devices are chosen by target system alone.
  expect_golden(get_services_reg(file, INFTargetOSVersion::from_string("NTamd64.10.0...22000")), "driver_services.reg");
}

TEST(InfRegistryExport, WritesTheDriverDatabase) {
  INFFile file(inf_fixture("driver.inf"));
  // "oem3.inf" differs from the default name, so an export that ignored the argument would not
  // match.
  const std::string text =
      get_driver_database_reg(file, INFTargetOSVersion::from_string("NTamd64.10.0...22000"), std::nullopt, "oem3.inf",
                              kDefaultDatabaseRoot, fixed_time);
  expect_golden(text, "driver_database.reg");
  // Pins the binary value independently of the golden file, so replacing that file can't silently
  // change it.
  EXPECT_THAT(text, ::testing::HasSubstr(
                        "\"Version\"=hex:00,ff,09,00,00,00,00,00,72,e9,36,4d,25,e3,ce,11,bf,c1,08,00,2b,e1,03,18,00,c0,"
                        "6e,93,ff,c0,d5,01,01,00,61,4a,00,00,0a,00,00,00,00,00,00,00,00,00\r\n"));
  // Keys come out sorted: the device ids before the INF files.
  EXPECT_LT(text.find("\\DeviceIds\\"), text.find("\\DriverInfFiles\\"));
}

// A signed 64-bit count of nanoseconds since 1970 ends in the year 2262, so a date in 9999 fails
// if the conversion passes through one. The count of 100-nanosecond steps since 1601 still fits.
TEST(InfRegistryExport, WritesDriverDatesUpToTheLastYear) {
  kelm::testing::TempDir dir;
  kelm::testing::write_file(dir / "late.inf",
                            "[Version]\nClass=X\nClassGUID={4D36E972-E325-11CE-BFC1-08002BE10318}\nProvider=P\n"
                            "DriverVer=12/31/9999,1.2.3.4\n[Manufacturer]\nM=Models\n[Models]\nD=inst,ROOT\\X\n"
                            "[inst]\n[Strings]\nA=b\n");
  INFFile file(dir / "late.inf");
  const std::string text =
      get_driver_database_reg(file, INFTargetOSVersion::from_string("NTamd64"), std::nullopt, "oem0.inf",
                              kDefaultDatabaseRoot, fixed_time);
  EXPECT_THAT(text, ::testing::HasSubstr(",2b,e1,03,18,00,80,56,a7,95,59,c8,24,04,00,03,00,02,00,01,00,00,"));
}

// An empty selection must raise an error naming both criteria, with "None" for an absent hardware
// id, instead of returning empty text.
TEST(InfRegistryExport, NeedsASelectedDevice) {
  INFFile file(inf_fixture("driver.inf"));
  const auto x86 = INFTargetOSVersion::from_string("NTx86");
  EXPECT_EQ(kelm::testing::error_of<std::runtime_error>([&] { get_services_reg(file, x86); }),
            "No devices found for INFTargetOSVersion(NTx86) and None");
  const auto id = INFHardwareID::from_string("PCI\\VEN_1234&DEV_0001");
  EXPECT_EQ(kelm::testing::error_of<std::runtime_error>(
                [&] { get_driver_database_reg(file, INFTargetOSVersion::from_string("NTamd64"), id); }),
            "No devices found for INFTargetOSVersion(NTamd64) and INFHardwareID(PCI\\VEN_1234&DEV_0001)");
  // No device matches `x86`, yet the error is "Not implemented": these two exports refuse before
  // the selection could fail.
  EXPECT_EQ(kelm::testing::error_of<NotImplementedError>([&] { get_device_hardware_reg(file, x86); }), "Not implemented");
  EXPECT_EQ(kelm::testing::error_of<NotImplementedError>([&] { get_device_software_reg(file, x86); }), "Not implemented");
}

}  // namespace
}  // namespace kelm::inffile
