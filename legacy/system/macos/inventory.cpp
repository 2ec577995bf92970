/*
 * Builds a hardware inventory on macOS from the text output of three command line tools. Their
 * output is split into lines, and a parser for each format turns it into a nested map; all the
 * parsers store through set_tree_value. The configuration then drives the second half: for each
 * class it names a source and paths, the devices found there become result maps, and their
 * attributes are looked up with get_tree_value. The parsers and the mapping step start no tools
 * themselves, so they can be run on captured text.
 */
#include "legacy/system/macos/inventory.hpp"

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/system/process.hpp"
#include "common/utils/text.hpp"
#include "common/utils/text_encoding.hpp"
#include "legacy/system/inventory_expression.hpp"
#include "legacy/system/posix/inventory.hpp"
#include "legacy/util/errors.hpp"
#include "legacy/util/quantities.hpp"
#include "legacy/util/value_texts.hpp"

namespace kelm::legacy::system::macos {
namespace {

using types::List;
using types::Map;
using types::Value;
using util::general_logger;

// These limit the system_profiler report, so a "[profiler]" entry of the configuration can only
// reach sections that one of these types produces.
constexpr std::string_view kProfilerDataTypes[] = {
    "SPParallelATADataType", "SPAudioDataType",       "SPBluetoothDataType",    "SPCameraDataType",
    "SPCardReaderDataType",  "SPEthernetDataType",    "SPDiscBurningDataType",  "SPFibreChannelDataType",
    "SPFireWireDataType",    "SPDisplaysDataType",    "SPHardwareDataType",     "SPHardwareRAIDDataType",
    "SPMemoryDataType",      "SPNVMeDataType",        "SPNetworkDataType",      "SPParallelSCSIDataType",
    "SPPowerDataType",       "SPSASDataType",         "SPSerialATADataType",    "SPStorageDataType",
    "SPThunderboltDataType", "SPUSBDataType",         "SPSoftwareDataType"};

std::size_t leading_white_space(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && utils::kBlanks.find(line[n]) != std::string_view::npos) ++n;
  return n;
}

// The indentation and key stacks of the profiler and ioreg readers; the indentation stack holds
// −1 at its bottom, which no line pops.
struct SectionStack {
  // Always one entry longer than `keys`, as both are pushed and popped together.
  std::vector<long> indents{-1};
  std::vector<std::string> keys;

  // Closes sections at the same depth or deeper: with 0 and 4 open, a line at 4 closes the second
  // and leaves the first. The indent must not be negative, or the bottom entry would go too.
  void close_to(long indent) {
    while (indent <= indents.back()) {
      indents.pop_back();
      keys.pop_back();
    }
  }
  void open(long indent, std::string key) {
    indents.push_back(indent);
    keys.push_back(std::move(key));
  }
};

std::vector<std::string> tool_output(const std::vector<std::string>& args) {
  kelm::system::ProcessOptions options;
  options.args = args;
  options.stdin_mode = kelm::system::Stdio::null;
  options.stdout_mode = kelm::system::Stdio::pipe;
  const auto output = kelm::system::Popen(std::move(options)).communicate();
  std::vector<std::string> lines;
  for (const auto line : utils::split_lines(output.standard_output)) {
    // Asks for replacement of bytes that are not UTF-8, so one odd device name need not cost the
    // whole listing.
    lines.push_back(utils::decode_text(line, "utf-8", "replace"));
  }
  return lines;
}

bool empty_value(const Value& value) { return !value.truthy(); }

// A missing key, a value that is not text and a `map` that is no map all give an empty string.
std::string text_key(const Value& map, std::string_view key) {
  const Value* found = map.is_map() ? map.find(key) : nullptr;
  return found != nullptr && found->is_string() ? found->as_string() : std::string();
}

}  // namespace

// Walks down `sections`, creating maps as needed, and stores the value under `key` in the last
// one. With no sections the key lands at the top of the tree.
void set_tree_value(Map& tree, const std::vector<std::string>& sections, const std::string& key, Value value) {
  Map* current = &tree;
  for (const std::string& section : sections) {
    Value& slot = (*current)[section];
    // A plain value in the way gives place to a map: after "a: 1", the sysctl line "a.b: 2" leaves
    // only {b: 2} under "a".
    if (!slot.is_map()) slot = Map{};
    current = &slot.as_map();
  }
  current->insert_or_assign(key, std::move(value));
}

// Follows the path one key at a time. An absent key, a null on the way and a path that goes on
// below a plain value all end in a null Value, so callers need no separate check for existence.
Value get_tree_value(const Map& tree, std::string_view path) {
  const Map* current = &tree;
  const Value* found = nullptr;
  for (const std::string& key : utils::split(path, HIERARCHY_SEPARATOR)) {
    if (current == nullptr) return nullptr;
    found = current->find(key);
    if (found == nullptr || found->is_null()) return nullptr;
    current = found->is_map() ? &found->as_map() : nullptr;
  }
  return found != nullptr ? *found : Value();
}

// A line "Key:" opens a section, and "Key: value" is stored below the sections open at that point.
// For "Memory:" at indent 0 and "Type: X" at indent 4, the value lands under Memory, Type.
// Sections that receive no values leave no trace in the tree.
Map parse_profiler_output(const std::vector<std::string>& lines) {
  Map tree;
  SectionStack stack;
  for (const std::string& line : lines) {
    const auto indent = static_cast<long>(leading_white_space(line));
    // The first colon divides the line, so "Time: 10:30" has the key "Time" and keeps "10:30"
    // together.
    const std::size_t colon = line.find(':');
    // Must come before close_to: a blank line has indent 0 and would otherwise close all open
    // sections.
    if (colon == std::string::npos) continue;
    std::string key(utils::trim(std::string_view(line).substr(0, colon)));
    const std::string_view rest = utils::trim(std::string_view(line).substr(colon + 1));
    // Done for values as well as headings, so a value at the indent of an open section ends that
    // section and is stored beside it.
    stack.close_to(indent);
    if (rest.empty()) {
      stack.open(indent, std::move(key));
      continue;
    }
    set_tree_value(tree, stack.keys, key, util::removeUnit(std::string(utils::trim(rest, ","))));
  }
  return tree;
}

Map parse_sysctl_output(const std::vector<std::string>& lines) {
  Map tree;
  for (const std::string& line : lines) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // The last part of the dotted name is the key and the others are sections: "hw.memsize: 1024"
    // stores "1024" as text under hw, memsize.
    std::vector<std::string> path = utils::split(std::string_view(line).substr(0, colon), '.');
    const std::string key = std::move(path.back());
    path.pop_back();
    set_tree_value(tree, path, key, std::string(utils::trim(std::string_view(line).substr(colon + 1))));
  }
  return tree;
}

// Lines with "+-o " open a node, whose depth is the position of that mark; lines with "=" are
// properties of the node opened last.
Map parse_ioreg_output(const std::vector<std::string>& lines) {
  Map tree;
  SectionStack stack;
  for (const std::string& raw : lines) {
    const std::string_view line = utils::trim(raw);
    // Drops the braces around property blocks, and with them properties whose value ends in a
    // brace.
    if (line.empty() || line.back() == '{' || line.back() == '}') continue;
    const std::size_t node_mark = line.find("+-o ");
    const std::size_t equals = line.find('=');
    const std::string_view first = utils::trim(line.substr(0, equals));
    if (node_mark == std::string_view::npos) {
      if (equals == std::string_view::npos) continue;
      set_tree_value(tree, stack.keys, std::string(first),
                     util::removeUnit(std::string(utils::trim(line.substr(equals + 1)))));
      continue;
    }
    stack.close_to(static_cast<long>(node_mark));
    // Skips the mark but not its blank, which the trim below removes: "+-o Root  <class X>" gives
    // "Root". `first` stops at the first "=" and may be shorter than the mark's position, where
    // substr would throw.
    const std::string_view name = node_mark + 3 <= first.size() ? first.substr(node_mark + 3) : std::string_view();
    stack.open(static_cast<long>(node_mark), std::string(utils::trim(name.substr(0, name.find('<')))));
  }
  return tree;
}

// Maps the parsed trees to result classes. An entry has the form
// "[source]path:attribute.expression|path", the filter after the colon being optional, and each
// map found below a path becomes one device of the class.
Map inventory_from_trees(const List& config, const Map& profiler, const Map& sysctl, const Map& ioreg) {
  Map result;
  for (const Value& description : config) {
    if (!description.is_map()) continue;
    const Value* class_map = description.find("Class");
    if (class_map == nullptr || !class_map->is_map() || class_map->as_map().empty()) continue;
    if (!class_map->as_map().contains("Kelm") || !class_map->as_map().contains("OSX")) continue;
    const std::string class_name = types::to_text(class_map->as_map().at("Kelm"));
    const std::string entry = types::to_text(class_map->as_map().at("OSX"));
    general_logger().info("Processing class '{}' : '{}'", class_name, entry);
    // Set before any device is looked for, so a class without devices still appears with an empty
    // list. A class configured twice starts afresh, and the later description wins.
    result.insert_or_assign(class_name, List{});
    const std::size_t bracket = entry.find(']');
    // A malformed entry ends the whole inventory with an exception, unlike the incomplete
    // descriptions skipped above.
    if (bracket == std::string::npos) {
      throw exceptions::ValueError(fmt::format("Class {}: bad OSX entry '{}'", class_name, entry));
    }
    // For "[profiler]Memory" the bracket is at 9, and the 8 characters from 1 on are "profiler".
    // At bracket 0 the length would wrap around and take in the rest of the entry.
    const std::string source = bracket > 0 ? entry.substr(1, bracket - 1) : std::string();
    for (const std::string& single_class : utils::split(std::string_view(entry).substr(bracket + 1), '|')) {
      std::string path = single_class;
      std::string filter_attribute;
      std::string filter_expression;
      if (const std::size_t colon = single_class.find(':'); colon != std::string::npos) {
        path = single_class.substr(0, colon);
        const std::string filter = single_class.substr(colon + 1);
        // "Disks:Type.expr" filters on "Type" with "expr"; a filter without a dot is ignored.
        if (const std::size_t dot = filter.find('.'); dot != std::string::npos) {
          filter_attribute = filter.substr(0, dot);
          filter_expression = filter.substr(dot + 1);
        }
      }
      Value data;
      if (source == "profiler") {
        data = get_tree_value(profiler, path);
      } else if (source == "sysctl") {
        // A sysctl subtree is taken as a single device, named after its path, whereas the children
        // of a profiler or ioreg subtree are the devices.
        data = Map{{path, get_tree_value(sysctl, path)}};
      } else if (source == "ioreg") {
        data = get_tree_value(ioreg, path);
      }
      if (!data.is_map() || data.as_map().empty()) continue;
      for (const auto& [device_name, device] : data.as_map()) {
        // Passes over plain values that stand beside the devices, and the null of a sysctl path
        // that was not found.
        if (!device.is_map()) continue;
        general_logger().debug("found device {} for singleclass {}", device_name, path);
        if (!filter_attribute.empty()) {
          const Value* own = device.find(filter_attribute);
          // A device that lacks the attribute, or has it empty, passes the filter; only a present
          // value for which the expression gives something falsy excludes it.
          if (own != nullptr && own->truthy() &&
              !apply_value_operation(types::to_text(*own), filter_expression).truthy()) {
            continue;
          }
        }
        Map device_map;
        const Value* values = description.find("Values");
        // Without a usable "Values" list the loop does not run, but the device is still recorded
        // with its state and type.
        for (const Value& attribute : values != nullptr && values->is_list() ? values->as_list() : List{}) {
          const Value* osx = attribute.is_map() ? attribute.find("OSX") : nullptr;
          if (osx == nullptr) continue;
          const std::string name = text_key(attribute, "Kelm");
          // Alternatives are tried from left to right until one is filled. Every attempt is
          // stored, so when none is filled the last empty value remains.
          for (const std::string& raw_alternative : utils::split(types::to_text(*osx), "||")) {
            const std::string alternative(utils::trim(raw_alternative));
            // The first dot starts the expression, so the path before it cannot contain one.
            const std::size_t dot = alternative.find('.');
            const Value value = get_tree_value(device.as_map(), alternative.substr(0, dot));
            Value stored = value;
            if (dot != std::string::npos) {
              const std::string expression = alternative.substr(dot + 1);
              try {
                stored = apply_value_operation(value, expression);
              } catch (const std::exception& failure) {
                general_logger().warning("Class {}: Failed to excecute '{}.{}': {}", class_name, types::to_text(value),
                                         expression, failure.what());
                // A failed expression counts as an empty result, and the next alternative gets its
                // turn.
                stored = std::string();
              }
            }
            // Must be determined before `stored` is moved from.
            const bool filled = !empty_value(stored);
            device_map.insert_or_assign(name, std::move(stored));
            if (filled) break;
          }
        }
        // Written after the configured attributes, so these two values replace attributes of the
        // same names.
        device_map.insert_or_assign("state", "1");
        device_map.insert_or_assign("type", "AuditHardwareOnHost");
        result[class_name].as_list().emplace_back(std::move(device_map));
      }
    }
  }
  // Added last, and therefore replaces a configured class of that name.
  result.insert_or_assign("SCANPROPERTIES", List{Map{{"scantime", posix::scan_time()}}});
  general_logger().debug("Result of hardware inventory: {}", types::repr(Value(result)));
  return result;
}

Map hardwareInventory(const System& /*self*/, const List& config) {
  // Returns before any tool is started, with a map that lacks even SCANPROPERTIES.
  if (config.empty()) {
    general_logger().error("hardwareInventory: no config given");
    return {};
  }
  std::vector<std::string> profiler_command{"system_profiler"};
  profiler_command.insert(profiler_command.end(), std::begin(kProfilerDataTypes), std::end(kProfilerDataTypes));
  const Map profiler = parse_profiler_output(tool_output(profiler_command));
  general_logger().debug("Parsed system_profiler info:");
  general_logger().debug("{}", util::objectToBeautifiedText(Value(profiler)));
  const Map sysctl = parse_sysctl_output(tool_output({"sysctl", "-a"}));
  general_logger().debug("Parsed sysctl info:");
  general_logger().debug("{}", util::objectToBeautifiedText(Value(sysctl)));
  const Map ioreg = parse_ioreg_output(tool_output({"ioreg", "-l"}));
  general_logger().debug("Parsed ioreg info:");
  general_logger().debug("{}", util::objectToBeautifiedText(Value(ioreg)));
  return inventory_from_trees(config, profiler, sysctl, ioreg);
}

}  // namespace kelm::legacy::system::macos
