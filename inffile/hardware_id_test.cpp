/*
 * Checks the splitting of hardware ids and their written form against a table of inputs, then the
 * subsystem id built from its halves. Each table row goes through from_string, a comparison of the
 * resulting fields, to_string, and from_string once more on the written text.
 */
#include "inffile/hardware_id.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kelm::inffile {
namespace {

using Text = std::optional<std::string>;

TEST(InfHardwareID, SplitsIdsAndWritesThemBack) {
  // An empty pair of braces in a row is an unset optional, so the row also demands that the field
  // was not filled by accident.
  const struct {
    std::string text;
    std::string device_type;
    Text vendor, device, subsystem_device, subsystem_vendor, revision, base_class, subclass, interface, custom,
        function_group;
    // Differs from the input where reading drops or normalises something: "MI_00" has no field and
    // vanishes, and "*PNP0303" comes back in keyed form.
    std::string written;
  } cases[] = {
      {"PCI\\VEN_8086&DEV_15BB&SUBSYS_00008086&REV_10", "PCI", "8086", "15BB", "0000", "8086", "10", {}, {}, {}, {}, {},
       "PCI\\VEN_8086&DEV_15BB&SUBSYS_00008086&REV_10"},
      {"USB\\VID_046D&PID_C52B&MI_00", "USB", "046D", "C52B", {}, {}, {}, {}, {}, {}, {}, {}, "USB\\VID_046D&PID_C52B"},
      {"HDAUDIO\\FUNC_01&VEN_10EC&DEV_0295&SUBSYS_10280857", "HDAUDIO", "10EC", "0295", "1028", "0857", {}, {}, {}, {},
       {}, "01", "HDAUDIO\\FUNC_01&VEN_10EC&DEV_0295&SUBSYS_10280857"},
      {"ACPI\\INT33A0", "ACPI", "INT", "33A0", {}, {}, {}, {}, {}, {}, {}, {}, "ACPI\\INT33A0"},
      {"ACPI\\MSFT0101", "ACPI", "MSFT", "0101", {}, {}, {}, {}, {}, {}, {}, {}, "ACPI\\MSFT0101"},
      {"*PNP0303", "*", "PNP", "0303", {}, {}, {}, {}, {}, {}, {}, {}, "*\\VEN_PNP&DEV_0303"},
      {"PCI\\CC_0300", "PCI", {}, {}, {}, {}, {}, "03", "00", {}, {}, {}, "PCI\\CC_0300"},
      {"PCI\\VEN_1002&CC_030001", "PCI", "1002", {}, {}, {}, {}, "03", "00", "01", {}, {}, "PCI\\VEN_1002&CC_030001"},
      {"HID\\VID_046D&PID_C52B", "HID", {}, {}, {}, {}, {}, {}, {}, {}, "VID_046D&PID_C52B", {},
       "HID\\VID_046D&PID_C52B"},
      {"pci\\ven_8086&dev_1234", "pci", {}, {}, {}, {}, {}, {}, {}, {}, "ven_8086&dev_1234", {}, "pci\\ven_8086&dev_1234"},
      {"Monitor\\DEL4065", "Monitor", {}, {}, {}, {}, {}, {}, {}, {}, "DEL4065", {}, "Monitor\\DEL4065"},
      // Lower case is raised, later keys win, unknown keys are dropped.
      {"PCI\\ven_8086&dev_1&DEV_2&Class_x", "PCI", "8086", "2", {}, {}, {}, {}, {}, {}, {}, {}, "PCI\\VEN_8086&DEV_2"},
      {"ACPI\\VEN_INT&DEV_33A0&REV_01", "ACPI", "INT", "33A0", {}, {}, "01", {}, {}, {}, {}, {},
       "ACPI\\VEN_INT&DEV_33A0&REV_01"},
      {"ROOT", "ROOT", {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, "ROOT"},
  };
  for (const auto& c : cases) {
    // Adds the input to a failure message, since the rows share the same assertions.
    SCOPED_TRACE(c.text);
    const auto id = INFHardwareID::from_string(c.text);
    EXPECT_EQ(id.device_type, c.device_type);
    EXPECT_EQ(id.vendor_id, c.vendor);
    EXPECT_EQ(id.device_id, c.device);
    // product_id is another way to reach device_id, so both must agree.
    EXPECT_EQ(id.product_id(), c.device);
    EXPECT_EQ(id.subsystem_device_id, c.subsystem_device);
    EXPECT_EQ(id.subsystem_vendor_id, c.subsystem_vendor);
    EXPECT_EQ(id.revision, c.revision);
    EXPECT_EQ(id.base_class_code, c.base_class);
    EXPECT_EQ(id.subclass_code, c.subclass);
    EXPECT_EQ(id.programming_interface_code, c.interface);
    EXPECT_EQ(id.custom_id, c.custom);
    EXPECT_EQ(id.hdaudio_function_group_type, c.function_group);
    EXPECT_EQ(id.to_string(), c.written);
    // The written form must carry each field that was read, even where it differs from the input
    // text.
    EXPECT_EQ(INFHardwareID::from_string(c.written), id);
  }
}

TEST(InfHardwareID, SubsystemIdFillsAMissingHalf) {
  INFHardwareID id = INFHardwareID::from_string("PCI\\VEN_8086&DEV_15BB");
  EXPECT_EQ(id.subsystem_id(), std::nullopt);
  // Setting one half is enough to make the subsystem id appear, with zeros in front for the
  // missing device half.
  id.subsystem_vendor_id = "8086";
  EXPECT_EQ(id.subsystem_id(), "00008086");
  // to_string goes through subsystem_id, so the filled-in zeros show up in the written id too.
  EXPECT_EQ(id.to_string(), "PCI\\VEN_8086&DEV_15BB&SUBSYS_00008086");
  EXPECT_EQ(id.repr(), "INFHardwareID(PCI\\VEN_8086&DEV_15BB&SUBSYS_00008086)");
}

}  // namespace
}  // namespace kelm::inffile
