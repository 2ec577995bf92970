/*
 * Builds a hardware inventory from collected tool output under the rules of a configuration, and
 * turns it into audit objects. A description in that configuration names a class, its sources and
 * its values; inventory_from_sources hands a source to the reader for its prefix, and the readers
 * fill one shared map from class names to lists of entries. hardwareExtendedInventory then
 * computes further values out of that map, so it needs a gathered inventory first. auditHardware
 * runs the chain between hooks and makes one object per entry. The lshw tree changes on the way,
 * since PCI details are written into it.
 */
#include "legacy/system/posix/inventory.hpp"

#include <time.h>

#include <algorithm>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "common/config/backend_config_file.hpp"
#include "common/exceptions/errors.hpp"
#include "common/objects/audit_hardware.hpp"
#include "common/objects/object_registry.hpp"
#include "common/types/force.hpp"
#include "common/types/patterns.hpp"
#include "common/utils/text.hpp"
#include "legacy/system/hardware_inventory.hpp"
#include "legacy/system/inventory_expression.hpp"
#include "legacy/util/errors.hpp"

namespace kelm::legacy::system::posix {
namespace {

using exceptions::ValueError;
using types::List;
using types::Map;
using types::Value;
using util::general_logger;

std::string entry_text(const Value* value) {
  return value != nullptr && value->is_string() ? value->as_string() : std::string();
}

std::string text_key(const Value& map, std::string_view key) {
  return map.is_map() ? entry_text(map.find(key)) : std::string();
}

// Cuts at the first mark only: "a:b:c" at ':' gives "a" and "b:c". Without a mark the whole text
// comes first and the second part is empty, which callers read as not given.
std::pair<std::string, std::string> split_first(std::string_view text, char mark) {
  const std::size_t at = text.find(mark);
  if (at == std::string_view::npos) return {std::string(text), std::string()};
  return {std::string(text.substr(0, at)), std::string(text.substr(at + 1))};
}

std::vector<std::string> alternatives_of(const std::string& path) {
  std::vector<std::string> alternatives;
  for (const auto& alternative : utils::split(path, "||")) alternatives.emplace_back(utils::trim(alternative));
  return alternatives;
}

// Returns a reference into the description, or to one static empty list, so the description must
// outlive its use.
const List& values_of(const Value& description) {
  static const List kNone;
  const Value* values = description.find("Values");
  return values != nullptr && values->is_list() ? values->as_list() : kNone;
}

// The class list of the inventory, a new empty list when absent (or not a list).
List& class_list(Map& inventory, const std::string& name) {
  Value& list = inventory[name];
  if (!list.is_list()) list = List{};
  return list.as_list();
}

// ---- lshw ------------------------------------------------------------------------------------

std::string node_text(const pugi::xml_node& node) {
  if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) return node.value();
  return node.child_value();
}

bool has_children(const pugi::xml_node& node) { return static_cast<bool>(node.first_child()); }

// The elements named "node" in document order, walked without recursion.
std::vector<pugi::xml_node> lshw_nodes(const pugi::xml_document& document) {
  std::vector<pugi::xml_node> nodes;
  // Goes down to the first child where there is one, otherwise climbs until a node has a next
  // sibling. Climbing past the document gives an empty handle, which ends the loop. Nested nodes
  // are therefore listed after the node that contains them.
  pugi::xml_node current = document.first_child();
  while (current) {
    if (current.type() == pugi::node_element && std::string_view(current.name()) == "node") nodes.push_back(current);
    if (current.first_child()) {
      current = current.first_child();
      continue;
    }
    while (current && !current.next_sibling()) current = current.parent();
    if (current) current = current.next_sibling();
  }
  return nodes;
}

// Appends the PCI table's record for the device to the node as child elements, so that paths and
// filters find them like lshw's own elements. The node is passed by value, but it is a handle, so
// the shared document changes.
void add_pci_details(pugi::xml_node node, const PciTable& pci) {
  if (!has_children(node)) return;
  const pugi::xml_node businfo = node.child("businfo");
  if (!businfo) return;
  const std::string bus = std::string(utils::trim(businfo.child_value()));
  if (bus.rfind("pci@", 0) != 0) return;
  // "pci@0000:00:1f.2" becomes "00:1f.2", the form looked up in the table. A domain other than
  // 0000 stays in the key.
  std::string id = bus.substr(4);
  if (id.rfind("0000:", 0) == 0) id.erase(0, 5);
  const auto record = pci.find(id);
  if (record == pci.end()) return;
  for (const auto& [key, value] : record->second) {
    node.append_child(key.c_str()).append_child(pugi::node_pcdata).set_value(types::to_text(value).c_str());
  }
}

// Tests the filter of a source on one device. A non-empty attribute of the node itself decides
// alone; otherwise one accepting child element is enough, either by its name and text or by its
// attribute of that name.
bool accepts(const pugi::xml_node& node, const std::string& attribute, const std::string& operation) {
  const std::string own = node.attribute(attribute.c_str()).value();
  if (!own.empty()) return apply_value_operation(own, operation).truthy();
  for (const pugi::xml_node child : node.children()) {
    if (child.type() != pugi::node_element) continue;
    if (attribute == child.name() && has_children(child)) {
      if (apply_value_operation(std::string(utils::trim(node_text(child.first_child()))), operation).truthy()) {
        return true;
      }
    }
    const std::string child_attribute = child.attribute(attribute.c_str()).value();
    if (child_attribute.empty()) continue;
    try {
      if (apply_value_operation(child_attribute, operation).truthy()) return true;
    } catch (const std::exception&) {
      // A failure of this test counts as a refusal.
    }
  }
  return false;
}

// "cpu:0" gives "cpu", so one path part matches all numbered siblings. Without a colon, find
// returns npos and substr keeps the whole text.
std::string id_part(const char* id) {
  const std::string_view text(id);
  return std::string(text.substr(0, text.find(':')));
}

// Follows one path such as "core/cpu/size.op" from the device down, keeping all matching elements
// of a level, then reads a value from the last level reached and applies the operation behind the
// dot to it. Null means that no value was found.
Value lshw_value(const pugi::xml_node& device, const std::string& alternative) {
  std::vector<pugi::xml_node> current{device};
  std::string operation;
  for (const std::string& raw_part : utils::split(alternative, '/')) {
    std::string part = raw_part;
    if (const std::size_t dot = part.find('.'); dot != std::string::npos) {
      operation = part.substr(dot + 1);
      part.erase(dot);
    }
    std::vector<pugi::xml_node> collected;
    for (const pugi::xml_node& node : current) {
      const std::size_t before = collected.size();
      for (const pugi::xml_node child : node.children()) {
        if (child.type() != pugi::node_element) continue;
        if (part == child.name() || id_part(child.attribute("id").value()) == part) collected.push_back(child);
      }
      // The class attribute is a fallback, tried only while nothing has been collected for this
      // part.
      if (collected.size() == before && collected.empty()) {
        for (const pugi::xml_node child : node.children()) {
          if (child.type() == pugi::node_element && part == child.attribute("class").value())
            collected.push_back(child);
        }
      }
    }
    // A part without a match does not end the search: the nodes reached so far stay in place. For
    // the path "handle" on a device without such a child, that is the device itself, whose
    // attribute of that name is then read below.
    if (collected.empty()) {
      general_logger().warning("Attribute part '{}' not found", part);
      break;
    }
    current = std::move(collected);
  }
  const std::string whole = std::string(utils::trim(alternative));
  std::optional<std::string> value;
  // A later node overwrites the value of an earlier one, so the last node that has any wins.
  // Within a node the attribute named like the whole alternative goes before "value", and that
  // before a leading text.
  for (const pugi::xml_node& node : current) {
    if (const std::string named(utils::trim(node.attribute(whole.c_str()).value())); !named.empty()) {
      value = named;
    } else if (const std::string plain(utils::trim(node.attribute("value").value())); !plain.empty()) {
      value = plain;
    } else if (const pugi::xml_node first = node.first_child(); first && first.type() == pugi::node_pcdata) {
      value = std::string(utils::trim(first.value()));
    }
  }
  if (!value) return nullptr;
  if (!operation.empty() && !value->empty()) {
    try {
      return apply_value_operation(*value, operation);
    } catch (const std::exception& failure) {
      general_logger().error("Failed to excecute '{}.{}': {}", *value, operation, failure.what());
    }
  }
  return *value;
}

// Reads specs of the form "class:id:attribute.operation", separated by '|'. For
// "disk:cdrom:size.op" the class pattern is "disk", the id pattern "cdrom" and the filter
// "size.op". The returned number of devices decides in dmidecode_source whether records are merged
// into an lshw entry.
std::size_t lshw_source(const std::string& source, const Value& description, const std::string& class_name,
                        Map& inventory, InventorySources& sources) {
  const std::vector<pugi::xml_node> all = lshw_nodes(sources.lshw);
  std::vector<pugi::xml_node> devices;
  for (const std::string& spec : utils::split(source, '|')) {
    const auto [class_pattern_text, rest] = split_first(spec, ':');
    const auto [id_pattern_text, filter] = split_first(rest, ':');
    const types::Pattern class_pattern(class_pattern_text, types::PatternMode::search);
    std::vector<pugi::xml_node> found;
    for (const pugi::xml_node& node : all) {
      if (class_pattern.matches(node.attribute("class").value())) {
        found.push_back(node);
        if (class_pattern_text == "system") break;
      }
    }
    // Has to come before the filter, which may test an element added here.
    for (const pugi::xml_node& node : found) add_pci_details(node, sources.pci);
    if (id_pattern_text.empty()) {
      devices.insert(devices.end(), found.begin(), found.end());
      continue;
    }
    std::string filter_attribute;
    std::string filter_operation;
    if (!filter.empty()) {
      const std::size_t dot = filter.find('.');
      if (dot == std::string::npos) throw ValueError(fmt::format("Bad lshw filter '{}': no operation", filter));
      filter_attribute = filter.substr(0, dot);
      filter_operation = filter.substr(dot + 1);
    }
    const types::Pattern id_pattern(id_pattern_text, types::PatternMode::search);
    for (const pugi::xml_node& node : found) {
      if (id_pattern.matches(node.attribute("id").value()) &&
          (filter.empty() || accepts(node, filter_attribute, filter_operation))) {
        devices.push_back(node);
      }
      // Without a filter the id pattern may also match the class, so a node can enter twice. Its
      // equal entries are reduced to one by remove_duplicate_entries at the end.
      if (filter.empty() && id_pattern.matches(node.attribute("class").value())) devices.push_back(node);
    }
  }
  const List& values = values_of(description);
  for (const pugi::xml_node& device : devices) {
    List& entries = class_list(inventory, class_name);
    entries.emplace_back(Map{});
    // A class without value descriptions gets a single empty entry from this source, however many
    // devices were found.
    if (values.empty()) break;
    for (const Value& value_description : values) {
      const std::string attribute = text_key(value_description, "Kelm");
      const std::string path = text_key(value_description, "Linux");
      if (attribute.empty() || path.empty()) continue;
      for (const std::string& alternative : alternatives_of(path)) {
        Value result = lshw_value(device, alternative);
        const bool found = result.truthy();
        // Each attempt is stored, so when no alternative gives a usable value the attribute still
        // exists with the last result.
        class_list(inventory, class_name).back().as_map().insert_or_assign(attribute, std::move(result));
        if (found) break;
      }
    }
  }
  return devices.size();
}

// ---- dmidecode, hdaudio, lsusb ---------------------------------------------------------------

void dmidecode_source(const std::string& source, const Value& description, const std::string& class_name,
                      std::size_t lshw_count, Map& inventory, const InventorySources& sources) {
  class_list(inventory, class_name);
  for (const std::string& spec : utils::split(source, '|')) {
    const auto [type, filter] = split_first(spec, ':');
    std::string filter_option;
    std::string filter_operation;
    if (const std::size_t dot = filter.find('.'); dot != std::string::npos) {
      filter_option = filter.substr(0, dot);
      filter_operation = filter.substr(dot + 1);
    }
    const Value* records = sources.dmi.find(type);
    if (records == nullptr || !records->is_list()) continue;
    for (const Value& record : records->as_list()) {
      if (!filter_option.empty()) {
        // A record that lacks the tested option, or has it empty, passes the filter; only a
        // present value can be refused.
        const Value* tested = record.find(filter_option);
        if (tested != nullptr && tested->truthy() &&
            !apply_value_operation(types::to_text(*tested), filter_operation).truthy()) {
          continue;
        }
      }
      Map entry;
      for (const Value& value_description : values_of(description)) {
        const std::string path = text_key(value_description, "Linux");
        if (path.empty()) continue;
        const std::string attribute = text_key(value_description, "Kelm");
        for (const std::string& alternative : alternatives_of(path)) {
          const auto [option, operation] = split_first(alternative, '.');
          const Value* found = record.find(option);
          Value& slot = entry[attribute];
          // Can be true only if an earlier value description has the same attribute name, because
          // the loop ends at the first truthy value. A plain option then keeps that value, whereas
          // a successful operation replaces it.
          const bool filled = slot.truthy();
          if (alternative.find('.') != std::string::npos) {
            // An absent option is handed to the operation as an empty text, so the operation may
            // still supply a value.
            const Value input = found != nullptr ? *found : Value(std::string());
            try {
              slot = apply_value_operation(input, operation);
            } catch (const std::exception& failure) {
              general_logger().error("Failed to excecute '{}.{}': {}", types::to_text(input), operation,
                                     failure.what());
              if (!filled) slot = std::string();
            }
          } else if (!filled) {
            slot = found != nullptr ? *found : Value();
          }
          if (slot.truthy()) break;
        }
      }
      List& entries = class_list(inventory, class_name);
      // With exactly one lshw device the record is taken to describe the same item, and its
      // non-empty values go into the class's first entry; empty ones are left out, as they would
      // erase what lshw found. With no device or several, the record becomes an entry of its own.
      if (lshw_count == 1 && !entries.empty()) {
        Map& first = entries.front().as_map();
        for (auto& [key, value] : entry) {
          if (value.truthy()) first.insert_or_assign(key, std::move(value));
        }
      } else {
        entries.emplace_back(std::move(entry));
      }
    }
  }
}

// Makes one entry per codec. The path is used as a plain key, without alternatives or operations,
// and an absent key leaves the attribute out.
void hdaudio_source(const Value& description, const std::string& class_name, Map& inventory,
                    const InventorySources& sources) {
  List entries;
  for (const auto& [codec, record] : sources.codecs) {
    Map entry;
    for (const Value& value_description : values_of(description)) {
      const Value* found = record.find(text_key(value_description, "Linux"));
      if (found != nullptr) entry.insert_or_assign(text_key(value_description, "Kelm"), *found);
    }
    entries.emplace_back(std::move(entry));
  }
  // Replaces the class's list, including entries that an lshw source of the same description added
  // before.
  inventory.insert_or_assign(class_name, std::move(entries));
}

// Follows a path through nested maps. Unlike in lshw_value, an operation works at once on the
// value of its own element, and the next element is looked up in the result. A missing key gives
// an empty text.
Value usb_value(const Value& record, const std::string& path) {
  Value current = record;
  for (const std::string& element : utils::split(path, '/')) {
    const auto [key, operation] = split_first(element, '.');
    const Value* next = current.is_map() ? current.find(key) : nullptr;
    if (next == nullptr) {
      general_logger().error("Key '{}' not found", key);
      return std::string();
    }
    Value found = *next;  // `next` points into `current`
    current = std::move(found);
    // A list becomes one text, ["a", "b"] giving "a, b", before an operation of the same element
    // sees it.
    if (current.is_list()) {
      std::string joined;
      for (const Value& item : current.as_list()) {
        if (!item.is_string()) throw ValueError(fmt::format("Key '{}' holds no texts", key));
        if (!joined.empty() || &item != &current.as_list().front()) joined += ", ";
        joined += item.as_string();
      }
      current = std::move(joined);
    }
    if (element.find('.') != std::string::npos) current = apply_value_operation(current, operation);
  }
  return current;
}

void lsusb_source(const Value& description, const std::string& class_name, Map& inventory,
                  const InventorySources& sources) {
  List entries;
  for (const auto& [device, record] : sources.usb) {
    Map entry;
    for (const Value& value_description : values_of(description)) {
      const std::string path = text_key(value_description, "Linux");
      if (path.empty()) continue;
      Value value;
      // A failure costs only this value, which becomes empty; the device and its other values
      // stay.
      try {
        value = usb_value(record, path);
      } catch (const std::exception& failure) {
        general_logger().warning("Failed to read '{}' of USB device {}: {}", path, device, failure.what());
        value = std::string();
      }
      entry.insert_or_assign(text_key(value_description, "Kelm"), std::move(value));
    }
    entries.emplace_back(std::move(entry));
  }
  inventory.insert_or_assign(class_name, std::move(entries));
}

// Keeps the first of equal entries and leaves the order unchanged. Entries are moved out one by
// one, and the list is replaced at the end.
void remove_duplicate_entries(List& entries) {
  List unique;
  for (Value& entry : entries) {
    if (std::find(unique.begin(), unique.end(), entry) == unique.end()) unique.push_back(std::move(entry));
  }
  entries = std::move(unique);
}

// ---- extension -------------------------------------------------------------------------------

// The value of `attribute` in the first entry of the class that holds a non-empty one.
const Value* first_filled(const Map& inventory, const std::string& class_name, const std::string& attribute) {
  const Value* entries = inventory.find(class_name);
  if (entries == nullptr || !entries->is_list()) return nullptr;
  for (const Value& entry : entries->as_list()) {
    const Value* value = entry.is_map() ? entry.find(attribute) : nullptr;
    if (value != nullptr && value->truthy()) return value;
  }
  return nullptr;
}

// Tests a condition such as "name=^eth" as a search pattern on the first filled value of the
// attribute. A second '=' ends the pattern, so "a=b=c" tests for "b".
bool condition_holds(const Map& inventory, const std::string& class_name, const std::string& condition) {
  const std::size_t first = condition.find('=');
  if (first == std::string::npos) throw ValueError(fmt::format("Bad condition '{}': no '='", condition));
  const std::string attribute = condition.substr(0, first);
  const std::size_t second = condition.find('=', first + 1);
  const std::string pattern =
      condition.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  // A condition with an empty side, such as "=", counts as met.
  if (attribute.empty() || pattern.empty()) return true;
  const Value* tested = first_filled(inventory, class_name, attribute);
  if (tested == nullptr) {
    general_logger().warning(
        "The Value of your condition '{}' doesn't exists, please check your kelmhwaudit.conf.", condition);
    return false;
  }
  return types::Pattern(pattern, types::PatternMode::search).matches(types::to_text(*tested));
}

// Takes the first non-empty value the mapping leads to, class by class, looking only at the last
// entry of each class.
Value candidate_of(const Map& inventory, const Map& mapping) {
  for (const auto& [class_name, attribute] : mapping) {
    const Value* entries = inventory.find(class_name);
    if (entries == nullptr || !entries->is_list() || entries->as_list().empty()) continue;
    const Value& last = entries->as_list().back();
    const Value* value = last.is_map() ? last.find(types::to_text(attribute)) : nullptr;
    if (value != nullptr && value->truthy()) return *value;
  }
  return nullptr;
}

// The computed value; none when the expression holds no "#<mapping>#".
std::optional<Value> extended_value(const Map& inventory, const std::string& expression) {
  // The mapping is the text between the last two '#'. In "#{'A': 'b'}#" they are at 11 and 0, so
  // the 10 characters from 1 on are taken. The test for 0 keeps last - 1 from wrapping around.
  const std::size_t last = expression.rfind('#');
  const std::size_t before =
      last == std::string::npos || last == 0 ? std::string::npos : expression.rfind('#', last - 1);
  if (before == std::string::npos) return std::nullopt;
  const std::string mapping_text = expression.substr(before + 1, last - before - 1);
  const Value mapping = config::parse_literal_at(mapping_text, 0, "hardware-audit expression");
  if (!mapping.is_map()) throw ValueError(fmt::format("The mapping '{}' is no mapping", mapping_text));
  const Value candidate = candidate_of(inventory, mapping.as_map());
  // A null value differs from nullopt: the caller stores the null, but skips the attribute on
  // nullopt.
  if (!candidate.truthy()) return Value();
  std::string substituted = expression;
  const std::string placeholder = "#" + mapping_text + "#";
  const std::string literal = types::quote(types::to_text(candidate));
  // The position moves past the inserted literal, so a candidate that itself contains the
  // placeholder is not replaced again without end.
  for (std::size_t at = 0; (at = substituted.find(placeholder, at)) != std::string::npos; at += literal.size()) {
    substituted.replace(at, placeholder.size(), literal);
  }
  return evaluate_value_expression(substituted);
}

}  // namespace

std::string scan_time() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

Map inventory_from_sources(const List& config, InventorySources& sources) {
  Map inventory;
  for (const Value& description : config) {
    if (!description.is_map()) continue;
    const Value* class_map = description.find("Class");
    if (class_map == nullptr) continue;
    const std::string class_name = text_key(*class_map, "Kelm");
    const std::string linux_sources = text_key(*class_map, "Linux");
    if (class_name.empty() || linux_sources.empty()) continue;
    std::vector<std::string> ordered;
    for (const auto& source : utils::split(linux_sources, ';')) ordered.emplace_back(utils::trim(source));
    // Descending order puts "[lshw]" before "[hdaudio]" and "[dmidecode]". dmidecode_source
    // depends on this, because it uses the lshw count and merges into the entries made by then.
    std::sort(ordered.begin(), ordered.end(), std::greater<>());
    // Starts anew for each description, so a count from another class cannot trigger a merge.
    std::size_t lshw_count = 0;
    for (const std::string& source : ordered) {
      // The prefix selects the reader, and substr removes its 6 or 11 characters. A source with
      // another prefix is passed over.
      if (source.rfind("[lshw]", 0) == 0) {
        lshw_count = lshw_source(source.substr(6), description, class_name, inventory, sources);
      } else if (source.rfind("[dmidecode]", 0) == 0) {
        dmidecode_source(source.substr(11), description, class_name, lshw_count, inventory, sources);
      } else if (source.rfind("[hdaudio]", 0) == 0) {
        hdaudio_source(description, class_name, inventory, sources);
      } else if (source.rfind("[lsusb]", 0) == 0) {
        lsusb_source(description, class_name, inventory, sources);
      }
    }
  }
  for (auto& [class_name, entries] : inventory) {
    if (entries.is_list()) remove_duplicate_entries(entries.as_list());
  }
  inventory.insert_or_assign("SCANPROPERTIES", List{Map{{"scantime", scan_time()}}});
  return inventory;
}

// An empty configuration is logged and gives an empty map, without SCANPROPERTIES, before any
// source is gathered.
Map hardwareInventory(const System& self, const List& config) {
  if (config.empty()) {
    general_logger().error("hardwareInventory: no config given");
    return {};
  }
  InventorySources sources;
  gather_inventory_sources(self, sources);
  return inventory_from_sources(config, sources);
}

// Writes each computed value into the inventory at once, so a later expression can build on an
// earlier result.
Map hardwareExtendedInventory(const List& config, Map inventory) {
  if (config.empty()) {
    general_logger().error("hardwareInventory: no config given");
    return {};
  }
  for (const Value& description : config) {
    if (!description.is_map()) continue;
    const Value* class_map = description.find("Class");
    const std::string class_name = class_map != nullptr ? text_key(*class_map, "Kelm") : std::string();
    if (class_name.empty()) continue;
    for (const Value& value_description : values_of(description)) {
      const std::string expression = text_key(value_description, "Python");
      const std::string condition = text_key(value_description, "Condition");
      // Both texts are required; an expression that should apply in every case needs a condition
      // with an empty side, such as "=".
      if (expression.empty() || condition.empty()) continue;
      if (!condition_holds(inventory, class_name, condition)) continue;
      const std::optional<Value> value = extended_value(inventory, expression);
      if (!value) continue;
      List& entries = class_list(inventory, class_name);
      // A class without entries gets one, so the computed value has a place; all entries receive
      // the same value.
      if (entries.empty()) entries.emplace_back(Map{});
      for (Value& entry : entries) {
        if (entry.is_map()) entry.as_map().insert_or_assign(text_key(value_description, "Kelm"), *value);
      }
    }
  }
  return inventory;
}

// Gathers, extends and completes the inventory in this order, each step taking the map of the one
// before. The hooks get the arguments beforehand, the result afterwards, or the exception of a
// failure.
std::vector<objects::BaseObject> auditHardware(const System& self, const List& config, const std::string& hostId,
                                               util::ProgressSubject* progressSubject) {
  return run_hooked<SystemSpecificHook>(
      self.hooks(), AuditHardwareArguments{config, hostId, progressSubject},
      [&self](AuditHardwareArguments& arguments) {
        // Comes first, so that a host ID it rejects ends the call before the hardware is read.
        const std::string host = types::forceHostId(arguments.hostId);
        objects::set_hardware_config(arguments.config);
        Map inventory = self.hardwareInventory(arguments.config);
        inventory = hardwareExtendedInventory(arguments.config, std::move(inventory));
        inventory = hardwarePredefinedInventory(self, arguments.config, std::move(inventory));
        const objects::ObjectClass& on_host = objects::get_object_type("AuditHardwareOnHost");
        std::vector<objects::BaseObject> result;
        for (const auto& [hardware_class, entries] : inventory) {
          if (hardware_class == "SCANPROPERTIES" || !entries.is_list()) continue;
          for (const Value& entry : entries.as_list()) {
            Map hash{{"hardwareClass", hardware_class}};
            if (entry.is_map()) {
              for (const auto& [attribute, value] : entry.as_map()) hash.insert_or_assign(attribute, value);
            }
            // Set last, so an attribute of the same name in the entry cannot replace the host;
            // hardwareClass, set first, can be replaced.
            hash.insert_or_assign("hostId", host);
            result.push_back(on_host.fromHash(hash));
          }
        }
        return result;
      },
      [](SystemSpecificHook& hook, AuditHardwareArguments arguments) {
        return hook.pre_auditHardware(std::move(arguments));
      },
      [](SystemSpecificHook& hook, const AuditHardwareArguments& arguments, std::vector<objects::BaseObject> result) {
        return hook.post_auditHardware(arguments, std::move(result));
      },
      [](SystemSpecificHook& hook, const AuditHardwareArguments& arguments, const std::exception& failure) {
        hook.error_auditHardware(arguments, failure);
      });
}

}  // namespace kelm::legacy::system::posix
