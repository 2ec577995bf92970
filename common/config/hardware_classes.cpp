/*
 * Finds the class list in the configuration text and merges inherited values into a class
 * description. Merging is a mutual recursion: inherit_all walks the "Super" list, and inherit_one
 * resolves a copy of one super class through inherit_all before merging its values. Both share the
 * vector of names being resolved, which serves to detect cycles and to limit the depth.
 */
#include "common/config/hardware_classes.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "common/config/backend_config_file.hpp"
#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"

namespace kelm::config {

using types::List;
using types::Map;
using types::Value;

namespace {

constexpr std::string_view kHardwareClassesName = "KELM_HARDWARE_CLASSES";
// Longer chains of super classes are refused rather than resolved on an ever deeper stack.
constexpr std::size_t kMaxHardwareInheritanceDepth = 64;

// The text under `key` of a map, or nothing when missing or not a text.
const std::string* hardware_text_of(const Map& map, std::string_view key) {
  // The result points into the map, so it is good only while that entry stays unchanged.
  const Value* v = map.find(key);
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

const std::string& hardware_class_name(const Map& description) {
  return description.at("Class").as_map().at("Kelm").as_string();
}

void inherit_one(const List& classes, Map& description, const std::string& super_name,
                 std::vector<std::string>& resolving);

void inherit_all(const List& classes, Map& description, std::vector<std::string>& resolving) {
  const Value* supers = description.at("Class").as_map().find("Super");
  if (supers == nullptr) return;
  if (!supers->is_list()) {
    throw std::runtime_error(fmt::format("'Super' of class '{}' is not a list", hardware_class_name(description)));
  }
  // inherit_one writes to the description this list belongs to, so the loop runs over a copy.
  const List names = supers->as_list();
  for (const Value& name : names) {
    if (!name.is_string()) {
      throw std::runtime_error(
          fmt::format("'Super' of class '{}' holds {}", hardware_class_name(description), types::repr(name)));
    }
    // Values merged from one super class count as own values for the next. With supers A (value a)
    // and B (value b) and own value o, the list becomes a, o and then b, a, o.
    inherit_one(classes, description, name.as_string(), resolving);
  }
}

void inherit_one(const List& classes, Map& description, const std::string& super_name,
                 std::vector<std::string>& resolving) {
  const Map* found = nullptr;
  for (const Value& entry : classes) {
    if (hardware_class_name(entry.as_map()) == super_name) {
      found = &entry.as_map();
      break;
    }
  }
  if (found == nullptr) {
    logging::get_logger("kelm.config")
        .error("Super class '{}' of class '{}' not found", super_name, hardware_class_name(description));
    return;
  }
  // The vector holds the path from the starting class down to here, not all classes visited. If A
  // names B and B names A, the message reads "A -> B -> A". Two supers sharing an ancestor are no
  // cycle, since names are popped again.
  if (std::find(resolving.begin(), resolving.end(), super_name) != resolving.end()) {
    std::string chain;
    for (const auto& name : resolving) chain += name + " -> ";
    throw std::runtime_error(fmt::format("super classes form a cycle: {}{}", chain, super_name));
  }
  // The starting class counts too: a chain may hold it and 63 super classes.
  if (resolving.size() >= kMaxHardwareInheritanceDepth) {
    throw std::runtime_error(fmt::format("super classes of class '{}' nested too deep", resolving.front()));
  }
  // Resolving changes the super class, and the list must keep it as read for other classes that
  // inherit from it.
  Map super = *found;
  resolving.push_back(super_name);
  inherit_all(classes, super, resolving);
  resolving.pop_back();

  List own = description.at("Values").as_list();
  std::vector<bool> used(own.size(), false);
  List merged;
  // Super values [a, b] and own values [b, c] give [a, own b, c].
  for (const Value& super_value : super.at("Values").as_list()) {
    const std::string& name = super_value.as_map().at("Kelm").as_string();
    bool taken = false;
    for (std::size_t i = 0; i < own.size(); ++i) {
      // An own value is paired once. If the super class has x twice and the class has it once, the
      // first becomes the own x and the second stays inherited.
      if (used[i] || own[i].as_map().at("Kelm").as_string() != name) continue;
      used[i] = true;
      Map mine = own[i].as_map();
      const std::string* own_ui = hardware_text_of(mine, "UI");
      if (own_ui == nullptr || own_ui->empty()) {
        // When neither side has a display text, "UI" is still set, to an empty text.
        const std::string* ui = hardware_text_of(super_value.as_map(), "UI");
        mine.insert_or_assign("UI", Value(ui != nullptr ? *ui : std::string()));
      }
      merged.emplace_back(std::move(mine));
      taken = true;
      break;
    }
    if (!taken) merged.push_back(super_value);
  }
  for (std::size_t i = 0; i < own.size(); ++i) {
    if (!used[i]) merged.push_back(std::move(own[i]));
  }
  description.insert_or_assign("Values", Value(std::move(merged)));
}

}  // namespace

List parse_audit_hardware_classes(std::string_view text, std::string_view source_name) {
  using exceptions::BackendConfigurationError;
  const std::size_t name = text.find(kHardwareClassesName);
  if (name == std::string_view::npos) {
    throw BackendConfigurationError(fmt::format("no {} in '{}'", kHardwareClassesName, source_name));
  }
  const std::size_t equals = text.find('=', name + kHardwareClassesName.size());
  if (equals == std::string_view::npos) {
    throw BackendConfigurationError(fmt::format("no assignment to {} in '{}'", kHardwareClassesName, source_name));
  }
  Value value = parse_literal_at(text, equals + 1, source_name);
  if (!value.is_list()) {
    throw BackendConfigurationError(fmt::format("{} in '{}' is not a list", kHardwareClassesName, source_name));
  }
  return std::move(value.as_list());
}

void inherit_from_super_classes(const List& classes, Map& class_description, std::optional<std::string> super_name) {
  // Starting with the class itself means that a listed class naming itself as super is reported as
  // a cycle.
  std::vector<std::string> resolving{hardware_class_name(class_description)};
  if (super_name) {
    // The class's own "Super" list is not read on this path, but that of the named super class
    // still is.
    inherit_one(classes, class_description, *super_name, resolving);
  } else {
    inherit_all(classes, class_description, resolving);
  }
}

}  // namespace kelm::config
