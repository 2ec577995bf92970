#pragma once
// The macOS layer's hardware inventory: the text outputs of `system_profiler`, `sysctl -a` and
// `ioreg -l` read into trees of named sections, and the trees mapped onto the hardware classes by
// the "OSX" entries of the hardware-audit configuration. The result has the form of the Linux
// inventory (class name to device maps, plus "SCANPROPERTIES").
//
// A tree is a map whose values are sections (maps) or plain values. Where a section is wanted and
// a plain value sits, the section replaces it; a path through a plain value finds nothing.

#include <string>
#include <string_view>
#include <vector>

#include "common/types/value.hpp"
#include "legacy/system/layer.hpp"

namespace kelm::legacy::system::macos {

inline constexpr std::string_view HIERARCHY_SEPARATOR = "//";

// Stores `value` under `key` in the section that `sections` names from the top, creating the
// sections that are missing.
void set_tree_value(types::Map& tree, const std::vector<std::string>& sections, const std::string& key,
                    types::Value value);
// The value (section or plain) at the "//"-separated path; null when a key is missing or a plain
// value is in the way.
types::Value get_tree_value(const types::Map& tree, std::string_view path);

// Sections by indentation, "key: value" lines as `removeUnit` values (commas around them dropped).
types::Map parse_profiler_output(const std::vector<std::string>& lines);
// "a.b.c: value" as the text value at a//b//c.
types::Map parse_sysctl_output(const std::vector<std::string>& lines);
// "+-o Name  <class ...>" lines open sections by their column, "key = value" lines store
// `removeUnit` values in the open section.
types::Map parse_ioreg_output(const std::vector<std::string>& lines);

// The inventory of the three trees for the configuration's "OSX" entries. ValueError for an "OSX"
// class entry without "]" and for a filter expression that cannot be applied.
types::Map inventory_from_trees(const types::List& config, const types::Map& profiler, const types::Map& sysctl,
                                const types::Map& ioreg);

// Runs the three tools and maps their trees; an empty configuration logs an error and gives an
// empty map. A tool that cannot be started fails the call.
types::Map hardwareInventory(const System& self, const types::List& config);

}  // namespace kelm::legacy::system::macos
