/*
 * Runs INFFile over whole fixture drivers and over small INF texts written to a temporary
 * directory. The tests follow the data through the class: bytes are decoded and split into
 * sections, placeholders are replaced, sections are marked with a type and a referrer, and device
 * lines are joined with their install sections. Later tests select devices by target, hardware id
 * and manufacturer, and check the error text and the object's state after a parse that throws. The
 * plain accessors need parse() first, while get_devices() parses on demand.
 */
#include "inffile/inf_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/exceptions/errors.hpp"
#include "common/testing/error_of.hpp"
#include "common/testing/temp_dir.hpp"
#include "inffile/fixtures_testing.hpp"

namespace kelm::inffile {
namespace {

using ::testing::ElementsAre;

// "<description>/<configuration>" of each device, in order.
std::vector<std::string> device_names(const std::vector<INFDevice>& devices) {
  std::vector<std::string> names;
  for (const auto& device : devices) names.push_back(device.description + "/" + device.configuration);
  return names;
}

INFTargetOSVersion target(const std::string& text) { return INFTargetOSVersion::from_string(text); }

// A prefix that passes the version and strings checks; alone it still fails for want of a
// manufacturer or defaultinstall section. It ends inside [Strings], so appended text adds more
// strings until it opens a section of its own.
const std::string kVersionAndStrings =
    "[Version]\nClass=Net\nClassGUID={4d36e972-e325-11ce-bfc1-08002be10318}\nProvider=%P%\n"
    "DriverVer=01/02/2020,1.0\n[Strings]\nP=Prov\n";

// The expected encoding is the same with and without a byte order mark, so both UTF-16 byte orders
// must also be recognised from the text alone. The provider has letters outside ASCII, which a
// wrong choice would garble where Class could still compare equal.
TEST(InfFile, DecodesUtf16Utf8AndSingleByteFiles) {
  const struct {
    std::string file;
    std::string encoding;
    std::string provider;
  } cases[] = {
      {"enc_utf16le_bom.inf", "utf-16-le", "C\u00f4ng ty \u0110\u00f4ng"},
      {"enc_utf16be_bom.inf", "utf-16-be", "C\u00f4ng ty \u0110\u00f4ng"},
      {"enc_utf16le.inf", "utf-16-le", "C\u00f4ng ty \u0110\u00f4ng"},
      {"enc_utf16be.inf", "utf-16-be", "C\u00f4ng ty \u0110\u00f4ng"},
      {"enc_utf8.inf", "utf-8", "C\u00f4ng ty \u0110\u00f4ng"},
      {"enc_utf8_bom.inf", "utf-8", "C\u00f4ng ty \u0110\u00f4ng"},
      {"enc_utf8_cr.inf", "utf-8", "C\u00f4ng ty \u0110\u00f4ng"},
      {"enc_windows1258.inf", "windows-1258", "C\u00f4ng ty \u0110\u00f4ng"},
      // ICU's windows-1258 reads the bytes Windows leaves undefined (0x8A) as C1 controls, so every
      // single-byte file ends there.
      {"enc_latin1.inf", "windows-1258", "Caf\u00e9 \u008a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    INFFile file(inf_fixture(c.file));
    file.parse();
    EXPECT_TRUE(file.parsed());
    EXPECT_EQ(file.encoding(), c.encoding);
    EXPECT_EQ(file.version()->Class, "Net");
    EXPECT_EQ(file.version()->Provider, c.provider);
    EXPECT_THAT(device_names(file.get_devices(target("NTamd64.10.0"))), ElementsAre());
  }
}

TEST(InfFile, ReadsVersionManufacturersAndLines) {
  INFFile file(inf_fixture("driver.inf"));
  // The constructor does not parse, so the version stays empty until parse() has run.
  EXPECT_FALSE(file.parsed());
  EXPECT_FALSE(file.version());
  file.parse();
  EXPECT_EQ(file.inf_name(), "driver.inf");
  EXPECT_EQ(file.path(), std::filesystem::absolute(inf_fixture("driver.inf")));
  const INFVersion& version = *file.version();
  EXPECT_EQ(version.Class, "Net");
  // Upper case and without braces, the form guid_bytes() in registry_export.cpp takes.
  EXPECT_EQ(version.ClassGUID, "4D36E972-E325-11CE-BFC1-08002BE10318");
  EXPECT_EQ(version.Provider, "Contoso");
  EXPECT_EQ(version.DriverVer.date, std::chrono::sys_days(std::chrono::year(2020) / 1 / 2));
  EXPECT_THAT(version.DriverVer.version, ElementsAre(10, 0, 19041, 1));

  ASSERT_EQ(file.manufacturers().size(), 1u);
  const INFManufacturer& manufacturer = file.manufacturers()[0];
  EXPECT_EQ(manufacturer.name, "Contoso");
  EXPECT_EQ(manufacturer.models_section_name, "Contoso");
  EXPECT_THAT(manufacturer.target_os_version, ElementsAre(target("NTamd64"), target("NTamd64.10.0...19041")));

  // Quoted ";" stays, comments go, a continuation joins its line, placeholders are replaced.
  EXPECT_THAT(file.section("common.reg")->lines,
              ElementsAre("HKR, , Desc, , \"A;B\"", "HKR, , Quoted, , 'C;D'",
                          "HKLM, Software\\Contoso, Installed, 0x10001, 0x1"));
  EXPECT_THAT(file.section("inst.ntamd64")->lines,
              ElementsAre("Characteristics = 0x84", "AddReg = inst.reg, common.reg", "CopyFiles = files.copy,\\extra.copy",
                          "Reboot"));
  EXPECT_THAT(file.section("files.copy")->lines,
              ElementsAre("e1d.sys", "system32\\drv.sys", "Rate = 100%", "Keep = %Unknown%"));
  EXPECT_THAT(file.section("e1d.service")->lines,
              ::testing::Contains("ServiceBinary = system32\\drivers\\e1d.sys"));
  // Sections keep the order of the file and carry lower-case names: the error table below expects
  // 'version' for a header written [Version].
  EXPECT_EQ(file.sections().front().name, "version");
  EXPECT_EQ(file.sections().back().name, "strings");
}

TEST(InfFile, MarksSectionsWithTypeAndLastReferrer) {
  INFFile file(inf_fixture("driver.inf"));
  file.parse();
  using Type = std::optional<INFSectionType>;
  using Referrer = std::optional<std::string>;
  const struct {
    std::string section;
    Type type;
    Referrer referrer;
  } cases[] = {
      {"version", INFSectionType::VERSION, {}},
      {"strings", INFSectionType::STRINGS, {}},
      {"manufacturer", {}, {}},
      {"contoso.ntamd64", {}, {}},
      {"inst.ntamd64", INFSectionType::DD_INSTALL, {}},
      {"inst", INFSectionType::DD_INSTALL, {}},
      {"legacy", INFSectionType::DD_INSTALL, {}},
      {"inst.ntamd64.services", INFSectionType::SERVICE_INSTALL, {}},
      {"inst.ntamd64.hw", INFSectionType::DD_INSTALL_HW, {}},
      {"e1d.service", INFSectionType::SERVICE_INSTALL, "inst.ntamd64.services"},
      {"legacy.service", INFSectionType::SERVICE_INSTALL, "legacy"},
      {"service.reg", INFSectionType::ADD_REGISTRY_SECTION, "e1d.service"},
      {"inst.reg", INFSectionType::ADD_REGISTRY_SECTION, "inst.ntamd64"},
      // Named by both install sections; "inst" is read last.
      {"common.reg", INFSectionType::ADD_REGISTRY_SECTION, "inst"},
      {"hw.reg", INFSectionType::ADD_REGISTRY_SECTION, "inst.ntamd64.hw"},
      {"files.copy", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.section);
    const INFSection* section = file.section(c.section);
    ASSERT_NE(section, nullptr);
    EXPECT_EQ(section->type, c.type);
    EXPECT_EQ(section->ref_section, c.referrer);
  }
  EXPECT_EQ(to_string(INFSectionType::DD_INSTALL_HW), "DDInstall.HW");
  EXPECT_EQ(to_string(INFSectionType::SERVICE_INSTALL), "service-install-section");
}

// devices() is the unfiltered list: five entries for two adapters, as the gigabit adapter appears
// twice with each of its two install sections. A later test shows get_devices() narrowing this to
// two. The directives checked below belong to the first entry.
TEST(InfFile, ReadsDevicesWithTheirInstallDirectives) {
  INFFile file(inf_fixture("driver.inf"));
  file.parse();
  // Each device line once per existing install section candidate.
  EXPECT_THAT(device_names(file.devices()),
              ElementsAre("Contoso Gigabit Adapter/inst.ntamd64", "Contoso Gigabit Adapter/inst",
                          "Contoso Legacy Adapter/legacy", "Contoso Gigabit Adapter/inst.ntamd64",
                          "Contoso Gigabit Adapter/inst"));
  const INFDevice& device = file.devices()[0];
  EXPECT_EQ(device.manufacturer, "Contoso");
  EXPECT_EQ(device.target_os_version, target("NTamd64"));
  EXPECT_EQ(device.hardware_id->to_string(), "PCI\\VEN_8086&DEV_15BB&SUBSYS_00008086&REV_10");
  ASSERT_EQ(device.compatible_ids.size(), 1u);
  EXPECT_EQ(device.compatible_ids[0].to_string(), "PCI\\VEN_8086&DEV_15BB");
  EXPECT_EQ(device.hardware_ids().size(), 2u);

  // inst.reg (4 lines), common.reg (3), Reboot, then the .services and .hw sections.
  ASSERT_EQ(device.install_directives().size(), 10u);
  const struct {
    std::string section, root, subkey;
    std::optional<std::string> name;
    std::optional<std::uint32_t> flags;
    std::vector<std::string> values;
  } add_regs[] = {
      {"inst.reg", "HKR", "", "UpperFilters", 0x10000, {"\"f1\"", "\"f2\""}},
      {"inst.reg", "HKR", "Ndi", "Service", 0, {"\"e1dexpress\""}},
      {"inst.reg", "HKR", "Ndi\\Interfaces", "LowerRange", 0, {"\"ethernet\""}},
      {"inst.reg", "HKR", "", "Blob", 0x3, {"01", "02", "ff"}},
      {"common.reg", "HKR", "", "Desc", 0, {"\"A;B\""}},
      {"common.reg", "HKR", "", "Quoted", 0, {"'C;D'"}},
      {"common.reg", "HKLM", "Software\\Contoso", "Installed", 0x10001, {"0x1"}},
  };
  // The first seven directives are AddReg lines, ordered by the AddReg list and then by the lines
  // of each section; index 7 is Reboot, 8 the service and 9 the hw.reg entry.
  for (std::size_t i = 0; i < std::size(add_regs); ++i) {
    SCOPED_TRACE(i);
    const auto* add_reg = std::get_if<INFAddRegDirective>(&device.install_directives()[i]);
    ASSERT_NE(add_reg, nullptr);
    EXPECT_EQ(add_reg->section, add_regs[i].section);
    EXPECT_EQ(add_reg->reg_root, add_regs[i].root);
    EXPECT_EQ(add_reg->subkey, add_regs[i].subkey);
    EXPECT_EQ(add_reg->value_entry_name, add_regs[i].name);
    // An empty flags field, as in the Desc line of common.reg, reads as 0 rather than as no value.
    EXPECT_EQ(add_reg->flags, add_regs[i].flags);
    // Values keep their quotes and their written form, such as 0x1; registry_export.cpp strips
    // quotes and converts numbers when it writes them.
    EXPECT_EQ(add_reg->values, add_regs[i].values);
  }
  EXPECT_EQ(std::get<INFRebootDirective>(device.install_directives()[7]).section, "inst.ntamd64");
  const auto& service = std::get<INFServiceInstallDirective>(device.install_directives()[8]);
  EXPECT_EQ(service.section, "inst.ntamd64.services");
  EXPECT_EQ(service.ServiceName, "e1dexpress");
  EXPECT_EQ(service.flags, 2);
  EXPECT_EQ(service.DisplayName, "Contoso Gigabit Service");
  EXPECT_EQ(service.ServiceType, 1);
  EXPECT_EQ(service.StartType, 3);
  EXPECT_EQ(service.ErrorControl, 1);
  EXPECT_EQ(service.ServiceBinary, "system32\\drivers\\e1d.sys");
  EXPECT_EQ(service.LoadOrderGroup, "NDIS");
  // The service's registry entries stay nested in its directive and are not counted among the
  // device's ten.
  ASSERT_EQ(service.AddReg.size(), 3u);
  EXPECT_EQ(service.AddReg[1].subkey, "Parameters");
  // The name is optional, and comparing with "" passes only for a name that is present and empty,
  // not for an absent one.
  EXPECT_EQ(service.AddReg[1].value_entry_name, "");
  EXPECT_EQ(service.AddReg[1].flags, 0x10u);
  EXPECT_THAT(service.AddReg[2].values, ElementsAre("\"100%\""));
  EXPECT_EQ(std::get<INFAddRegDirective>(device.install_directives()[9]).section, "hw.reg");

  // The plain section has only its own AddReg lines.
  EXPECT_EQ(file.devices()[1].install_directives().size(), 3u);
}

// A localised section stands in for [Strings] as a whole, not key by key. Without [Strings],
// strings.0409 supplies the values and takes the STRINGS type. With it, both.inf gets nothing from
// [Strings.0409]: neither its other value for P nor Q, which has no rival.
TEST(InfFile, TakesStringsFromALocalisedSectionOnlyWithoutStrings) {
  INFFile localised(inf_fixture("strings_0409.inf"));
  localised.parse();
  EXPECT_EQ(localised.version()->Provider, "Realtek");
  EXPECT_EQ(localised.section("strings.0409")->type, INFSectionType::STRINGS);
  EXPECT_EQ(localised.section("strings.0407")->type, std::nullopt);
  EXPECT_THAT(device_names(localised.get_devices(target("NTamd64.10.0"))),
              ElementsAre("High Definition Audio/audio_inst"));

  kelm::testing::TempDir dir;
  // The empty DefaultInstall section is needed because parse() rejects a file with neither it nor
  // a manufacturer section.
  kelm::testing::write_file(dir / "both.inf", kVersionAndStrings + "[Strings.0409]\nP=Other\nQ=Unused\n"
                                                                   "[DefaultInstall.NTx86]\n");
  INFFile both(dir / "both.inf");
  both.parse();
  EXPECT_EQ(both.version()->Provider, "Prov");
  EXPECT_THAT(both.strings(), ElementsAre(std::pair<std::string, std::string>("P", "Prov")));
}

// The first appended lines extend [Strings]. %A% gives the text %B%, which is not scanned again,
// so the first line becomes "%B% x". %11% is a directory id and wins over the string of that name.
// Names are case-sensitive, and the last of two equal names counts: %mfg% is lower, %Mfg% is
// Later.
TEST(InfFile, SubstitutesPlaceholdersOnce) {
  kelm::testing::TempDir dir;
  kelm::testing::write_file(dir / "p.inf", kVersionAndStrings +
                                               "A=\"%B%\"\nB=x\n11=not a directory\nmfg=lower\nMfg=\"Contoso\"\n"
                                               "Mfg=\"Later\"\n"
                                               "[DefaultInstall.NTx86]\n"
                                               "[lines]\n%A% %B%\n%11%\\drv.sys and %12%\n100%%\n%Unknown%\n%mfg%\n"
                                               "%Mfg%%%B%\n%%B%%\n");
  INFFile file(dir / "p.inf");
  file.parse();
  // A name between percent signs is matched before a doubled sign collapses: in %%B%% the inner
  // %B% becomes x and one sign is left on each side, giving %x%. In the same way %Mfg%%%B% is
  // Later, a single percent sign and x.
  EXPECT_THAT(file.section("lines")->lines,
              ElementsAre("%B% x", "system32\\drv.sys and system32\\drivers", "100%", "%Unknown%", "lower",
                          "Later%x", "%x%"));
  EXPECT_EQ(file.encoding(), "utf-8");
}

// Builds 22000 and 19041 both get New Dev 19041, as that decoration is not newer than either,
// while 17763 falls back to New Dev Base. The two never appear together, so one decoration
// replaces the other instead of adding to it.
TEST(InfFile, SelectsDevicesPerTarget) {
  INFFile file(inf_fixture("selection.inf"));
  const struct {
    std::string target;
    std::vector<std::string> devices;
  } cases[] = {
      // Undecorated devices pass everywhere; Plain B repeats Plain A's id and is dropped.
      {"NTamd64.10.0...22000",
       {"Plain A/plain", "Plain C/plain", "New Dev 19041/dev.ntamd64", "Workstation Dev/ws"}},
      {"NTamd64.10.0...19041",
       {"Plain A/plain", "Plain C/plain", "New Dev 19041/dev.ntamd64", "Workstation Dev/ws"}},
      // The 19041 decoration is newer than the target.
      {"NTamd64.10.0...17763", {"Plain A/plain", "Plain C/plain", "New Dev Base/dev.ntamd64", "Workstation Dev/ws"}},
      {"NTamd64.6.1", {"Plain A/plain", "Plain C/plain", "New Dev Base/dev.ntamd64"}},
      // A target with a product type takes only decorations of that product type.
      {"NTamd64.10.0.3", {"Plain A/plain", "Plain C/plain"}},
      {"NTamd64.10.0.1", {"Plain A/plain", "Plain C/plain", "Workstation Dev/ws"}},
      {"NTx86.10.0", {"Plain A/plain", "Plain C/plain", "Old Dev/dev"}},
      {"NTx86.5.1", {"Plain A/plain", "Plain C/plain"}},
      {"NTarm64", {"Plain A/plain", "Plain C/plain"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(device_names(file.get_devices(target(c.target))), c.devices) << c.target;
  }
  // parse() was not called in this test: the first get_devices() did it, and the later targets
  // reuse the result.
  EXPECT_TRUE(file.parsed());
}

// A hardware id field that only one side names does not rule a device out: PCI\CC_0200 matches the
// gigabit adapter although its ids carry no class code. Fields named on both sides must agree, so
// DEV_15BC finds nothing, and so must the bus, so the USB id finds nothing. Compatible ids count
// as well, which is how REV_11 matches an adapter whose hardware id says REV_10. The manufacturer
// is compared without regard to case.
TEST(InfFile, SelectsDevicesByHardwareIdAndManufacturer) {
  INFFile file(inf_fixture("driver.inf"));
  const struct {
    std::string target;
    std::optional<std::string> hardware_id;
    std::optional<std::string> manufacturer;
    std::vector<std::string> devices;
  } cases[] = {
      {"NTamd64.10.0...22000", {}, {}, {"Contoso Gigabit Adapter/inst.ntamd64", "Contoso Legacy Adapter/legacy"}},
      {"NTamd64.10.0...22000", "PCI\\VEN_8086&DEV_15BB", {}, {"Contoso Gigabit Adapter/inst.ntamd64"}},
      {"NTamd64.10.0...17763", "PCI\\VEN_8086&DEV_15BB&SUBSYS_00008086", {}, {"Contoso Gigabit Adapter/inst.ntamd64"}},
      {"NTamd64.10.0", "PCI\\VEN_8086&DEV_15BB&REV_11", {}, {"Contoso Gigabit Adapter/inst.ntamd64"}},
            // The compatible id names neither subsystem nor revision.
      {"NTamd64.10.0", "PCI\\VEN_8086&DEV_15BB&SUBSYS_00018086&REV_11", {}, {"Contoso Gigabit Adapter/inst.ntamd64"}},
      {"NTamd64.10.0", "PCI\\VEN_8086&DEV_15BC", {}, {}},
      {"NTamd64.10.0", "USB\\VID_8086&PID_15BB", {}, {}},
      {"NTamd64.10.0", "PCI\\VEN_8086&DEV_1500", {}, {"Contoso Legacy Adapter/legacy"}},
      {"NTamd64.10.0", "PCI\\CC_0200", {}, {"Contoso Gigabit Adapter/inst.ntamd64", "Contoso Legacy Adapter/legacy"}},
      {"NTamd64.10.0", {}, "CONTOSO", {"Contoso Gigabit Adapter/inst.ntamd64", "Contoso Legacy Adapter/legacy"}},
      {"NTamd64.10.0", {}, "Fabrikam", {}},
      {"NTx86.10.0", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.hardware_id.value_or("-"));
    std::optional<INFHardwareID> id;
    // An id left empty switches the hardware filter off; it does not mean an id that matches
    // nothing.
    if (c.hardware_id) id = INFHardwareID::from_string(*c.hardware_id);
    EXPECT_EQ(device_names(file.get_devices(target(c.target), c.manufacturer, id)), c.devices);
    // is_compatible() takes no manufacturer, so its answer can be compared with the device list
    // only in rows without one.
    if (!c.manufacturer) {
      EXPECT_EQ(file.is_compatible(target(c.target), id), !c.devices.empty());
    }
  }
}

// The manufacturer entry has a name and a target but no models section, so there are no device
// lines to read. is_compatible() follows the device list, which makes it false even for NTamd64,
// the target the entry itself lists.
TEST(InfFile, DefaultInstallWithoutManufacturerHasNoDevices) {
  INFFile file(inf_fixture("defaultinstall.inf"));
  file.parse();
  ASSERT_EQ(file.manufacturers().size(), 1u);
  EXPECT_EQ(file.manufacturers()[0].name, "Northwind");
  EXPECT_EQ(file.manufacturers()[0].models_section_name, "");
  EXPECT_THAT(file.manufacturers()[0].target_os_version, ElementsAre(target("NTamd64")));
  EXPECT_TRUE(file.devices().empty());
  for (const char* t : {"NTamd64", "NTamd64.10.0", "NTx86"}) EXPECT_FALSE(file.is_compatible(target(t))) << t;
}

// Each row is a whole INF text and the exact message parse() must throw. The rows also pin the
// order of checks: a stray continuation line is reported ahead of the absent strings section, and
// a bad DriverVer ahead of the absent manufacturer section. ClassGUID={1} does not keep parse()
// from getting as far as DriverVer.
TEST(InfFile, ReportsMalformedFiles) {
  kelm::testing::TempDir dir;
  const std::string manufacturer = "[Manufacturer]\nM=Models,NTamd64\n";
  // A decoration is quoted in the case of its source: xamd64 comes from a lower-cased section
  // name, Xamd64 from the text of a manufacturer line. The DriverVer rows lack a version, name a
  // day February does not have, lack the year, give five version numbers, or contain a letter.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "Failed to parse inf file '<p>'"},
      {"\xff\xfe", "Failed to parse inf file '<p>'"},
      {"[Version]\nClass=X\n", "INF file '<p>' has no strings section"},
      {"[Strings]\nA=b\nC=d\n", "INF file '<p>' has no version section"},
      {kVersionAndStrings, "INF file '<p>' has no manufacturer section and no defaultinstall section"},
      {kVersionAndStrings + "[DefaultInstall.Xamd64]\n", "Invalid TargetOSVersion: xamd64"},
      {kVersionAndStrings + "[Manufacturer]\nM=Models, Xamd64\n", "Invalid TargetOSVersion: Xamd64"},
      {kVersionAndStrings + "[Manufacturer]\nM=Models, NTsparc\n", "Invalid Architecture: 'sparc'"},
      {kVersionAndStrings + "[Manufacturer]\nM\n", "Invalid manufacturer line 'M' in INF file '<p>'"},
      {kVersionAndStrings + manufacturer + "[Models.NTamd64]\nD=missing,PCI\\VEN_1\n",
       "Install section 'missing' not found in INF file '<p>'"},
      {kVersionAndStrings + manufacturer + "[Models]\nno device\n",
       "Invalid device line 'no device' in section 'models' of INF file '<p>'"},
      {kVersionAndStrings + manufacturer + "[Models]\nD=inst\n[inst]\nAddReg=reg,nope\n[reg]\n",
       "AddReg section 'nope' not found in INF file '<p>' (sections=['version', 'strings', 'manufacturer', 'models', "
       "'inst', 'reg'])"},
      {kVersionAndStrings + manufacturer + "[Models]\nD=inst\n[inst]\nAddReg=reg\n[reg]\nHKR,,V,0xZZ,1\n",
       "Invalid AddReg flags '0xZZ' in section 'reg' of INF file '<p>'"},
      {kVersionAndStrings + manufacturer + "[Models]\nD=inst\n[inst]\nAddService=svc\n",
       "AddService without flags 'svc' in section 'inst' of INF file '<p>'"},
      {kVersionAndStrings + manufacturer + "[Models]\nD=inst\n[inst]\nAddService=svc,2,svc.install\n"
                                           "[svc.install]\nServiceType\n",
       "Invalid line 'ServiceType' in service install section 'svc.install' of INF file '<p>'"},
      {"[Version] \\\nb\n", "Continuation line without a line to continue in section 'version' of INF file '<p>'"},
      {"[Version]\nClass=X\nClassGUID={1}\nDriverVer=01/02/2020,1\n[Strings]\nA=b\n",
       "INF file '<p>' has no Provider in its version section"},
      {"[Version]\nClass=X\nClassGUID={1}\nProvider=P\nDriverVer=01/02/2020\n[Strings]\nA=b\n",
       "Invalid DriverVer '01/02/2020' in INF file '<p>'"},
      {"[Version]\nClass=X\nClassGUID={1}\nProvider=P\nDriverVer=02/30/2020,1\n[Strings]\nA=b\n",
       "Invalid DriverVer '02/30/2020,1' in INF file '<p>'"},
      {"[Version]\nClass=X\nClassGUID={1}\nProvider=P\nDriverVer=1/2,1\n[Strings]\nA=b\n",
       "Invalid DriverVer '1/2,1' in INF file '<p>'"},
      {"[Version]\nClass=X\nClassGUID={1}\nProvider=P\nDriverVer=01/02/2020,1.2.3.4.5\n[Strings]\nA=b\n",
       "Invalid DriverVer '01/02/2020,1.2.3.4.5' in INF file '<p>'"},
      {"[Version]\nClass=X\nClassGUID={1}\nProvider=P\nDriverVer=01/02/2020,1.x\n[Strings]\nA=b\n",
       "Invalid DriverVer '01/02/2020,1.x' in INF file '<p>'"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto path = dir / ("bad" + std::to_string(n++) + ".inf");
    kelm::testing::write_file(path, c.text);
    std::string expected = c.error;
    // Messages from the target parser name no path, hence the npos check; the others hold the mark
    // once, so one replacement is enough.
    if (const auto at = expected.find("<p>"); at != std::string::npos) expected.replace(at, 3, path.string());
    INFFile file(path);
    EXPECT_EQ(kelm::testing::error_of([&] { file.parse(); }), expected) << c.text;
    EXPECT_FALSE(file.parsed());
  }
}

// One INFFile is kept while the text on disk changes under it. A second parse() reads the file
// anew, and when it throws, the results of the earlier success are gone as well, so version() is
// empty rather than stale. The object then counts as unparsed, so get_devices() parses again: it
// throws while the text is still bad and succeeds once it is whole.
TEST(InfFile, ParsesAgainAfterAFailureAndRefusesMissingFiles) {
  kelm::testing::TempDir dir;
  const auto path = dir / "again.inf";
  kelm::testing::write_file(path, kVersionAndStrings + "[DefaultInstall.NTamd64]\n");
  INFFile file(path);
  file.parse();
  EXPECT_TRUE(file.parsed());
  kelm::testing::write_file(path, "[Version]\n");
  EXPECT_THROW(file.parse(), std::runtime_error);
  EXPECT_FALSE(file.parsed());
  EXPECT_FALSE(file.version());
  EXPECT_THROW(file.get_devices(target("NTamd64")), std::runtime_error);
  kelm::testing::write_file(path, kVersionAndStrings + "[DefaultInstall.NTamd64]\n");
  EXPECT_TRUE(file.get_devices(target("NTamd64")).empty());
  EXPECT_TRUE(file.parsed());

  // The path is checked in the constructor, so a missing file is reported before parse() is
  // called.
  EXPECT_EQ(kelm::testing::error_of<exceptions::FileNotFoundError>([&] { INFFile missing(dir / "none.inf"); }),
            "INF file not found: '" + (dir / "none.inf").string() + "'");
}

}  // namespace
}  // namespace kelm::inffile
