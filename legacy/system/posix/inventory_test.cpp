/*
 * Drives the inventory in three stages: entries built from parsed sources by
 * inventory_from_sources, values added afterwards by hardwareExtendedInventory, and the full
 * auditHardware call with its hooks. Cases are written as configuration literals that
 * description() parses, so a table row shows a class description next to the printed entries it
 * must yield. The first stage works on fixture_sources and runs no program; AuditHardwareTest
 * stubs the programs instead. The tests keep two kinds of failure apart: a device value that
 * cannot be worked out is logged and the run goes on, while a malformed filter, pattern or
 * extension raises an exception.
 */
#include "legacy/system/posix/inventory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/config/backend_config_file.hpp"
#include "common/exceptions/errors.hpp"
#include "common/logging/levels.hpp"
#include "common/testing/log_capture.hpp"
#include "common/testing/stub_system.hpp"
#include "common/types/patterns.hpp"
#include "legacy/system/posix/inventory_test_util.hpp"
#include "legacy/system/posix/posix.hpp"
#include "legacy/system/select/select.hpp"

namespace kelm::legacy::system::posix {
namespace {

using system::testing::fixture_lines;
using types::List;
using types::Map;
using types::Value;

// A class description as the hardware-audit configuration writes it, read through the literal
// reader so that the tests show the configuration's own form.
Value description(const std::string& literal) { return config::parse_literal_at(literal, 0, "test"); }

// The sources of the fixtures: the recorded lshw and lspci outputs, the written lsusb and dmidecode
// outputs and two codecs.
void fixture_sources(InventorySources& sources) {
  // The caller passes the sources in to be filled because a pugi::xml_document cannot be copied.
  parse_lshw_output(fixture_lines("lshw.xml"), sources.lshw);
  sources.pci = parse_lspci_output(fixture_lines("lspci.txt"));
  sources.usb = parse_lsusb_output(fixture_lines("lsusb.txt"));
  sources.dmi = parse_dmidecode_output(fixture_lines("dmidecode.txt"));
  // Both codecs are written without a revision, which lets a case show how a key that a codec
  // lacks is treated.
  sources.codecs = Map{{"card0codec#0", parse_codec_file("Codec: Realtek ALC257\nVendor Id: 0x10ec0257\n")},
                       {"card0codec#2", parse_codec_file("Codec: Intel Kabylake HDMI\nVendor Id: 0x8086280b\n")}};
}

// The printed form of a literal that may hold None, which the literal reader does not take.
std::string expected_repr(const std::string& literal) {
  std::string marked = literal;
  for (std::size_t at; (at = marked.find("None")) != std::string::npos;) marked.replace(at, 4, "'<none>'");
  // Printing through the same repr as the inventory removes differences in quotes and spacing
  // between the written literal and the result.
  std::string printed = types::repr(description(marked));
  for (std::size_t at; (at = printed.find("'<none>'")) != std::string::npos;) printed.replace(at, 8, "None");
  return printed;
}

// The inventory without its scan time.
Map without_scan_time(Map inventory) {
  // The time differs on each run and would spoil comparisons. The check on erase also makes sure
  // that the entry was there, even when no device was found.
  EXPECT_TRUE(inventory.erase("SCANPROPERTIES"));
  return inventory;
}

struct InventoryCase {
  const char* name;
  const char* description;
  const char* expected;  // the class list's literal; none: the class is absent
};

// Missing values differ by source, and the rows pin each form: an lshw value that is not found
// prints None, a codec key that is not found is left out of the entry, and a DMI or USB value that
// is not found is an empty text.
TEST(HardwareInventory, EntriesOfEachSource) {
  // In the USB row, idVendor starts as a one-item list; split()[0] leaves 0x1d6b, replace drops
  // the 0x and upper() gives 1D6B. In the memory row, Size.isdigit() passes the two modules whose
  // size was read as a number and refuses the third, whose Size is a text. Sources joined by ";"
  // fill one entry together: in the system row the name comes from the id in lshw and the serial
  // number from the DMI record.
  const InventoryCase cases[] = {
      {"lshw nodes by class, values by child, setting id and PCI detail",
       R"j({"Class": {"Kelm": "NETWORK_CONTROLLER", "Linux": "[lshw]network"}, "Values": [
           {"Kelm": "name", "Linux": "product"}, {"Kelm": "vendorId", "Linux": "vendorId"},
           {"Kelm": "subsystemDeviceId", "Linux": "subsystemDeviceId"},
           {"Kelm": "macAddress", "Linux": "serial"}, {"Kelm": "driver", "Linux": "configuration/driver"},
           {"Kelm": "ip", "Linux": "configuration/ip"}, {"Kelm": "kind", "Linux": "description.upper()"}]})j",
       R"j([{"name": "Virtio 1.0 network device", "vendorId": "1AF4", "subsystemDeviceId": "1041",
            "macAddress": None, "driver": "virtio-pci", "ip": None, "kind": "ETHERNET CONTROLLER"},
           {"name": None, "vendorId": None, "subsystemDeviceId": None, "macAddress": "02:fc:00:00:00:01",
            "driver": "virtio_net", "ip": "192.0.2.2", "kind": "ETHERNET INTERFACE"}])j"},
      {"alternatives: the first non-empty one wins",
       R"j({"Class": {"Kelm": "NIC", "Linux": "[lshw]network"}, "Values": [
           {"Kelm": "name", "Linux": "product || description"}]})j",
       R"j([{"name": "Virtio 1.0 network device"}, {"name": "Ethernet interface"}])j"},
      {"id pattern with a child-text filter",
       R"j({"Class": {"Kelm": "NIC", "Linux": "[lshw]network:virtio:logicalname.startswith('eth')"}, "Values": [
           {"Kelm": "name", "Linux": "logicalname"}]})j",
       R"j([{"name": "eth0"}])j"},
      {"a filter that refuses every node",
       R"j({"Class": {"Kelm": "NIC", "Linux": "[lshw]network:virtio:logicalname.startswith('wlan')"}, "Values": [
           {"Kelm": "name", "Linux": "logicalname"}]})j",
       nullptr},
      {"a filter on a child's attribute; its failures refuse",
       R"j({"Class": {"Kelm": "CONTROLLER", "Linux": "[lshw]storage:storage:units.startswith('bi')|storage:storage:units.int()"},
           "Values": [{"Kelm": "name", "Linux": "product"}]})j",
       R"j([{"name": "Virtio 1.0 block device"}])j"},
      {"without a filter the id pattern also takes the class",
       R"j({"Class": {"Kelm": "DISK", "Linux": "[lshw]disk:disk"}, "Values": [
           {"Kelm": "device", "Linux": "logicalname"}, {"Kelm": "driver", "Linux": "configuration/driver"}]})j",
       R"j([{"device": "/", "driver": "virtio_blk"}])j"},
      {"a class without values gets one empty entry",
       R"j({"Class": {"Kelm": "PROCESSOR", "Linux": "[lshw]processor|memory"}, "Values": []})j", R"j([{}])j"},
      {"the first system node with the DMI values copied over it",
       R"j({"Class": {"Kelm": "COMPUTER_SYSTEM", "Linux": "[dmidecode]System Information;[lshw]system"}, "Values": [
           {"Kelm": "name", "Linux": "id"}, {"Kelm": "vendor", "Linux": "vendor||Manufacturer"},
           {"Kelm": "description", "Linux": "description"}, {"Kelm": "serialNumber", "Linux": "Serial Number"}]})j",
       R"j([{"name": "vm", "vendor": "LENOVO", "description": "Computer", "serialNumber": "PF1ABCDE"}])j"},
      {"DMI records by filter, with operations and their logged failures",
       R"j({"Class": {"Kelm": "MEMORY_MODULE", "Linux": "[dmidecode]Memory Device:Size.isdigit()"}, "Values": [
           {"Kelm": "capacity", "Linux": "Size"}, {"Kelm": "vendor", "Linux": "Manufacturer.upper()"},
           {"Kelm": "width", "Linux": "Total Width.lower()"}, {"Kelm": "slot", "Linux": "Slot||Locator"},
           {"Kelm": "missing", "Linux": "Nothing.upper()"}]})j",
       R"j([{"capacity": 8589934592, "vendor": "SAMSUNG", "width": "", "slot": "ChannelA-DIMM0", "missing": ""},
           {"capacity": 17179869184, "vendor": "MICRON", "width": "", "slot": "ChannelB-DIMM0", "missing": ""}])j"},
      {"a DMI filter without an operation filters nothing",
       R"j({"Class": {"Kelm": "BOARD", "Linux": "[dmidecode]Base Board Information:Version|BIOS Information"},
           "Values": [{"Kelm": "vendor", "Linux": "Manufacturer||Vendor"}]})j",
       R"j([{"vendor": "LENOVO"}])j"},
      {"codecs by their keys",
       R"j({"Class": {"Kelm": "AUDIO_CODEC", "Linux": "[hdaudio]"}, "Values": [
           {"Kelm": "name", "Linux": "codec"}, {"Kelm": "vendorId", "Linux": "vendorId"},
           {"Kelm": "revision", "Linux": "revision"}]})j",
       R"j([{"name": "Realtek ALC257", "vendorId": "10EC"}, {"name": "Intel Kabylake HDMI", "vendorId": "8086"}])j"},
      {"USB walks: lists joined, operations, missing keys and lists of maps",
       R"j({"Class": {"Kelm": "USB_DEVICE", "Linux": "[lsusb]"}, "Values": [
           {"Kelm": "vendorId", "Linux": "device/idVendor.split()[0].replace('0x', '').upper()"},
           {"Kelm": "attributes", "Linux": "configuration/bmAttributes"},
           {"Kelm": "missing", "Linux": "nothing/here"}, {"Kelm": "endpoints", "Linux": "endpoint"}]})j",
       R"j([{"vendorId": "1D6B", "attributes": "0xe0, Self Powered, Remote Wakeup", "missing": "", "endpoints": ""},
           {"vendorId": "046D", "attributes": "0xa0, (Bus Powered), Remote Wakeup", "missing": "", "endpoints": ""},
           {"vendorId": "0BDA", "attributes": "", "missing": "", "endpoints": ""}])j"},
      {"sources of unknown kinds and classes without Linux sources are left out",
       R"j({"Class": {"Kelm": "OTHER", "Linux": "[hwinfo]disk"}, "Values": []})j", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kelm::testing::LogCapture log;
    InventorySources sources;
    // The sources are parsed again for each row, so no row depends on what an earlier one did with
    // them.
    fixture_sources(sources);
    const Value class_description = description(c.description);
    const Map inventory = without_scan_time(inventory_from_sources(List{class_description}, sources));
    const std::string class_name = class_description.as_map().at("Class").as_map().at("Kelm").as_string();
    if (c.expected == nullptr) {
      // A class that found no device has no key at all, not an empty list. On failure the whole
      // inventory is printed to show what was found instead.
      EXPECT_EQ(inventory.find(class_name), nullptr) << types::repr(Value(inventory));
    } else {
      // ASSERT leaves the test function before at() is reached for an absent class, so the rows
      // after such a failure do not run.
      ASSERT_NE(inventory.find(class_name), nullptr);
      // Comparing printed forms also checks the types: the integer 8589934592 and the text
      // '8589934592' print differently.
      EXPECT_EQ(types::repr(inventory.at(class_name)), expected_repr(c.expected));
    }
  }
}

TEST(HardwareInventory, LoggedFailuresAndTheScanTime) {
  kelm::testing::LogCapture log;
  InventorySources sources;
  fixture_sources(sources);
  // One class for each of three sources, each with a value that cannot be worked out; the call
  // must still return an inventory.
  const Map inventory = inventory_from_sources(
      List{description(R"j({"Class": {"Kelm": "NIC", "Linux": "[lshw]network:virtio"}, "Values": [
           {"Kelm": "a", "Linux": "nothing/serial"}, {"Kelm": "b", "Linux": "serial.nosuch()"}]})j"),
           description(R"j({"Class": {"Kelm": "MEM", "Linux": "[dmidecode]Memory Device"}, "Values": [
           {"Kelm": "w", "Linux": "Total Width.lower()"}]})j"),
           description(
               R"j({"Class": {"Kelm": "USB", "Linux": "[lsusb]"}, "Values": [{"Kelm": "m", "Linux": "x/y"}]})j")},
      sources);
  EXPECT_TRUE(log.contains(logging::WARNING, "Attribute part 'nothing' not found"));
  // The message shows the value that the path led to, not the path itself.
  EXPECT_TRUE(log.contains(logging::ERROR,
                           "Failed to excecute '02:fc:00:00:00:01.nosuch()': 'str' object has no operation 'nosuch'"));
  // Total Width was stored as the integer 64, so an operation for texts does not apply to it.
  EXPECT_TRUE(log.contains(logging::ERROR, "Failed to excecute '64.lower()': 'int' object has no operation 'lower'"));
  EXPECT_TRUE(log.contains(logging::ERROR, "Key 'x' not found"));
  // For an lshw value, a failed operation keeps the text as it was before the operation. The
  // failed DMI operations in EntriesOfEachSource give an empty text instead.
  EXPECT_EQ(inventory.at("NIC").as_list().at(0).as_map().at("b"), Value("02:fc:00:00:00:01"));
  const List& scan = inventory.at("SCANPROPERTIES").as_list();
  ASSERT_EQ(scan.size(), 1U);
  // Only the shape of the time is checked, since its value depends on the clock.
  EXPECT_TRUE(
      types::Pattern(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$)").matches(scan[0].as_map().at("scantime").as_string()));
}

TEST(HardwareInventory, FailuresThatEndTheRun) {
  // An lshw filter needs an operation, so a bare logicalname raises, whereas a DMI filter without
  // one is accepted and filters nothing. An unknown operation raises in a filter but is only
  // logged in a value. The class pattern of the last row has an unclosed parenthesis and is no
  // valid regular expression.
  const char* const cases[] = {
      R"j({"Class": {"Kelm": "NIC", "Linux": "[lshw]network:virtio:logicalname"}, "Values": []})j",
      R"j({"Class": {"Kelm": "NIC", "Linux": "[lshw]network:virtio:logicalname.nosuch()"}, "Values": []})j",
      R"j({"Class": {"Kelm": "MEM", "Linux": "[dmidecode]Memory Device:Size.nosuch()"}, "Values": []})j",
      R"j({"Class": {"Kelm": "NIC", "Linux": "[lshw]net(work"}, "Values": []})j",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    InventorySources sources;
    fixture_sources(sources);
    EXPECT_THROW(inventory_from_sources(List{description(c)}, sources), exceptions::ValueError);
  }
}

TEST(HardwareInventory, IdenticalDevicesCountOnce) {
  InventorySources sources;
  // d0 and d1 differ only in their id, which no value reads, so both give {'n': 'X'} and one entry
  // remains. d2 shows that a different device is kept, in document order.
  parse_lshw_output({"<node id='a' class='system'>", "<node id='d0' class='disk'><product>X</product></node>",
                     "<node id='d1' class='disk'><product>X</product></node>",
                     "<node id='d2' class='disk'><product>Y</product></node>", "</node>"},
                    sources.lshw);
  const Map inventory = inventory_from_sources(
      List{description(
          R"j({"Class": {"Kelm": "DISK", "Linux": "[lshw]disk"}, "Values": [{"Kelm": "n", "Linux": "product"}]})j")},
      sources);
  EXPECT_EQ(types::repr(inventory.at("DISK")), "[{'n': 'X'}, {'n': 'Y'}]");
}

// A first alternative that is found but empty leaves the second to the device node itself.
TEST(HardwareInventory, AnAlternativeFoundEmptyFallsBackToTheDevice) {
  InventorySources sources;
  parse_lshw_output({"<node id='c' class='processor'><capabilities></capabilities><product>CPU</product></node>"},
                    sources.lshw);
  // If the second alternative were looked up below the empty capabilities element, it would find
  // no product there and 'n' could not be 'CPU'.
  const Map inventory = inventory_from_sources(
      List{description(R"j({"Class": {"Kelm": "CPU", "Linux": "[lshw]processor"},
                           "Values": [{"Kelm": "n", "Linux": "capabilities||product"}]})j")},
      sources);
  EXPECT_EQ(types::repr(inventory.at("CPU")), "[{'n': 'CPU'}]");
}

// value_description is one element of a Values list; the loop in ExtendedValues wraps it in a
// COMPUTER_SYSTEM class description.
struct ExtensionCase {
  const char* name;
  const char* value_description;
  const char* inventory;
  const char* expected;
};

// A pair of the mapping is passed over when its class or key is absent: in the second row NONE is
// no class and BASE_BOARD has no 'missing', so COMPUTER_SYSTEM supplies the value. A value
// description without a condition or without a mapping leaves the inventory as it was.
TEST(HardwareInventory, ExtendedValues) {
  // The two products differ and only the second vendor is filled, so the results reveal which
  // entry supplied a value.
  const char* const kInventory =
      R"j({"BASE_BOARD": [{"product": "X1 Carbon (20KH)"}, {"product": "T480s (20L8)"}],
          "COMPUTER_SYSTEM": [{"vendor": ""}, {"vendor": "LENOVO"}]})j";
  // In the first row the mapping between the # marks stands for the last product, and split('
  // (')[0] keeps what precedes the bracket. The result goes into both COMPUTER_SYSTEM entries
  // although the first has an empty vendor, so the condition is decided for the class and not
  // entry by entry. A condition of "=" alone holds, even for a class without entries; the last row
  // then creates one entry whose model is None.
  const ExtensionCase cases[] = {
      {"the last entry's value through the expression, in every entry",
       R"j({"Kelm": "model", "Python": "#{'BASE_BOARD':'product'}#.split(' (')[0]", "Condition": "vendor=LEN"})j",
       kInventory,
       R"j({"BASE_BOARD": [{"product": "X1 Carbon (20KH)"}, {"product": "T480s (20L8)"}],
           "COMPUTER_SYSTEM": [{"vendor": "", "model": "T480s"}, {"vendor": "LENOVO", "model": "T480s"}]})j"},
      {"the first mapping pair with a value is used",
       R"j({"Kelm": "model", "Python": "#{'NONE':'x','BASE_BOARD':'missing','COMPUTER_SYSTEM':'vendor'}#.lower()",
           "Condition": "="})j",
       kInventory,
       R"j({"BASE_BOARD": [{"product": "X1 Carbon (20KH)"}, {"product": "T480s (20L8)"}],
           "COMPUTER_SYSTEM": [{"vendor": "", "model": "lenovo"}, {"vendor": "LENOVO", "model": "lenovo"}]})j"},
      {"a condition that does not hold",
       R"j({"Kelm": "model", "Python": "#{'BASE_BOARD':'product'}#", "Condition": "vendor=^DELL"})j", kInventory,
       kInventory},
      {"a condition on a missing value",
       R"j({"Kelm": "model", "Python": "#{'BASE_BOARD':'product'}#", "Condition": "serial=x"})j", kInventory,
       kInventory},
      {"no condition", R"j({"Kelm": "model", "Python": "#{'BASE_BOARD':'product'}#"})j", kInventory, kInventory},
      {"no mapping", R"j({"Kelm": "model", "Python": "'x'.upper()", "Condition": "="})j", kInventory, kInventory},
      {"a mapping without candidate, and a class without entries",
       R"j({"Kelm": "model", "Python": "#{'NONE':'x'}#.upper()", "Condition": "="})j", R"j({})j",
       R"j({"COMPUTER_SYSTEM": [{"model": None}]})j"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kelm::testing::LogCapture log;
    const List config{description(std::string(R"j({"Class": {"Kelm": "COMPUTER_SYSTEM"}, "Values": [)j") +
                                  c.value_description + "]}")};
    // The result is the whole inventory, so classes that the configuration does not extend, such
    // as BASE_BOARD, must come back unchanged.
    const Map result = hardwareExtendedInventory(config, description(c.inventory).as_map());
    EXPECT_EQ(types::repr(Value(result)), expected_repr(c.expected));
  }
  // The captures of the loop ended with their rows, so the missing condition value is provoked
  // once more to check the text of its warning.
  kelm::testing::LogCapture log;
  hardwareExtendedInventory(
      List{description(R"j({"Class": {"Kelm": "COMPUTER_SYSTEM"}, "Values": [
          {"Kelm": "m", "Python": "#{'BASE_BOARD':'product'}#", "Condition": "serial=x"}]})j")},
      description(kInventory).as_map());
  EXPECT_TRUE(log.contains(
      logging::WARNING, "The Value of your condition 'serial=x' doesn't exists, please check your kelmhwaudit.conf."));
}

TEST(HardwareInventory, ExtensionFailuresEndTheRun) {
  // In turn: a condition without "=", a mapping pair without its second half, an unknown
  // operation, and a list where the mapping should be.
  const char* const cases[] = {
      R"j({"Kelm": "m", "Python": "#{'BASE_BOARD':'product'}#", "Condition": "vendor"})j",
      R"j({"Kelm": "m", "Python": "#{'BASE_BOARD':}#", "Condition": "="})j",
      R"j({"Kelm": "m", "Python": "#{'BASE_BOARD':'product'}#.nosuch()", "Condition": "="})j",
      R"j({"Kelm": "m", "Python": "#['BASE_BOARD']#", "Condition": "="})j",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    const List config{description(std::string(R"j({"Class": {"Kelm": "X"}, "Values": [)j") + c + "]}")};
    // BASE_BOARD does have a product here, so a well-formed mapping can be resolved and the
    // exception comes from the malformed part. Its type is left open.
    EXPECT_ANY_THROW(hardwareExtendedInventory(config, Map{{"BASE_BOARD", List{Map{{"product", "p"}}}}}));
  }
}

TEST(HardwareInventory, NoConfiguration) {
  kelm::testing::LogCapture log;
  const System layer = select_system("linux");
  EXPECT_EQ(hardwareInventory(layer, List{}), Map{});
  // Without a configuration even the inventory passed in is dropped: a map with the class A comes
  // back empty.
  EXPECT_EQ(hardwareExtendedInventory(List{}, Map{{"A", List{}}}), Map{});
  EXPECT_TRUE(log.contains(logging::ERROR, "hardwareInventory: no config given"));
}

// The audit through the layer: programs answering with the fixtures, the firmware facts below the
// system root.
class AuditHardwareTest : public ::testing::Test {
 protected:
  AuditHardwareTest() {
    stubs_.output("lshw", system::testing::inventory_fixture("lshw.xml"));
    stubs_.output("lspci", system::testing::inventory_fixture("lspci.txt"));
    stubs_.output("lsusb", system::testing::inventory_fixture("lsusb.txt"));
    stubs_.output("dmidecode", system::testing::inventory_fixture("dmidecode.txt"));
    // The BIOS class in config_ names no Linux source, so its UEFIBootActive value cannot come
    // from the four programs; this file, present but empty, stands for the firmware's side.
    stubs_.system_file("/sys/firmware/efi/runtime", "");
  }
  // Members are built in the order of their declaration, so the stubs are in place before
  // select_system runs.
  kelm::testing::StubSystem stubs_{{"lshw", "lspci", "lsusb", "dmidecode"}, {"lshw", "lspci", "lsusb", "dmidecode"}};
  System layer_ = select_system("linux");
  // Together these yield four objects from the fixtures: one computer system, the two memory
  // modules whose Size is a number, and one BIOS. The Hooks test relies on that count.
  List config_{
      description(
          R"j({"Class": {"Kelm": "COMPUTER_SYSTEM", "Type": "STRUCTURAL", "Linux": "[lshw]system;[dmidecode]System Information"},
          "Values": [{"Kelm": "name", "Type": "varchar(100)", "Scope": "g", "Linux": "id"},
                     {"Kelm": "vendor", "Type": "varchar(50)", "Scope": "g", "Linux": "Manufacturer"},
                     {"Kelm": "serialNumber", "Type": "varchar(50)", "Scope": "i", "Linux": "Serial Number"}]})j"),
      description(
          R"j({"Class": {"Kelm": "MEMORY_MODULE", "Type": "STRUCTURAL", "Linux": "[dmidecode]Memory Device:Size.isdigit()"},
          "Values": [{"Kelm": "capacity", "Type": "bigint", "Scope": "g", "Linux": "Size"},
                     {"Kelm": "deviceLocator", "Type": "varchar(50)", "Scope": "i", "Linux": "Locator"}]})j"),
      description(R"j({"Class": {"Kelm": "BIOS", "Type": "STRUCTURAL"},
          "Values": [{"Kelm": "UEFIBootActive", "Type": "tinyint", "Scope": "i", "predefined": True}]})j")};
};

TEST_F(AuditHardwareTest, ObjectsOfEveryEntry) {
  const auto objects = auditHardware(layer_, config_, "client.example.org");
  std::vector<std::string> shown;
  for (const auto& object : objects) {
    std::string line = types::to_text(object.get("hardwareClass")) + " " + types::to_text(object.get("hostId"));
    // The three classes have different fields, so a field is shown only where the object has it
    // and it is not null; one loop then prints them all.
    for (const char* field : {"name", "vendor", "serialNumber", "capacity", "deviceLocator", "UEFIBootActive"}) {
      if (object.hasField(field) && !object.get(field).is_null())
        line += fmt::format(" {}={}", field, types::repr(object.get(field)));
    }
    shown.push_back(line);
  }
  // ElementsAre fixes the order too: classes as in the configuration, and memory modules as
  // dmidecode lists them.
  EXPECT_THAT(shown, ::testing::ElementsAre(
                         "COMPUTER_SYSTEM client.example.org name='vm' vendor='LENOVO' serialNumber='PF1ABCDE'",
                         "MEMORY_MODULE client.example.org capacity=8589934592 deviceLocator='ChannelA-DIMM0'",
                         "MEMORY_MODULE client.example.org capacity=17179869184 deviceLocator='ChannelB-DIMM0'",
                         "BIOS client.example.org UEFIBootActive=1"));
}

// Records each hook call as text, and changes both the arguments and the result so that the test
// can see whether auditHardware uses what a hook returns.
struct RecordingHook : SystemSpecificHook {
  AuditHardwareArguments pre_auditHardware(AuditHardwareArguments arguments) override {
    calls.push_back("pre " + arguments.hostId);
    // The later hooks and the objects must show this host and not the one that the caller passed.
    arguments.hostId = "other.example.org";
    return arguments;
  }
  std::vector<objects::BaseObject> post_auditHardware(const AuditHardwareArguments& arguments,
                                                      std::vector<objects::BaseObject> result) override {
    calls.push_back(fmt::format("post {} {}", arguments.hostId, result.size()));
    // Keeps the first object alone. The range starts at begin() + 1, so the result must hold at
    // least one object, which config_ provides.
    result.erase(result.begin() + 1, result.end());
    return result;
  }
  void error_auditHardware(const AuditHardwareArguments& arguments, const std::exception& failure) override {
    calls.push_back(fmt::format("error {} {}", arguments.hostId, failure.what()));
  }
  std::vector<std::string> calls;
};

TEST_F(AuditHardwareTest, Hooks) {
  // The test keeps its own shared_ptr, so the recorded calls can still be read after the hook is
  // removed.
  auto hook = std::make_shared<RecordingHook>();
  addSystemHook(hook);
  const auto objects = auditHardware(layer_, config_, "client.example.org");
  ASSERT_EQ(objects.size(), 1U);
  EXPECT_EQ(objects[0].get("hostId"), Value("other.example.org"));
  stubs_.exit_code("dmidecode", 1);
  // The error hook only observes: the exception must still reach the caller.
  EXPECT_THROW(auditHardware(layer_, config_, "client.example.org"), std::exception);
  removeSystemHook(hook.get());
  // Two calls for each run: pre and post for the first, pre and error for the second.
  ASSERT_EQ(hook->calls.size(), 4U);
  EXPECT_EQ(hook->calls[0], "pre client.example.org");
  // The count of 4 is taken before the hook cuts the result, while the caller sees the single
  // object left over.
  EXPECT_EQ(hook->calls[1], "post other.example.org 4");
  // Only the start is compared, because the rest is the message of the failure.
  EXPECT_THAT(hook->calls[3], ::testing::StartsWith("error other.example.org "));
}

}  // namespace
}  // namespace kelm::legacy::system::posix
