/*
 * Fills in the predefined attributes of a hardware inventory by asking the given system layer for
 * firmware facts. The configuration is walked class by class and attribute by attribute; each
 * attribute marked as predefined is looked up and written into the device maps of its class. An
 * unknown attribute or a failing lookup yields null and a log line, so one bad value does not stop
 * the others.
 */
#include "legacy/system/hardware_inventory.hpp"

#include "legacy/util/errors.hpp"

namespace kelm::legacy::system {
namespace {

using util::general_logger;

// The text under `key` of a map value; empty for anything else.
std::string text_at(const types::Value& map, std::string_view key) {
  if (!map.is_map()) return {};
  const types::Value* value = map.find(key);
  return value != nullptr && value->is_string() ? value->as_string() : std::string();
}

// Null stands for a value that is not known here, which the caller tells apart from a fact that is
// simply false.
types::Value predefined_value(const System& self, const std::string& hardware_class, const std::string& attribute) {
  if (hardware_class != "BIOS") return nullptr;
  if (attribute == "UEFIBootActive") return self.inUEFIMode();
  if (attribute == "SecureBootActive") return self.getUEFISecureBootEnabled();
  if (attribute == "SecureBootWindowsCA2023") {
    for (const auto& certificate : self.getUEFISecureBootCertificates()) {
      const std::string subject = ssl::subject_rfc4514(certificate.get());
      general_logger().debug("Checking UEFI Secure Boot certificate: {}", subject);
      // The comma belongs to the comparison: it ends the common name, so a longer name that merely
      // starts the same way does not match. It also means that a further subject part must follow.
      if (subject.rfind("CN=Windows UEFI CA 2023,", 0) == 0) return true;
    }
    return false;
  }
  return nullptr;
}

}  // namespace

types::Map hardwarePredefinedInventory(const System& self, const types::List& config, std::optional<types::Map> values) {
  general_logger().info("Collecting hardware inventory predefined values");
  if (config.empty()) {
    general_logger().error("hardwareInventory: no config given");
    return {};
  }
  // Values passed in are taken over and extended, so classes the configuration does not mention
  // stay as they were.
  types::Map inventory = values ? std::move(*values) : types::Map{};
  for (const types::Value& description : config) {
    if (!description.is_map()) continue;
    const types::Value* class_map = description.find("Class");
    const std::string hardware_class = class_map != nullptr ? text_at(*class_map, "Kelm") : std::string();
    if (hardware_class.empty()) continue;
    general_logger().debug("Processing class '{}'", hardware_class);
    const types::Value* attributes = description.find("Values");
    if (attributes == nullptr || !attributes->is_list()) continue;
    for (const types::Value& attribute_description : attributes->as_list()) {
      const types::Value* predefined = attribute_description.is_map() ? attribute_description.find("predefined") : nullptr;
      if (predefined == nullptr || !predefined->truthy()) continue;
      const std::string attribute = text_at(attribute_description, "Kelm");
      types::Value value;
      try {
        value = predefined_value(self, hardware_class, attribute);
        if (value.is_null()) {
          general_logger().warning("Predefined value for '{}.{}' not found.", hardware_class, attribute);
        }
      } catch (const std::exception& failure) {
        general_logger().error("Error getting predefined value for '{}.{}': {}", hardware_class, attribute,
                               failure.what());
        // A failed lookup still stores null below, so the attribute is present in the inventory
        // either way.
        value = nullptr;
      }
      types::Value& devices = inventory[hardware_class];
      // A class that is new, or holds something other than a list, becomes a list with one empty
      // device map to receive the value. An existing list keeps its length, so an empty one stays
      // empty.
      if (!devices.is_list()) devices = types::List{types::Map{}};
      for (types::Value& device : devices.as_list()) {
        if (device.is_map()) device.as_map()[attribute] = value;
      }
    }
  }
  return inventory;
}

}  // namespace kelm::legacy::system
