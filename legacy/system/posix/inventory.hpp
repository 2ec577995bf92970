#pragma once
// The hardware inventory of the POSIX layer: the sources of inventory_sources.hpp mapped onto the
// hardware classes as the hardware-audit configuration describes them (the class's "Linux"
// sources and each value's "Linux" path), the values computed from other classes ("Python" with
// "Condition", applied by the restricted evaluator), and the audit that turns the inventory into
// AuditHardwareOnHost objects.
//
// An inventory maps a class name to its list of entries (attribute name to value); after a run
// "SCANPROPERTIES" holds one entry with the "scantime" of its end (local time).

#include <string>
#include <vector>

#include "common/objects/base_object.hpp"
#include "common/types/value.hpp"
#include "legacy/system/layer.hpp"
#include "legacy/system/posix/inventory_sources.hpp"

namespace kelm::legacy::system::posix {

// The inventory of gathered sources. Fails (ValueError) on an lshw filter without "." and on a
// failing filter operation; failing value operations and missing paths are logged.
types::Map inventory_from_sources(const types::List& config, InventorySources& sources);

// Gathers the sources and maps them; an empty configuration logs an error and gives an empty map.
types::Map hardwareInventory(const System& self, const types::List& config);

// `inventory` with the computed values of the configuration added. A condition without "=", an
// unreadable mapping literal and a failing expression raise ValueError (or the literal reader's
// error); an empty configuration logs an error and gives an empty map.
types::Map hardwareExtendedInventory(const types::List& config, types::Map inventory = {});

// The host's AuditHardwareOnHost objects: the configuration handed to the hardware classes, the
// layer's inventory extended and given its predefined values, one object per entry. Hooked as
// `auditHardware`.
std::vector<objects::BaseObject> auditHardware(const System& self, const types::List& config, const std::string& hostId,
                                               util::ProgressSubject* progressSubject = nullptr);

// The local time as "YYYY-MM-DD HH:MM:SS".
std::string scan_time();

}  // namespace kelm::legacy::system::posix
