/*
 * Reads the hardware-audit class file and a locale file, resolves them into the list of structural
 * classes and derives the database form from it. `get_audit_hardware_config` asks a process-wide
 * cache, and on a miss `read_config` picks the locale file, parses both files and hands them to
 * `resolve_audit_hardware_classes`. That step puts the display texts on every class first, then
 * merges super classes into copies, and checks names and types last, so inherited values have
 * their texts and pass the same checks. Problems in the files are logged and shrink the result,
 * while a bad language code is thrown to the caller.
 */
#include "server/backend/hwaudit/hwaudit.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/objects/audit_hardware.hpp"
#include "common/system/text_file.hpp"
#include "common/types/force.hpp"
#include "common/utils/fixed_paths.hpp"
#include "common/utils/frozen_lru_cache.hpp"
#include "common/utils/text.hpp"
#include "server/config/config.hpp"
#include "server/config/constants.hpp"

namespace vozarerid::backend::hwaudit {

using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

namespace {

kelm::logging::KELMLogger& hwaudit_log() { return kelm::logging::get_logger("vozarerid.backend.hwaudit"); }

// Counts whole cache keys, so the same language read from two sets of files takes two of the ten
// places.
constexpr std::size_t kLanguageCacheSize = 10;

// Uses the overload with an error code, so a path that cannot be examined counts as absent and the
// locale search goes on instead of throwing.
bool file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

bool is_plain_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  // The cast is needed because isalnum is undefined for negative values, which a plain char holds
  // for bytes above 127 where char is signed.
  return std::all_of(name.begin(), name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// The text under `key` of a map, or nothing when missing or not a text.
const std::string* text_of(const Map& map, std::string_view key) {
  const Value* v = map.find(key);
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

// Checks the shape that the display-text step relies on; the reason of a failure is thrown.
void check_descriptions(const List& classes) {
  // Runs inside the try block of `read_config`, where a failure becomes a warning and an empty
  // list, and again in `resolve_audit_hardware_classes` for callers that bring their own list. One
  // bad description rejects the whole list. `Type` need only be present here; a type that is not a
  // text makes the class non-structural later.
  for (const Value& entry : classes) {
    if (!entry.is_map()) throw std::runtime_error("class description is not a mapping");
    const Value* cls = entry.as_map().find("Class");
    if (cls == nullptr || !cls->is_map()) throw std::runtime_error("class description without 'Class'");
    const Value* name = cls->as_map().find("Kelm");
    if (name == nullptr || !name->is_string()) throw std::runtime_error("class without 'Kelm'");
    if (cls->as_map().find("Type") == nullptr) {
      throw std::runtime_error(fmt::format("class '{}' without 'Type'", name->as_string()));
    }
    const Value* values = entry.as_map().find("Values");
    if (values == nullptr || !values->is_list()) {
      throw std::runtime_error(fmt::format("class '{}' without 'Values'", name->as_string()));
    }
    for (const Value& value : values->as_list()) {
      if (!value.is_map() || text_of(value.as_map(), "Kelm") == nullptr) {
        throw std::runtime_error(fmt::format("value of class '{}' without 'Kelm'", name->as_string()));
      }
    }
  }
}

// Needs a description that passed `check_descriptions`. The reference points into the description
// and lives no longer than it does.
const std::string& class_name(const Map& description) { return description.at("Class").as_map().at("Kelm").as_string(); }

// The comparison is exact, so "structural" in lower case does not count and the class only serves
// as a super class.
bool is_structural(const Map& description) {
  const std::string* type = text_of(description.at("Class").as_map(), "Type");
  return type != nullptr && *type == "STRUCTURAL";
}

bool has_text(const Map& map, std::string_view key) {
  const std::string* text = text_of(map, key);
  return text != nullptr && !text->empty();
}

// The locale file for `language` (already normalised to "de_DE" form).
std::filesystem::path locale_file(const std::filesystem::path& dir, const std::string& language) {
  // For "de_DE" the order is hwaudit_de_DE, hwaudit_de, hwaudit_en; for "de" it is hwaudit_de,
  // hwaudit_de_DE, hwaudit_en. The last path is returned without a look at the disk, so a missing
  // English file shows up only when `read_config` reads it.
  const auto first = dir / fmt::format("hwaudit_{}.properties", language);
  if (file_exists(first)) return first;
  std::string second;
  if (const auto underscore = language.find('_'); underscore != std::string::npos) {
    second = language.substr(0, underscore);
  } else {
    second = language + "_" + kelm::types::upper_text(language);
  }
  hwaudit_log().debug("No translation file found for language {}, trying {}", kelm::types::quote(language),
                      kelm::types::quote(second));
  const auto second_path = dir / fmt::format("hwaudit_{}.properties", second);
  if (file_exists(second_path)) return second_path;
  hwaudit_log().error("No translation file found for language {}, falling back to en", kelm::types::quote(second));
  return dir / "hwaudit_en.properties";
}

// Leaves out values whose name or type cannot go into a table definition; false when the class
// itself cannot.
bool drop_unsafe_values(Map& description, const std::string& config_path) {
  // Expects a description that is already merged, and edits it in place.
  const std::string& name = class_name(description);
  if (!is_plain_name(name)) {
    hwaudit_log().error("Error in config file '{}': invalid hardware class name {}", config_path, kelm::types::quote(name));
    return false;
  }
  List kept;
  for (Value& value : description.at("Values").as_list()) {
    const Map& map = value.as_map();
    const std::string& value_name = map.at("Kelm").as_string();
    const std::string* type = text_of(map, "Type");
    if (!is_plain_name(value_name)) {
      hwaudit_log().error("Error in config file '{}': invalid value name {} in class '{}'", config_path,
                          kelm::types::quote(value_name), name);
      continue;
    }
    if (type == nullptr || !is_allowed_column_type(*type)) {
      hwaudit_log().error("Error in config file '{}': invalid type {} of value '{}.{}'", config_path,
                          type == nullptr ? std::string("None") : kelm::types::quote(*type), name, value_name);
      continue;
    }
    // Has to stay the last use of this value in the loop, because `map`, `value_name` and `type`
    // all point into what is moved away here.
    kept.push_back(std::move(value));
  }
  // The old list now holds moved-from entries, so it is replaced as a whole.
  description.insert_or_assign("Values", Value(std::move(kept)));
  return true;
}

// Absolute paths below the fixed-path root, relative ones as given.
std::string placed(const std::string& path) {
  // The emptiness test comes first because front() is undefined on an empty string.
  return !path.empty() && path.front() == '/' ? kelm::utils::fixed_path(path) : path;
}

// The loader behind `config_cache`, run when no list is cached for the three arguments. Apart from
// a bad language code, problems with the files end in a normal return value, if need be an empty
// list.
std::shared_ptr<const List> read_config(const Value& config_file, const Value& locales_dir_path,
                                        const Value& language_argument) {
  std::string language =
      language_argument.is_string() && !language_argument.as_string().empty() ? language_argument.as_string() : "en";
  // Stands outside the try blocks on purpose of the contract: its ValueError must reach the
  // caller, and it comes before any file is opened.
  language = kelm::types::forceLanguageCode(Value(language));
  // Locale file names use an underscore, so "de-DE" becomes "de_DE".
  std::replace(language.begin(), language.end(), '-', '_');

  const std::filesystem::path locales_dir = placed(locales_dir_path.as_string());
  const std::string config_path = placed(config_file.as_string());
  const std::filesystem::path locale_path = locale_file(locales_dir, language);

  // Stays empty when the locale file cannot be read; the classes are then still listed, with their
  // own names or the texts of the class file for display.
  Map translations;
  try {
    translations = parse_translations(kelm::system::read_text_file(locale_path.string()));
  } catch (const std::exception& error) {
    hwaudit_log().error("Failed to read translation file for language {}: {}", language, error.what());
  }

  List classes;
  try {
    classes = parse_audit_hardware_classes(kelm::system::read_text_file(config_path), config_path);
    check_descriptions(classes);
  } catch (const std::exception& error) {
    hwaudit_log().warning("Failed to read audit hardware configuration from file '{}': {}", config_path, error.what());
    // Returning here skips `set_hardware_config`, so a broken file does not replace what the
    // object classes were given before.
    return std::make_shared<const List>();
  }
  auto result = std::make_shared<List>(
      resolve_audit_hardware_classes(std::move(classes), translations, config_path, locale_path.string()));

  // A list the object classes refuse is only logged; the caller still gets it. This step belongs
  // to building a list, so an answer from the cache does not repeat it.
  try {
    kelm::objects::set_hardware_config(*result);
  } catch (const std::exception& error) {
    hwaudit_log().error("Error in config file '{}': {}", config_path, error.what());
  }
  return result;
}

// Keyed by configuration file, locale directory and language.
using ConfigCache = kelm::utils::FrozenLruCache<std::shared_ptr<const List>, Value, Value, Value>;

// A function-local static is built once, on first use and thread-safely, and gives reads and
// `clear_audit_hardware_config_cache` the same cache.
ConfigCache& config_cache() {
  static ConfigCache cache(std::function<std::shared_ptr<const List>(Value, Value, Value)>(read_config),
                           kLanguageCacheSize);
  return cache;
}

}  // namespace

// Works on a trimmed, lower-case copy, so "VARCHAR(10)" is accepted while the stored type keeps
// its spelling. For "bigint(20)" the prefix "big" sets the position to 3, "int" matches there, and
// the rest from position 6 must be a width.
bool is_allowed_column_type(std::string_view type_text) {
  const std::string type = kelm::types::lower_text(kelm::utils::trim(type_text));
  for (const std::string_view fixed : {"double", "float", "text", "date", "datetime", "timestamp"}) {
    if (type == fixed) return true;
  }
  // An optional "(digits)" at `pos` ending the text; `required` when it must be there.
  auto width_ends = [&type](std::size_t pos, bool required) {
    if (pos == type.size()) return !required;
    // At least three characters must remain, which is one digit between the brackets: "varchar()"
    // leaves two and fails. Since the text must end in ")", anything after the width fails as
    // well.
    if (type[pos] != '(' || type.back() != ')' || type.size() - pos < 3) return false;
    return std::all_of(type.begin() + static_cast<std::ptrdiff_t>(pos) + 1, type.end() - 1,
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
  };
  if (type.starts_with("varchar")) return width_ends(7, true);
  std::size_t pos = 0;
  for (const std::string_view prefix : {"tiny", "small", "medium", "big"}) {
    if (type.starts_with(prefix)) {
      pos = prefix.size();
      break;
    }
  }
  // The position never exceeds the length, as it is 0 or the length of a matched prefix, so
  // compare cannot throw. For a bare "tiny" it compares an empty rest and fails.
  if (type.compare(pos, 3, "int") != 0) return false;
  return width_ends(pos + 3, false);
}

// Takes the list by value because the first pass writes display texts into it. The second pass
// copies each structural class before merging, so the other classes still inherit from unmerged
// originals.
List resolve_audit_hardware_classes(List classes, const Map& translations, const std::string& config_path,
                                    const std::string& locale_path) {
  check_descriptions(classes);
  for (Value& entry : classes) {
    Map& description = entry.as_map();
    // A copy, so that the name does not depend on the map that receives "UI" below.
    const std::string name = class_name(description);
    Map& cls = description.at("Class").as_map();
    if (is_structural(description)) {
      const std::string* text = text_of(translations, name);
      if (text != nullptr && !text->empty()) {
        cls.insert_or_assign("UI", Value(*text));
      } else {
        hwaudit_log().error("No translation for class '{}' found", name);
        cls.insert_or_assign("UI", Value(name));
      }
    }
    // Done for non-structural classes too: a text for BASIC_INFO.description then travels with the
    // value into each class that inherits it.
    for (Value& value : description.at("Values").as_list()) {
      Map& map = value.as_map();
      const std::string* text = text_of(translations, name + "." + map.at("Kelm").as_string());
      // A translation replaces a "UI" given in the class file; without one the file's own text
      // stays. An empty translation is stored here and replaced by the value's name in the second
      // pass.
      if (text != nullptr) map.insert_or_assign("UI", Value(*text));
    }
  }

  List result;
  for (const Value& entry : classes) {
    if (!is_structural(entry.as_map())) continue;
    const std::string& name = class_name(entry.as_map());
    hwaudit_log().debug("Found STRUCTURAL hardware class '{}'", name);
    Map copy = entry.as_map();
    // A failed merge, such as a cycle of super classes, costs only this class.
    try {
      inherit_from_super_classes(classes, copy);
    } catch (const std::exception& error) {
      hwaudit_log().error("Error in config file '{}': {}", config_path, error.what());
      continue;
    }
    Map& cls = copy.at("Class").as_map();
    // Both keys have served their purpose once the merge is done, and "Super" must not be removed
    // before it.
    cls.erase("Super");
    cls.erase("Type");
    // Checked after the merge, so values that came from super classes are covered as well.
    if (!drop_unsafe_values(copy, config_path)) continue;
    for (Value& value : copy.at("Values").as_list()) {
      Map& map = value.as_map();
      if (!has_text(map, "UI")) {
        const std::string& value_name = map.at("Kelm").as_string();
        hwaudit_log().warning("No translation found for hardware audit configuration property '{}.{}' in {}", name,
                              value_name, locale_path);
        map.insert_or_assign("UI", Value(value_name));
      }
    }
    result.emplace_back(std::move(copy));
  }

  return result;
}

Map parse_translations(std::string_view text) {
  Map translations;
  std::size_t start = 0;
  // With a newline at the very end, `start` equals the size once more and gives one empty line,
  // which is skipped; after that it is past the size and the loop ends.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string line(kelm::utils::trim(text.substr(start, end - start)));
    // Advanced before the first `continue`, otherwise a skipped line would be read forever.
    start = end + 1;
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    // Only the first "=" separates, so "key = a = b" gives the text "a = b". A line "key =" stores
    // an empty text.
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) {
      hwaudit_log().trace("Failed to read translation: no '=' in line {}", kelm::types::quote(line));
      continue;
    }
    const std::string_view entry(line);
    translations.insert_or_assign(std::string(kelm::utils::trim(entry.substr(0, equals))),
                                  Value(std::string(kelm::utils::trim(entry.substr(equals + 1)))));
  }
  return translations;
}

ConfigFiles ConfigFiles::from_config(const config::Config& config) {
  return {config.get_string("audit-hardware-config-file"), config.get_string("audit-hardware-locales-dir")};
}

// An absent language is a null key of its own beside "en", although both read the English texts.
// The shared pointer keeps a list alive for its holder after the cache has dropped it.
std::shared_ptr<const List> get_audit_hardware_config(std::optional<std::string> language, const ConfigFiles& files) {
  return config_cache()(Value(files.config_file), Value(files.locales_dir), language ? Value(*language) : Value());
}

// Uses the list without a language, so it shares that cache entry with callers who name none.
// `Scope` is not checked while resolving, hence a value without one gets null here.
Map get_audit_hardware_database_config(const ConfigFiles& files) {
  Map database;
  const auto config = get_audit_hardware_config(std::nullopt, files);  // held: a temporary would end before the loop
  for (const Value& entry : *config) {
    const Map& description = entry.as_map();
    Map values;
    for (const Value& value : description.at("Values").as_list()) {
      const Map& map = value.as_map();
      const Value* type = map.find("Type");
      const Value* scope = map.find("Scope");
      values.insert_or_assign(map.at("Kelm").as_string(),
                              Value(Map{{"Type", type != nullptr ? *type : Value()},
                                        {"Scope", scope != nullptr ? *scope : Value()}}));
    }
    database.insert_or_assign(class_name(description), Value(std::move(values)));
  }
  return database;
}

// Lists already handed out stay valid, and the object classes keep the configuration they were
// given.
void clear_audit_hardware_config_cache() { config_cache().cache_clear(); }

}  // namespace vozarerid::backend::hwaudit
