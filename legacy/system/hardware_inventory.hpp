#pragma once
// The layer-independent step of the hardware inventory that fills the predefined values (the
// firmware facts of the selected layer).

#include <optional>

#include "common/types/value.hpp"
#include "legacy/system/layer.hpp"

namespace kelm::legacy::system {

// `values` (a new map when absent) with every attribute that the hardware-audit configuration
// `config` marks as predefined set in every device map of its class; a class the inventory lacks
// gets one device map. Known values: BIOS.UEFIBootActive, BIOS.SecureBootActive and
// BIOS.SecureBootWindowsCA2023; any other, and one whose operation fails, is set to null with a
// log line. An empty configuration gives an empty map.
types::Map hardwarePredefinedInventory(const System& self, const types::List& config,
                                       std::optional<types::Map> values = std::nullopt);

}  // namespace kelm::legacy::system
