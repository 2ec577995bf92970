#pragma once
// The class list of the hardware-audit configuration as data: the list literal assigned to
// KELM_HARDWARE_CLASSES (read, never executed) and the merge of super classes into a class.
// Both the daemon's reader and the legacy config-data backend build on these; each keeps its own
// file lookup, locale files and checks.
//
// A class description is a map with "Class" (a map with "Kelm", the class name, "Type" and an
// optional "Super" list of class names) and "Values" (a list of maps, each with "Kelm", the
// value name, and optionally "UI", its display text).

#include <optional>
#include <string>
#include <string_view>

#include "common/types/value.hpp"

namespace kelm::config {

// The list literal assigned to KELM_HARDWARE_CLASSES in `text`. Raises
// kelm::exceptions::BackendConfigurationError when there is none or it is not a list.
types::List parse_audit_hardware_classes(std::string_view text, std::string_view source_name);

// Resolves the inheritance of `class_description` in place: its values become those of its super
// classes (the farthest ancestors first, a later super class in front of an earlier one) followed
// by its own; its own definition of an inherited value takes the inherited position and the
// inherited display text when it has none. `classes` is the whole list read from the file (each
// checked to have "Class" with "Kelm" and "Values" of maps with "Kelm"); with `super_name` only
// that one super class is merged. A super class not in the list is logged as an error and
// skipped. Raises std::runtime_error for a "Super" that is not a list of names or a cycle.
void inherit_from_super_classes(const types::List& classes, types::Map& class_description,
                                std::optional<std::string> super_name = std::nullopt);

}  // namespace kelm::config
