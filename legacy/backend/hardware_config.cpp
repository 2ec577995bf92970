/*
 * Reads hardware classes and joins them with the display texts of one language. A ".json" file is
 * decoded and returned at once; any other file is parsed, checked for shape, given the texts of
 * the locale file and then merged class by class. The shape check has to come first, because the
 * later steps read "Class", "Values" and "Kelm" without testing for them. Texts are set before
 * super classes are merged, and plain names fill the remaining gaps last.
 */
#include "legacy/backend/hardware_config.hpp"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

#include "common/config/hardware_classes.hpp"
#include "common/system/text_file.hpp"
#include "common/types/force.hpp"
#include "common/types/json.hpp"
#include "common/utils/fixed_paths.hpp"
#include "legacy/util/config_file.hpp"
#include "legacy/util/errors.hpp"

namespace kelm::legacy::backend {

using types::List;
using types::Map;
using types::Value;

namespace {

std::string placed_path(const std::string& path) {
  return !path.empty() && path.front() == '/' ? utils::fixed_path(path) : path;
}

// Null stands both for an absent key and for a value that is no text. The pointer looks into the
// map, so it must not be used after that entry changes.
const std::string* hw_text(const Map& map, std::string_view key) {
  const Value* v = map.find(key);
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

bool hw_has_text(const Map& map, std::string_view key) {
  const std::string* text = hw_text(map, key);
  return text != nullptr && !text->empty();
}

const std::string& hw_class_name(const Map& description) {
  return description.at("Class").as_map().at("Kelm").as_string();
}

bool hw_is_structural(const Map& description) {
  const std::string* type = hw_text(description.at("Class").as_map(), "Type");
  return type != nullptr && *type == "STRUCTURAL";
}

// The shape the steps below rely on; the reason of a failure is thrown.
void check_hardware_classes(const List& classes) {
  for (const Value& entry : classes) {
    if (!entry.is_map()) throw std::runtime_error("class description is not a mapping");
    const Value* cls = entry.as_map().find("Class");
    if (cls == nullptr || !cls->is_map() || hw_text(cls->as_map(), "Kelm") == nullptr) {
      throw std::runtime_error("class description without 'Class'");
    }
    const Value* values = entry.as_map().find("Values");
    if (values == nullptr || !values->is_list()) {
      throw std::runtime_error(fmt::format("class '{}' without 'Values'", hw_class_name(entry.as_map())));
    }
    for (const Value& value : values->as_list()) {
      if (!value.is_map() || hw_text(value.as_map(), "Kelm") == nullptr) {
        throw std::runtime_error(fmt::format("value of class '{}' without 'Kelm'", hw_class_name(entry.as_map())));
      }
    }
  }
}

// A failure is logged and leaves the translations gathered so far, possibly none; the caller then
// shows names in place of texts.
Map read_translations(const std::string& path, const std::string& language) {
  Map translations;
  try {
    util::ConfigFile file{Value(path)};
    for (const std::string& line : file.parse()) {
      // The split is at the first "=", so "A.b = x=y" gives the key "A.b" and the text "x=y". A
      // key met twice keeps its last text.
      const std::size_t equals = line.find('=');
      if (equals == std::string::npos) {
        util::general_logger().trace("Failed to read translation: {}", line);
        continue;
      }
      const auto trim = [](std::string_view text) {
        const std::size_t first = text.find_first_not_of(" \t\r\n");
        if (first == std::string_view::npos) return std::string();
        const std::size_t last = text.find_last_not_of(" \t\r\n");
        return std::string(text.substr(first, last - first + 1));
      };
      const std::string_view entry(line);
      translations.insert_or_assign(trim(entry.substr(0, equals)), Value(trim(entry.substr(equals + 1))));
    }
  } catch (const std::exception& e) {
    util::general_logger().debug("Failed to read translation file for language {}: {}", language, e.what());
  }
  return translations;
}

}  // namespace

// The language is converted outside the try blocks, so its error reaches the caller. For a ".json"
// file the function returns before it looks at the language.
List read_audit_hardware_config(const std::string& config_file, const std::string& locales_dir, const Value& language) {
  auto& log = util::general_logger();
  const std::string config_path = placed_path(config_file);
  if (config_file.ends_with(".json")) {
    if (!std::filesystem::exists(config_path)) {
      log.info("Audit hardware configuration file '{}' does not exist", config_file);
      return {};
    }
    try {
      Value parsed = types::json_decode(system::read_text_file(config_path));
      if (!parsed.is_list()) throw std::runtime_error("not a JSON array");
      return std::move(parsed.as_list());
    } catch (const std::exception& e) {
      log.error("Failed to read audit hardware configuration from file '{}': {}", config_file, e.what());
      return {};
    }
  }

  // The order matters: an empty language becomes en_US, the code is then normalised, and last "-"
  // becomes "_" to fit the locale names, as in "de-DE" to "de_DE".
  std::string lang = language.truthy() ? types::forceString(language) : std::string("en_US");
  lang = types::forceLanguageCode(Value(lang));
  std::replace(lang.begin(), lang.end(), '-', '_');
  std::filesystem::path locale = std::filesystem::path(placed_path(locales_dir)) / lang;
  if (!std::filesystem::exists(locale)) {
    log.debug("No translation file found for language {}, falling back to en_US", lang);
    lang = "en_US";
    locale = std::filesystem::path(placed_path(locales_dir)) / lang;
  }
  const Map translations = read_translations(locale.string(), lang);

  List classes;
  try {
    classes = config::parse_audit_hardware_classes(system::read_text_file(config_path), config_file);
    check_hardware_classes(classes);
    for (Value& entry : classes) {
      Map& description = entry.as_map();
      const std::string name = hw_class_name(description);
      if (hw_is_structural(description)) {
        Map& cls = description.at("Class").as_map();
        // An empty translation counts as none, and the class then shows its own name.
        if (hw_has_text(translations, name)) {
          cls.insert_or_assign("UI", *translations.find(name));
        } else {
          log.debug("No translation for class '{}' found", name);
          cls.insert_or_assign("UI", Value(name));
        }
      }
      // Values of non-structural classes get their texts too, since the merge below draws on these
      // classes. The key joins the names of class and value with a dot. An empty text accepted
      // here is replaced by the value's name in the last loop.
      for (Value& value : description.at("Values").as_list()) {
        Map& map = value.as_map();
        if (const std::string* text = hw_text(translations, name + "." + map.at("Kelm").as_string())) {
          map.insert_or_assign("UI", Value(*text));
        }
      }
    }
  } catch (const std::exception& e) {
    // One malformed class discards the whole list here, whereas a failure in the merge loop below
    // costs just the class concerned.
    log.warning("Failed to read audit hardware configuration from file '{}': {}", config_file, e.what());
    return {};
  }

  List result;
  for (const Value& entry : classes) {
    if (!hw_is_structural(entry.as_map())) continue;
    try {
      // The merge works on a copy, so the entries of classes keep their "Super" and "Type" for the
      // classes merged after this one.
      Map copy = entry.as_map();
      Map& cls = copy.at("Class").as_map();
      if (cls.find("Super") != nullptr) {
        config::inherit_from_super_classes(classes, copy);
        copy.at("Class").as_map().erase("Super");
      }
      copy.at("Class").as_map().erase("Type");
      // This refers into copy and must not be used once copy has been moved into the result.
      const std::string& name = hw_class_name(copy);
      for (Value& value : copy.at("Values").as_list()) {
        Map& map = value.as_map();
        if (!hw_has_text(map, "UI")) {
          const std::string& attribute = map.at("Kelm").as_string();
          log.debug("No translation found for hardware audit configuration property '{}.{}' in {}", name, attribute,
                    locale.string());
          map.insert_or_assign("UI", Value(attribute));
        }
      }
      result.emplace_back(std::move(copy));
    } catch (const std::exception& e) {
      log.error("Error in config file '{}': {}", config_file, e.what());
    }
  }
  return result;
}

}  // namespace kelm::legacy::backend
