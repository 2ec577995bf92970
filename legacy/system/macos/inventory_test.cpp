/*
 * Checks the inventory from tool text to audit objects, in stages that build on each other. The
 * parser tests read fixture outputs into trees and look values up by path. The mapping tests hand
 * such trees, with one class description at a time, to inventory_from_trees and compare the device
 * lists. The fixture class at the end puts stub programs in place of the tools and goes through a
 * selected layer, so running the tools and the hand-over to the audit are covered too.
 */
#include "legacy/system/macos/inventory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/config/backend_config_file.hpp"
#include "common/exceptions/errors.hpp"
#include "common/logging/levels.hpp"
#include "common/testing/log_capture.hpp"
#include "common/testing/stub_system.hpp"
#include "common/utils/text.hpp"
#include "legacy/system/posix/inventory.hpp"
#include "legacy/system/select/select.hpp"

namespace kelm::legacy::system::macos {
namespace {

using types::List;
using types::Map;
using types::Value;

// The tool outputs written for these tests after the tools' published layouts.
std::string tool_fixture(const std::string& name) {
  // The environment variable wins when it is set; otherwise the path comes from __FILE__, which
  // may be relative and then resolves only from the directory the compiler was started in.
  const char* source = std::getenv("VOZARERID_SOURCE_DIR");
  const std::string root = source != nullptr ? std::string(source) + "/legacy/system/macos"
                                             : std::filesystem::path(__FILE__).parent_path().string();
  return kelm::testing::read_file(root + "/testdata/" + name);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (const auto line : utils::split_lines(text)) lines.emplace_back(line);
  return lines;
}

Value literal(const std::string& text) { return config::parse_literal_at(text, 0, "test"); }

TEST(MacosTrees, Profiler) {
  const Map tree = parse_profiler_output(lines_of(tool_fixture("system_profiler.txt")));
  // Sizes are expected in steps of 1024 (16 * 1024^3 is 17179869184) and the clock speed in steps
  // of 1000, as a float. The last two paths find nothing for different reasons: `Hardware` has no
  // key `Memory` of its own, and `deeper` would have to lie below a number.
  const std::pair<const char*, Value> cases[] = {
      {"Hardware//Hardware Overview//Memory", std::int64_t{16} * 1024 * 1024 * 1024},
      {"Hardware//Hardware Overview//Processor Speed", 2.4e9},
      {"Hardware//Hardware Overview//L2 Cache (per Core)", 256 * 1024},
      {"Hardware//Hardware Overview//Serial Number (system)", "C02XK0ABJHD3"},
      {"Hardware//Hardware Overview//Model Identifier", "MacBookPro15,2"},
      // Commas around a value are dropped.
      {"Memory//Memory Slots//BANK 0/ChannelA-DIMM0//Part Number", "0x483943434E4E4E384A544D4C41522D4E544D"},
      // A smaller indentation closes the sections before the value is stored.
      {"Memory//Memory Slots//ECC", "Disabled"},
      {"Memory//Memory Slots//BANK 2/ChannelB-DIMM1//Size", "Empty"},
      {"Hardware//Memory", Value()},
      {"Hardware//Hardware Overview//Memory//deeper", Value()},
  };
  for (const auto& [path, expected] : cases) {
    SCOPED_TRACE(path);
    // The repr carries the type as well as the value: a number left as text would show quotes and
    // fail here.
    EXPECT_EQ(types::repr(get_tree_value(tree, path)), types::repr(expected));
  }
}

TEST(MacosTrees, Sysctl) {
  const Map tree = parse_sysctl_output(lines_of(tool_fixture("sysctl.txt")));
  // Values stay text in this tree; a class entry that wants a number converts it itself, as
  // `ncpu.int()` does in the mapping cases.
  EXPECT_EQ(get_tree_value(tree, "hw//ncpu"), Value("8"));
  // Only the dots of the key make sections: machdep.cpu.brand_string becomes three levels, while
  // the dot in 2.40GHz stays in the value.
  EXPECT_EQ(get_tree_value(tree, "machdep//cpu//brand_string"), Value("Intel(R) Core(TM) i5-8279U CPU @ 2.40GHz"));
  EXPECT_EQ(get_tree_value(tree, "a line without a colon"), Value());
  EXPECT_THAT(tree.entries(), ::testing::SizeIs(3));
}

TEST(MacosTrees, Ioreg) {
  const Map tree = parse_ioreg_output(lines_of(tool_fixture("ioreg.txt")));
  // The keys keep the bars and blanks drawn before them, and their quotes, so a path has to repeat
  // them exactly. Plain numbers come back as integers. CPU1@1 is found beside CPU0@0 and not below
  // AppleACPICPU, because a node at a smaller column closes the deeper ones.
  const std::pair<const char*, Value> cases[] = {
      {"Root//\"IOKitBuildVersion\"", "\"Darwin Kernel Version 19.6.0\""},
      {"MacBookPro15,2//|   \"IOPlatformSerialNumber\"", "\"C02XK0ABJHD3\""},
      // The children of the root node sit beside it.
      {"AppleACPIPlatformExpert//| |   \"name\"", "<\"acpi\">"},
      {"AppleACPIPlatformExpert//CPU0@0//| | |   \"processor-index\"", 0},
      {"AppleACPIPlatformExpert//CPU0@0//AppleACPICPU//| |       \"IOCPUNumber\"", 0},
      {"AppleACPIPlatformExpert//CPU1@1//| |     \"processor-index\"", 1},
  };
  for (const auto& [path, expected] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(types::repr(get_tree_value(tree, path)), types::repr(expected));
  }
}

TEST(MacosTrees, SetAndGet) {
  Map tree;
  set_tree_value(tree, {"a", "b"}, "c", 1);
  // Finds `a` and `b` already there and must add to them; creating them anew would lose `c`.
  set_tree_value(tree, {"a", "b"}, "d", 2);
  set_tree_value(tree, {"a"}, "e", "x");
  EXPECT_EQ(types::repr(Value(tree)), "{'a': {'b': {'c': 1, 'd': 2}, 'e': 'x'}}");
  // A section where a plain value was replaces it; a path through a plain value finds nothing.
  set_tree_value(tree, {"a", "e"}, "f", 3);
  EXPECT_EQ(get_tree_value(tree, "a//e//f"), Value(3));
  EXPECT_EQ(get_tree_value(tree, "a//b//c//z"), Value());
}

// A null `expected` and "[]" are different results: the class missing from the inventory, or
// present without a device.
struct MappingCase {
  const char* name;
  const char* description;
  const char* expected;  // the class's device list without "state" and "type"; none: absent
};

TEST(MacosInventory, ClassesOntoTheTrees) {
  // In the first case the sections below Memory Slots are the devices, while its plain value ECC
  // is not one; `Clock||Speed` falls through to Speed, and the value without an OSX entry leaves
  // no key. In the sysctl case `|` separates paths: `hw` itself is the device, and neither the
  // plain value `hw//ncpu` nor the missing `nothing` adds one. For ioreg the device is the node
  // below CPU0@0, where IOCPUNumber sits.
  const MappingCase cases[] = {
      {"profiler devices with a filter and alternatives",
       R"j({"Class": {"Kelm": "MEMORY_MODULE", "OSX": "[profiler]Memory//Memory Slots:Type.startswith('LP')"},
           "Values": [{"Kelm": "capacity", "OSX": "Size"}, {"Kelm": "speed", "OSX": "Clock||Speed"},
                      {"Kelm": "vendor", "OSX": "Maker||Vendor"}, {"Kelm": "part", "OSX": "Part Number.lower()"},
                      {"Kelm": "noOSX"}]})j",
       "[{'capacity': 8589934592, 'speed': 2133000000, 'vendor': None, 'part': "
       "'0x483943434e4e4e384a544d4c41522d4e544d'}, "
       "{'capacity': 8589934592, 'speed': 2133000000, 'vendor': None, 'part': '-'}]"},
      {"a device without the filter attribute passes",
       R"j({"Class": {"Kelm": "SYSTEM", "OSX": "[profiler]Hardware:Shape.startswith('x')"},
           "Values": [{"Kelm": "model", "OSX": "Model Identifier.split(',')[0]"}]})j",
       "[{'model': 'MacBookPro15'}]"},
      {"a failing attribute expression stores the empty text",
       R"j({"Class": {"Kelm": "CPU", "OSX": "[profiler]Hardware"},
           "Values": [{"Kelm": "cores", "OSX": "Total Number of Cores.lower()"}]})j",
       "[{'cores': ''}]"},
      {"sysctl: the named section is the one device",
       R"j({"Class": {"Kelm": "COMPUTER", "OSX": "[sysctl]hw|hw//ncpu|nothing"},
           "Values": [{"Kelm": "cpus", "OSX": "ncpu.int()"}, {"Kelm": "model", "OSX": "model"}]})j",
       "[{'cpus': 8, 'model': 'MacBookPro15,2'}]"},
      {"ioreg nodes below a path",
       R"j({"Class": {"Kelm": "PROCESSOR", "OSX": "[ioreg]AppleACPIPlatformExpert//CPU0@0"},
           "Values": [{"Kelm": "number", "OSX": "| |       \"IOCPUNumber\""}]})j",
       "[{'number': 0}]"},
      {"paths that find nothing give an empty list",
       R"j({"Class": {"Kelm": "NONE", "OSX": "[profiler]Nothing|Hardware//Hardware Overview//Memory"}, "Values": []})j",
       "[]"},
      {"an unknown tool gives nothing", R"j({"Class": {"Kelm": "NONE", "OSX": "[wmi]Win32"}, "Values": []})j", "[]"},
      {"a class without an OSX entry is absent",
       R"j({"Class": {"Kelm": "LINUX_ONLY", "Linux": "[lshw]x"}, "Values": []})j", nullptr},
  };
  const Map profiler = parse_profiler_output(lines_of(tool_fixture("system_profiler.txt")));
  const Map sysctl = parse_sysctl_output(lines_of(tool_fixture("sysctl.txt")));
  const Map ioreg = parse_ioreg_output(lines_of(tool_fixture("ioreg.txt")));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kelm::testing::LogCapture log;
    const Value description = literal(c.description);
    const Map result = inventory_from_trees(List{description}, profiler, sysctl, ioreg);
    const std::string class_name = description.as_map().at("Class").as_map().at("Kelm").as_string();
    // This entry is expected in each result, also when the class itself is absent.
    EXPECT_THAT(result.at("SCANPROPERTIES").as_list(), ::testing::SizeIs(1));
    if (c.expected == nullptr) {
      EXPECT_EQ(result.find(class_name), nullptr);
      continue;
    }
    ASSERT_NE(result.find(class_name), nullptr);
    List devices = result.at(class_name).as_list();
    for (Value& device : devices) {
      // Both marks are the same for each device, so they are checked and removed here and the
      // cases list only mapped attributes.
      EXPECT_EQ(device.as_map().at("state"), Value("1"));
      EXPECT_EQ(device.as_map().at("type"), Value("AuditHardwareOnHost"));
      device.as_map().erase("state");
      device.as_map().erase("type");
    }
    EXPECT_EQ(types::repr(Value(devices)), c.expected);
  }
}

TEST(MacosInventory, Failures) {
  const Map profiler = parse_profiler_output(lines_of(tool_fixture("system_profiler.txt")));
  kelm::testing::LogCapture log;
  // The value is put in front of the operation, so the core count 4 gives `4.lower()`, which an
  // integer does not have. Such a failure in an attribute is only a warning, and the mapping goes
  // on with the empty text.
  inventory_from_trees(List{literal(R"j({"Class": {"Kelm": "CPU", "OSX": "[profiler]Hardware"},
                                        "Values": [{"Kelm": "c", "OSX": "Total Number of Cores.lower()"}]})j")},
                       profiler, {}, {});
  EXPECT_TRUE(log.contains(logging::WARNING,
                           "Class CPU: Failed to excecute '4.lower()': 'int' object has no operation 'lower'"));
  // Failures in the class entry end the call instead. The filter must name an attribute that is
  // present, since a device without it passes unfiltered.
  for (const char* description :
       {R"j({"Class": {"Kelm": "X", "OSX": "profiler Hardware"}, "Values": []})j",
        R"j({"Class": {"Kelm": "X", "OSX": "[profiler]Hardware:Model Name.nosuch()"}, "Values": []})j"}) {
    SCOPED_TRACE(description);
    EXPECT_THROW(inventory_from_trees(List{literal(description)}, profiler, {}, {}), exceptions::ValueError);
  }
}

// The layer selected as "darwin" runs the three tools (stand-ins printing the fixtures) and audits
// through its own inventory with the firmware facts of a Mac.
class MacosLayerInventoryTest : public ::testing::Test {
 protected:
  MacosLayerInventoryTest() {
    stubs_.output("system_profiler", tool_fixture("system_profiler.txt"));
    stubs_.output("sysctl", tool_fixture("sysctl.txt"));
    stubs_.output("ioreg", tool_fixture("ioreg.txt"));
  }
  // Declared before layer_, so the stubs exist before the layer is selected and outlive it.
  kelm::testing::StubSystem stubs_{{"system_profiler", "sysctl", "ioreg"}, {"system_profiler", "sysctl", "ioreg"}};
  System layer_ = select_system("Darwin");
};

TEST_F(MacosLayerInventoryTest, AuditThroughTheLayer) {
  // BIOS has no OSX entry, so the inventory leaves it out; the audit fills its predefined values
  // from the layer's fixed firmware answers, UEFI boot true and Secure Boot false.
  const List config{
      literal(R"j({"Class": {"Kelm": "COMPUTER_SYSTEM", "Type": "STRUCTURAL", "OSX": "[sysctl]hw"},
                  "Values": [{"Kelm": "model", "Type": "varchar(50)", "Scope": "g", "OSX": "model"}]})j"),
      literal(R"j({"Class": {"Kelm": "BIOS", "Type": "STRUCTURAL"},
                  "Values": [{"Kelm": "UEFIBootActive", "Type": "tinyint", "Scope": "i", "predefined": True},
                             {"Kelm": "SecureBootActive", "Type": "tinyint", "Scope": "i", "predefined": True}]})j")};
  const Map inventory = layer_.hardwareInventory(config);
  EXPECT_EQ(types::repr(inventory.at("COMPUTER_SYSTEM")),
            "[{'model': 'MacBookPro15,2', 'state': '1', 'type': 'AuditHardwareOnHost'}]");
  // Two classes still cost one run of each tool, in this order.
  ASSERT_THAT(stubs_.calls(), ::testing::SizeIs(3));
  // Only the two ends of the long list of data types are compared; a change in the middle passes.
  EXPECT_THAT(stubs_.calls()[0], ::testing::StartsWith("system_profiler [SPParallelATADataType] [SPAudioDataType] "));
  EXPECT_THAT(stubs_.calls()[0], ::testing::EndsWith(" [SPUSBDataType] [SPSoftwareDataType]"));
  EXPECT_EQ(stubs_.calls()[1], "sysctl [-a]");
  EXPECT_EQ(stubs_.calls()[2], "ioreg [-l]");

  std::vector<std::string> shown;
  for (const auto& object : posix::auditHardware(layer_, config, "mac.example.org")) {
    std::string line = types::to_text(object.get("hardwareClass"));
    for (const char* field : {"model", "UEFIBootActive", "SecureBootActive"}) {
      // The two classes have different fields, and a field may be null; both kinds are left out so
      // that a line shows just what was filled in.
      if (object.hasField(field) && !object.get(field).is_null())
        line += fmt::format(" {}={}", field, types::repr(object.get(field)));
    }
    shown.push_back(line);
  }
  EXPECT_THAT(shown, ::testing::ElementsAre("COMPUTER_SYSTEM model='MacBookPro15,2'",
                                            "BIOS UEFIBootActive=1 SecureBootActive=0"));
}

TEST_F(MacosLayerInventoryTest, AMissingToolFailsAndSilentToolsGiveNothing) {
  const List config{literal(R"j({"Class": {"Kelm": "C", "OSX": "[sysctl]hw"}, "Values": []})j")};
  // No output means no `hw` section, which gives an empty device list and not an error.
  stubs_.output("sysctl", "");
  EXPECT_EQ(types::repr(layer_.hardwareInventory(config).at("C")), "[]");
  // The class reads only sysctl, yet the call fails, because the three tools are run whatever the
  // entries name.
  stubs_.remove("ioreg");
  EXPECT_ANY_THROW(layer_.hardwareInventory(config));
}

}  // namespace
}  // namespace kelm::legacy::system::macos
