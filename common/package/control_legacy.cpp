/*
 * Turns the sectioned "key: value" text of a control file into product, dependency and property
 * objects, and writes such objects back as text. Reading has two stages:
 * read_legacy_control_sections gathers the records of each section, then build checks them and
 * constructs the objects, the product first because the others take its id and versions. Writing
 * runs from legacy_control_lines through control_text to the file. Both directions share the
 * helpers for blanks and section headers, since text that the writer lays out must mean the same
 * to the reader.
 */
#include "common/package/control_legacy.hpp"

#include <array>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/objects/object_class.hpp"
#include "common/objects/object_registry.hpp"
#include "common/types/force.hpp"
#include "common/types/json.hpp"
#include "common/types/patterns.hpp"
#include "common/utils/text.hpp"

namespace kelm::package {
namespace fs = std::filesystem;
using types::List;
using types::Map;
using types::Value;

namespace {

logging::KELMLogger& legacy_control_log() {
  // The static reference makes the lookup by name happen once, on the first call.
  static logging::KELMLogger& instance = logging::get_logger("kelm.package.control");
  return instance;
}

// One set serves both the trimming and the test for continuation lines, so a line that starts with
// one of these characters is never taken for a key line.
constexpr std::string_view kBlanks = " \t\r\n\f\v";

std::string_view strip(std::string_view text) { return utils::trim(text, kBlanks); }
std::string_view strip_left(std::string_view text) {
  std::size_t first = text.find_first_not_of(kBlanks);
  // Text made of blanks gives npos, which substr would answer with out_of_range, hence the
  // separate empty result.
  return first == std::string_view::npos ? std::string_view{} : text.substr(first);
}

std::string_view strip_right(std::string_view text) {
  std::size_t last = text.find_last_not_of(kBlanks);
  return last == std::string_view::npos ? std::string_view{} : text.substr(0, last + 1);
}

using LegacyForce = Value (*)(const Value&);

// Wrapped to the LegacyForce signature so that the plain string forcings can stand in kLegacyKeys
// beside the objects::force ones.
Value legacy_text(const Value& value) { return Value(types::forceString(value)); }
Value legacy_lower(const Value& value) { return Value(types::forceStringLower(value)); }

// One row of kLegacyKeys. The section belongs to the lookup because one key can need different
// forcing: "type" is a product type in [Product] but a property type in [ProductProperty].
struct LegacyKey {
  std::string_view section;
  std::string_view key;
  LegacyForce force;
};

// The keys each section knows, lower-cased, with the forcing their values pass as they are read.
constexpr std::array kLegacyKeys = {
    LegacyKey{"product", "type", objects::force<&types::forceProductType>},
    LegacyKey{"product", "id", objects::force<&types::forceProductId>},
    LegacyKey{"product", "name", legacy_text},
    LegacyKey{"product", "description", legacy_text},
    LegacyKey{"product", "advice", legacy_text},
    LegacyKey{"product", "version", objects::force<&types::forceProductVersion>},
    LegacyKey{"product", "packageversion", objects::force<&types::forcePackageVersion>},
    LegacyKey{"product", "priority", objects::force<&types::forceProductPriority>},
    LegacyKey{"product", "licenserequired", objects::force<&types::forceBool>},
    LegacyKey{"product", "productclasses", legacy_lower},
    LegacyKey{"product", "setupscript", objects::force<&types::forceFilename>},
    LegacyKey{"product", "uninstallscript", objects::force<&types::forceFilename>},
    LegacyKey{"product", "updatescript", objects::force<&types::forceFilename>},
    LegacyKey{"product", "alwaysscript", objects::force<&types::forceFilename>},
    LegacyKey{"product", "oncescript", objects::force<&types::forceFilename>},
    LegacyKey{"product", "customscript", objects::force<&types::forceFilename>},
    LegacyKey{"product", "userloginscript", objects::force<&types::forceFilename>},
    LegacyKey{"product", "pxeconfigtemplate", objects::force<&types::forceFilename>},
    LegacyKey{"windows", "softwareids", legacy_lower},
    LegacyKey{"productdependency", "action", objects::force<&types::forceActionRequest>},
    LegacyKey{"productdependency", "requiredproduct", objects::force<&types::forceProductId>},
    LegacyKey{"productdependency", "requiredproductversion", objects::force<&types::forceProductVersion>},
    LegacyKey{"productdependency", "requiredpackageversion", objects::force<&types::forcePackageVersion>},
    LegacyKey{"productdependency", "requiredclass", legacy_lower},
    LegacyKey{"productdependency", "requiredstatus", objects::force<&types::forceInstallationStatus>},
    LegacyKey{"productdependency", "requiredaction", objects::force<&types::forceActionRequest>},
    LegacyKey{"productdependency", "requirementtype", objects::force<&types::forceRequirementType>},
    LegacyKey{"productproperty", "type", objects::force<&types::forceProductPropertyType>},
    LegacyKey{"productproperty", "name", legacy_lower},
    LegacyKey{"productproperty", "description", legacy_text},
    LegacyKey{"productproperty", "values", legacy_text},
    LegacyKey{"productproperty", "default", legacy_text},
    LegacyKey{"productproperty", "editable", objects::force<&types::forceBool>},
    LegacyKey{"productproperty", "multivalue", objects::force<&types::forceBool>},
};

// Both names must already be lower-case, as the reader makes them. Null tells the reader that the
// line opens no key of this section, so its text goes to the key before it. [Package] has no rows
// because the reader handles its keys itself.
const LegacyKey* find_legacy_key(std::string_view section, std::string_view key) {
  for (const auto& entry : kLegacyKeys) {
    if (entry.section == section && entry.key == key) return &entry;
  }
  return nullptr;
}

// The caller trims and lower-cases the name first, so "[ Product ]" is accepted as "product".
bool is_legacy_section(std::string_view name) {
  return name == "package" || name == "product" || name == "windows" || name == "productdependency" ||
         name == "productproperty" || name == "changelog";
}

// A list value: JSON when it begins with "[" or "{", otherwise comma-separated (or one value
// when `split` is false); repeats dropped.
Value legacy_list(const Value& value, bool split, bool reject_objects) {
  List items;
  // A value that is already a list only loses its repeats.
  if (value.is_list()) {
    items = value.as_list();
  } else {
    // `trimmed` is a view into `text`, and the pieces further down are views into `flat`, so both
    // strings must stay alive and unchanged while those are used.
    const std::string text = types::forceString(value);
    const std::string_view trimmed = strip(text);
    bool parsed = false;
    if (trimmed.starts_with('[') || trimmed.starts_with('{')) {
      try {
        Value json = types::json_decode(trimmed);
        parsed = true;
        // The handler below names JsonDecodeError alone, so a rejected object ends the whole read,
        // while text that merely fails to parse falls back to the comma form.
        if (reject_objects && json.is_map()) {
          throw exceptions::ValueError("Bad list value in control file: " + std::string(trimmed));
        }
        // A lone JSON object becomes a list of one. The check that follows looks at the items
        // themselves, not at objects nested deeper inside them.
        items = json.is_list() ? json.as_list() : List{json};
        for (const auto& item : items) {
          if (reject_objects && item.is_map()) {
            throw exceptions::ValueError("Bad list value in control file: " + std::string(trimmed));
          }
        }
      } catch (const exceptions::JsonDecodeError& error) {
        legacy_control_log().trace("Failed to read json string '{}': {}", trimmed, error.what());
        parsed = false;
      }
    }
    if (!parsed) {
      std::string flat;
      // Line breaks and tabs vanish without a space in their place: "a,\nb" is split as "a,b".
      for (char c : text) {
        if (c != '\n' && c != '\r' && c != '\t') flat += c;
      }
      std::vector<std::string_view> pieces;
      if (split) {
        std::size_t start = 0;
        for (;;) {
          // With "a, b,,a" the pieces are "a", " b", "" and "a"; trimming and dropping empty ones
          // leaves a, b, a, and the repeat goes at the end. When no comma is left, npos as the
          // length takes the rest of the text.
          std::size_t comma = flat.find(',', start);
          pieces.push_back(std::string_view(flat).substr(start, comma == std::string::npos ? comma : comma - start));
          if (comma == std::string::npos) break;
          start = comma + 1;
        }
      } else {
        pieces.push_back(flat);
      }
      for (auto piece : pieces) {
        if (!strip(piece).empty()) items.emplace_back(std::string(strip(piece)));
      }
    }
  }
  List unique;
  for (auto& item : items) {
    // The first occurrence stays, so the order of the file is kept.
    if (std::find(unique.begin(), unique.end(), item) == unique.end()) unique.push_back(std::move(item));
  }
  return Value(std::move(unique));
}

// A stored null counts as absent, which lets callers cover both cases with one pointer test.
const Value* record_value(const Map& record, std::string_view key) {
  const Value* value = record.find(key);
  return value != nullptr && !value->is_null() ? value : nullptr;
}

const types::Pattern& dependency_pattern() {
  // For "foo (>= 1.2-3)" group 1 is "foo " with its trailing blank, which the caller must trim,
  // and group 2 is ">= 1.2-3". For a bare "foo" group 2 is empty.
  static const types::Pattern pattern(R"(^\s*([^\(]+)\s*\(*\s*([^\)]*)\s*\)*)");
  return pattern;
}

const types::Pattern& dependency_version_pattern() {
  // Splits ">= 1.2-3" into ">=" and "1.2-3". The operator may be missing, which leaves group 1
  // empty. The pattern is anchored at both ends, so text after the version makes the match fail.
  static const types::Pattern pattern(R"(^\s*([<>]?=?)\s*([\w\.]+-*[\w\.]*)\s*$)");
  return pattern;
}

std::string flag_text(const Value& value) { return value.truthy() ? "True" : "False"; }

// Null turns into empty text, so an unset field can still be written as a key with nothing after
// the colon.
std::string text_of(const Value& value) { return value.is_null() ? std::string() : types::forceString(value); }

// The length of the line break at `at`, 0 when there is none: every boundary a reader of lines
// splits at, CR LF counting as one.
std::size_t line_break_at(std::string_view text, std::size_t at) {
  // `at` must be below text.size(). The byte is compared as unsigned because char may be signed,
  // and then 0xC2 and 0xE2 would never match.
  const auto c = static_cast<unsigned char>(text[at]);
  // Returning 2 for CR LF makes the caller step over both characters; otherwise the LF would count
  // as a further, empty line.
  if (c == '\r') return at + 1 < text.size() && text[at + 1] == '\n' ? 2 : 1;
  if (c == '\n' || c == '\v' || c == '\f' || (c >= 0x1C && c <= 0x1E)) return 1;
  // This is U+0085 in UTF-8; the next test covers U+2028 and U+2029, which differ in their last
  // byte alone. The size checks come first so that a sequence cut off at the end of the text is
  // not read past.
  if (c == 0xC2 && at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0x85) return 2;
  if (c == 0xE2 && at + 2 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0x80 &&
      (static_cast<unsigned char>(text[at + 2]) == 0xA8 || static_cast<unsigned char>(text[at + 2]) == 0xA9)) {
    return 3;
  }
  return 0;
}

// A section header: "[<name>]" with blanks allowed around; the name holds no "]".
std::optional<std::string_view> section_header(std::string_view line) {
  const std::string_view trimmed = strip(line);
  // Three characters is the shortest header, so "[]" is ordinary text. "[a]b]" passes here and is
  // turned down by the search for an inner "]".
  if (trimmed.size() < 3 || trimmed.front() != '[' || trimmed.back() != ']') return std::nullopt;
  const std::string_view name = trimmed.substr(1, trimmed.size() - 2);
  if (name.find(']') != std::string_view::npos) return std::nullopt;
  return name;
}

// A continuation line whose text, after any backslashes at its start, would read as a section
// header. The format has no quoting, so such a line gets one more backslash in front, and the
// reader takes one away again: the line stays text of its key and reads back as it was.
bool reads_as_header(std::string_view content) {
  // Skipping the backslashes makes "[x]", "\[x]" and "\\[x]" all answer true. Text that already
  // starts with a backslash therefore gets another one too, and taking one away restores each of
  // them exactly.
  const std::size_t text = content.find_first_not_of('\\');
  return text != std::string_view::npos && section_header(content.substr(text)).has_value();
}

// "<key>: <value>" for a value that must stay on its line: a line break in it would start a line
// that the reader takes for a key of the section.
void add_line(std::vector<std::string>& lines, std::string_view key, const std::string& value) {
  // Throwing is the only way out here, as a single-line key has no continuation form to move the
  // rest of the value into.
  if (holds_line_break(value)) throw exceptions::ValueError(fmt::format("Line break in the value of '{}'", key));
  lines.push_back(fmt::format("{}: {}", key, value));
}

// "<key>: <first line>" and " <line>" for each further line.
void add_multiline(std::vector<std::string>& lines, std::string_view key, std::string_view text) {
  std::size_t start = 0;
  bool first = true;
  for (std::size_t at = 0; at <= text.size(); ++at) {
    // The end of the text counts as a break of length 1, so the last line is written as well and
    // empty text still yields its key line. With "a\r\nb" the break at 1 has length 2, "a" is
    // written, and the next line starts at 3.
    const std::size_t length = at < text.size() ? line_break_at(text, at) : 1;
    if (length == 0) continue;
    const std::string_view line = text.substr(start, at - start);
    if (first) {
      // The first line needs no backslash: the key stands in front of it, so it cannot read as a
      // header.
      lines.push_back(fmt::format("{}: {}", key, line));
    } else if (const std::string_view content = strip_left(line); reads_as_header(content)) {
      // The blanks before the text are dropped, as the reader drops them from continuation lines
      // too. "[x]" is written as " \[x]".
      lines.push_back(fmt::format(" \\{}", content));
    } else {
      lines.push_back(fmt::format(" {}", line));
    }
    first = false;
    start = at + length;
    // The loop's own increment then lands exactly on `start`, past all the characters of the
    // break.
    at = start - 1;
  }
}

// Gives the comma form that legacy_list splits again, such as "a, b". A value that is no list,
// null included, gives empty text.
std::string joined(const Value& list) {
  std::string text;
  if (!list.is_list()) return text;
  for (const auto& item : list.as_list()) {
    if (!text.empty()) text += ", ";
    text += types::forceString(item);
  }
  return text;
}

}  // namespace

// Uses the same boundaries as add_multiline, so the two agree on what one line is.
bool holds_line_break(std::string_view text) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (line_break_at(text, at) != 0) return true;
  }
  return false;
}

// Each header opens a new record, so a repeated section gives several records in file order, and
// the lines below fill the newest one. Lists are converted only after the last line, because a
// list may run over several lines and is complete only then. Names of sections and keys are stored
// in lower case. Malformed lines end the read with ValueError.
LegacyControlSections read_legacy_control_sections(const std::vector<std::string_view>& lines,
                                                   const LegacyControlRules& rules) {
  LegacyControlSections out;
  auto& sections = out.sections;
  std::string section;
  std::optional<std::string> current_key;
  std::size_t number = 0;
  for (std::string_view raw : lines) {
    // Counted before any line is skipped, so the number in an error message matches the file.
    ++number;
    // Only the very first character counts: an indented "#" or ";" is text.
    if (raw.starts_with(';') || raw.starts_with('#')) continue;
    std::string line(raw);
    std::erase(line, '\r');

    // Headers are looked for before any handling by section, so one also ends a changelog, and an
    // unknown name is an error wherever it stands.
    if (const auto header = section_header(line)) {
      const std::string name = types::lower_text(strip(*header));
      if (!is_legacy_section(name)) {
        throw exceptions::ValueError(fmt::format("Parse error in line {}: unknown section '{}'", number, name));
      }
      section = name;
      if (name == "changelog") {
        // An empty string rather than no value records that the section was there, even if no text
        // follows. A second such header starts the text afresh.
        out.changelog = "";
      } else {
        sections[name].emplace_back();
      }
      continue;
    }
    if (section.empty()) {
      // An empty line there has no key to continue, unless the rules skip it.
      if (strip(line).empty()) {
        if (rules.skip_empty_lines_before_sections) continue;
        throw exceptions::ValueError(fmt::format("Parse error in line '{}': no option / bad option defined", number));
      }
      throw exceptions::ValueError(fmt::format("Parse error in line {}: not in a section", number));
    }
    if (section == "changelog") {
      // Indentation stays, only trailing blanks go. The separator is added only once there is
      // text, so leading empty lines vanish: "", "a", "", "b" gives "a\n\nb".
      const std::string_view kept = strip_right(line);
      if (!out.changelog->empty()) *out.changelog += '\n';
      *out.changelog += kept;
      continue;
    }

    // A key line is "<key>:<value>" with a key of at least one character; the key is not trimmed.
    const bool continuation = !line.empty() && kBlanks.find(line.front()) != std::string_view::npos;
    // A key needs a colon after at least one character in a line that is not indented, so " see:
    // x" stays text of the key above it.
    const std::size_t colon = line.find(':');
    std::optional<std::string> line_key;
    if (!continuation && colon != std::string::npos && colon > 0) line_key = types::lower_text(line.substr(0, colon));

    Value value;
    if (section == "package") {
      // Assigned even when the line has no key, and such lines are then skipped, so a value in
      // [Package] is taken from its key's line alone.
      current_key = line_key;
      if (!line_key || (*line_key != "version" && *line_key != "depends")) continue;
      value = Value(types::lower_text(strip(std::string_view(line).substr(colon + 1))));
    } else if (const LegacyKey* known = line_key ? find_legacy_key(section, *line_key) : nullptr) {
      current_key = line_key;
      std::string text_value(strip(std::string_view(line).substr(colon + 1)));
      // "None" in any letter case stands for no value under this rule. It is cleared before the
      // forcing so that the word is not checked as a file name, version or the like.
      if (rules.none_is_empty && section == "product" && types::lower_text(text_value) == "none") text_value.clear();
      // The forcing sees just the text on the key's own line; continuation lines are joined to the
      // result later without it.
      value = known->force(Value(std::move(text_value)));
    } else if (const std::string_view content = strip_left(line);
               continuation && content.starts_with('\\') && reads_as_header(content)) {
      // Takes off the one backslash that add_multiline puts in front: " \[x]" becomes "[x]" again.
      value = Value(std::string(content.substr(1)));
    } else {
      // A line whose key the section does not know ends up here as well. Since current_key is left
      // alone, "Note: x" below a description becomes part of the description.
      value = Value(line);
    }
    if (!current_key) {
      throw exceptions::ValueError(fmt::format("Parse error in line '{}': no option / bad option defined", number));
    }
    // The header has already added a record for this section, so back() has an element to return.
    Map& record = sections[section].back();
    Value* existing = record.find(*current_key);
    if (existing == nullptr) {
      record.insert_or_assign(*current_key, std::move(value));
    } else if (existing->is_string()) {
      // Continuation lines, and a key repeated within the same record, are joined with a newline:
      // "a" followed by "  b" gives "a\nb". A value that the forcing made something other than a
      // string stays as first read.
      std::string& stored = existing->as_string();
      if (!stored.ends_with('\n')) stored += '\n';
      stored += strip_left(types::to_text(value));
    }
  }

  // Sections and keys that are absent stay absent, so later code can still tell a missing list
  // from an empty one.
  auto convert = [&](std::string_view name, std::string_view key, bool split) {
    auto it = sections.find(std::string(name));
    if (it == sections.end()) return;
    for (auto& record : it->second) {
      if (Value* value = record.find(key); value != nullptr && !value->is_null()) {
        *value = legacy_list(*value, split, rules.reject_json_objects);
      }
    }
  };
  convert("product", "productclasses", true);
  convert("package", "depends", true);
  // The default is not split at commas, so "a, b" stays one value; several defaults need the JSON
  // form.
  convert("productproperty", "default", false);
  convert("productproperty", "values", true);
  convert("windows", "softwareids", true);
  for (auto& [name, records] : sections) {
    for (auto& record : records) {
      for (auto& [key, value] : record) {
        // Runs after the list conversion, so it touches only values that are still strings.
        // Joining can leave a newline at the end of a text, which goes here.
        if (value.is_string()) value = Value(std::string(strip_right(value.as_string())));
      }
    }
  }
  return out;
}

PackageDependency read_package_dependency(std::string_view entry) {
  types::MatchGroups groups;
  // The pattern accepts blanks alone as a name, so the trimmed group is tested as well.
  if (!dependency_pattern().match(entry, groups) || strip(groups[1]).empty()) {
    throw exceptions::ValueError(fmt::format("Bad package dependency '{}' in control file", entry));
  }
  PackageDependency dependency{.package = std::string(strip(groups[1]))};
  // "foo" and "foo ()" both come out empty here and leave version and condition unset.
  const std::string version_text(groups[2]);
  if (!version_text.empty()) {
    types::MatchGroups version_groups;
    if (!dependency_version_pattern().match(version_text, version_groups)) {
      throw exceptions::ValueError(fmt::format("Bad version string '{}' in package dependency", version_text));
    }
    // A bare version means equality: "foo (1.0)" gives "=" and "1.0". Version and condition are
    // set together, as PackageDependency requires.
    dependency.condition = version_groups[1].empty() ? "=" : std::string(version_groups[1]);
    dependency.version = std::string(version_groups[2]);
  }
  return dependency;
}

// Without a path nothing is read, and data.product stays null.
LegacyControlFile::LegacyControlFile(const std::optional<fs::path>& path) {
  if (path) *this = from_text(read_control_text(*path), *path);
}

// The path serves only the error messages. The lines are views into `text`, but the records hold
// their own strings, so the text is needed no longer than the call lasts.
LegacyControlFile LegacyControlFile::from_text(std::string_view text, const fs::path& path) {
  static constexpr LegacyControlRules kPackageRules{.none_is_empty = true, .reject_json_objects = true};
  LegacyControlFile file;
  LegacyControlSections read = read_legacy_control_sections(utils::split_lines(text), kPackageRules);
  file.sections_ = std::move(read.sections);
  file.changelog_ = std::move(read.changelog);
  file.build(path);
  return file;
}

// Fills `data` from sections_ and changelog_, which must be set first. The order matters: the
// required keys are checked before they are fetched, and the product is finished before the
// dependencies and properties that refer to it.
void LegacyControlFile::build(const fs::path& path) {
  // Takes the first record only, so a second [Product], [Package] or [Windows] section has no
  // effect on the result.
  auto section = [&](std::string_view name) -> const Map* {
    auto it = sections_.find(std::string(name));
    return it == sections_.end() || it->second.empty() ? nullptr : &it->second.front();
  };
  const Map* product = section("product");
  if (product == nullptr) {
    throw exceptions::ValueError(fmt::format("Error in control file '{}': Section 'Product' not found", path.string()));
  }
  // An empty value fails as a missing one does. Passing this check is what allows the plain at()
  // calls on these keys further down.
  for (const char* key : {"id", "version", "type"}) {
    const Value* value = record_value(*product, key);
    if (value == nullptr || !value->truthy()) {
      throw exceptions::ValueError(fmt::format("Error in control file '{}': Product {} is required", path.string(), key));
    }
  }

  const Map* package = section("package");
  if (package != nullptr) {
    if (const Value* depends = record_value(*package, "depends")) {
      // The reader has turned any "depends" value into a list, so as_list() fits here.
      for (const auto& element : depends->as_list()) {
        PackageDependency dependency = read_package_dependency(types::forceString(element));
        data.package_dependencies.push_back(std::move(dependency));
      }
    }
  }

  // The version in [Package] wins over "packageversion" in [Product]; if both are missing or
  // empty, "1" is assumed with a warning.
  Value package_version;
  if (const Value* version = package != nullptr ? record_value(*package, "version") : nullptr; version && version->truthy()) {
    package_version = *version;
  } else if (const Value* fallback = record_value(*product, "packageversion"); fallback && fallback->truthy()) {
    package_version = *fallback;
  } else {
    legacy_control_log().warning("No package version given! Assuming 1.");
    package_version = Value("1");
  }

  const std::string class_name = types::forceString(product->at("type"));
  Map arguments{{"id", product->at("id")}, {"productVersion", product->at("version")}, {"packageVersion", package_version}};
  static constexpr std::pair<std::string_view, std::string_view> kProductFields[] = {
      {"name", "name"},
      {"licenserequired", "licenseRequired"},
      {"setupscript", "setupScript"},
      {"uninstallscript", "uninstallScript"},
      {"updatescript", "updateScript"},
      {"alwaysscript", "alwaysScript"},
      {"oncescript", "onceScript"},
      {"customscript", "customScript"},
      {"priority", "priority"},
      {"description", "description"},
      {"advice", "advice"},
      {"productclasses", "productClassIds"},
  };
  for (const auto& [key, field] : kProductFields) {
    // Keys missing from the file are left out of the arguments instead of being passed as null,
    // and setDefaults runs after construction.
    if (const Value* value = record_value(*product, key)) arguments.insert_or_assign(std::string(field), *value);
  }
  const Map* windows = section("windows");
  const Value* software_ids = windows != nullptr ? record_value(*windows, "softwareids") : nullptr;
  // Passed even when there is no [Windows] section, as an empty list.
  arguments.insert_or_assign("windowsSoftwareIds", software_ids != nullptr ? *software_ids : Value(List{}));
  if (changelog_) arguments.insert_or_assign("changelog", *changelog_);
  // Each class gets just its own extra field: a "pxeconfigtemplate" in a product that is not
  // netboot is ignored, and so is a "userloginscript" in one that is.
  if (class_name == "NetbootProduct") {
    if (const Value* value = record_value(*product, "pxeconfigtemplate")) {
      arguments.insert_or_assign("pxeConfigTemplate", *value);
    }
  } else if (const Value* value = record_value(*product, "userloginscript")) {
    arguments.insert_or_assign("userLoginScript", *value);
  }
  data.product = std::make_shared<objects::BaseObject>(objects::get_object_type(class_name).construct(arguments));
  data.product->setDefaults();

  // Taken from the finished product rather than from the section, so each dependency carries the
  // same id and versions that the product itself holds.
  const Value& product_id = data.product->get("id");
  const Value& product_version = data.product->get("productVersion");
  const Value& product_package_version = data.product->get("packageVersion");
  if (auto it = sections_.find("productdependency"); it != sections_.end()) {
    static constexpr std::pair<std::string_view, std::string_view> kDependencyFields[] = {
        {"action", "productAction"},
        {"requiredproduct", "requiredProductId"},
        {"requiredproductversion", "requiredProductVersion"},
        {"requiredpackageversion", "requiredPackageVersion"},
        {"requiredaction", "requiredAction"},
        {"requiredstatus", "requiredInstallationStatus"},
        {"requirementtype", "requirementType"},
    };
    for (const auto& record : it->second) {
      Map dependency_arguments{
          {"productId", product_id}, {"productVersion", product_version}, {"packageVersion", product_package_version}};
      for (const auto& [key, field] : kDependencyFields) {
        if (const Value* value = record.find(key)) dependency_arguments.insert_or_assign(std::string(field), *value);
      }
      auto dependency = std::make_shared<objects::BaseObject>(
          objects::get_object_type("ProductDependency").construct(dependency_arguments));
      dependency->setDefaults();
      // Checked on the finished object, after the defaults, so the test sees the values that will
      // be stored. One failing dependency ends the whole read.
      check_dependency_requires_something(*dependency);
      data.product_dependencies.push_back(std::move(dependency));
    }
  }
  if (auto it = sections_.find("productproperty"); it != sections_.end()) {
    for (const auto& record : it->second) parse_product_property(record);
  }
  // An empty [Changelog] section sets an empty text on the product but leaves data.changelog
  // without a value.
  if (changelog_ && !changelog_->empty()) data.changelog = changelog_;
}

// Needs data.product, whose id and versions go into each property, so build calls it only after
// constructing the product.
void LegacyControlFile::parse_product_property(const Map& record) {
  const Value* type = record_value(record, "type");
  const std::string kind = type != nullptr ? types::lower_text(types::forceString(*type)) : "";
  auto value_or = [&](std::string_view key, Value fallback) {
    const Value* value = record_value(record, key);
    return value != nullptr ? *value : fallback;
  };
  Map arguments{{"productId", data.product->get("id")},
                {"productVersion", data.product->get("productVersion")},
                {"packageVersion", data.product->get("packageVersion")},
                {"propertyId", value_or("name", Value(""))},
                {"description", value_or("description", Value(""))},
                {"defaultValues", value_or("default", Value(List{}))}};
  std::string_view class_name;
  // A property without a type is a text property. The short name and the class name are both
  // accepted, in any letter case.
  if (kind.empty() || kind == "unicode" || kind == "unicodeproductproperty") {
    class_name = "UnicodeProductProperty";
    const Value values = value_or("values", Value(List{}));
    arguments.insert_or_assign("possibleValues", values);
    // Without an explicit "editable", a property is editable only if it lists no values: "values:
    // a, b" makes it a fixed choice, and no values leave it open.
    arguments.insert_or_assign("editable", value_or("editable", Value(!values.truthy())));
    if (const Value* multi = record_value(record, "multivalue")) arguments.insert_or_assign("multiValue", *multi);
  } else if (kind == "bool" || kind == "boolproductproperty") {
    class_name = "BoolProductProperty";
  } else {
    // `kind` is not empty here, which means `type` was found, so it can be dereferenced for the
    // message.
    throw exceptions::ValueError(
        fmt::format("Error in control file: unknown product property type '{}'", types::forceString(*type)));
  }
  auto property = std::make_shared<objects::BaseObject>(objects::get_object_type(class_name).construct(arguments));
  property->setDefaults();
  data.product_properties.push_back(std::move(property));
}

// Lays out the sections in a fixed order with an empty line after each one before the changelog.
// The result holds lines without their line ends, except that the changelog is a single entry with
// its own breaks inside. Throws if there is no product, its type is not handled or a single-line
// value holds a break.
std::vector<std::string> legacy_control_lines(const ControlFileData& data) {
  if (!data.product) throw std::runtime_error("No product to generate control file for.");
  const objects::BaseObject& product = *data.product;
  std::vector<std::string> lines;
  lines.push_back("[Package]");
  add_line(lines, "version", text_of(product.get("packageVersion")));
  std::string depends;
  for (const auto& dependency : data.package_dependencies) {
    if (!depends.empty()) depends += ", ";
    depends += dependency.package;
    // Gives "a (>= 1.0), b" for one dependency with a version and one without, the form that
    // read_package_dependency takes apart again.
    if (dependency.version) depends += " (" + dependency.condition.value_or("=") + " " + *dependency.version + ")";
  }
  add_line(lines, "depends", depends);
  lines.emplace_back();

  lines.push_back("[Product]");
  const std::string type(product.getType());
  if (type == "LocalbootProduct") {
    lines.push_back("type: localboot");
  } else if (type == "NetbootProduct") {
    lines.push_back("type: netboot");
  } else {
    throw exceptions::ValueError(fmt::format("Unhandled product type '{}'", type));
  }
  add_line(lines, "id", text_of(product.get("id")));
  add_line(lines, "name", text_of(product.get("name")));
  add_multiline(lines, "description", text_of(product.get("description")));
  add_multiline(lines, "advice", text_of(product.get("advice")));
  add_line(lines, "version", text_of(product.get("productVersion")));
  const Value& priority = product.get("priority");
  // A priority that is unset is written as 0.
  lines.push_back("priority: " + (priority.truthy() ? types::to_text(priority) : std::string("0")));
  lines.push_back("licenseRequired: " + flag_text(product.get("licenseRequired")));
  // An empty list still writes the key with nothing after it; only null leaves the line out.
  if (!product.get("productClassIds").is_null()) add_line(lines, "productClasses", joined(product.get("productClassIds")));
  for (const char* script : {"setupScript", "uninstallScript", "updateScript", "alwaysScript", "onceScript", "customScript"}) {
    add_line(lines, script, text_of(product.get(script)));
  }
  if (type == "LocalbootProduct") {
    add_line(lines, "userLoginScript", text_of(product.get("userLoginScript")));
  } else {
    add_line(lines, "pxeConfigTemplate", text_of(product.get("pxeConfigTemplate")));
  }
  lines.emplace_back();

  // An empty list writes no section at all, and build then supplies an empty list when reading.
  if (product.get("windowsSoftwareIds").truthy()) {
    lines.push_back("[Windows]");
    add_line(lines, "softwareIds", joined(product.get("windowsSoftwareIds")));
    lines.emplace_back();
  }

  static constexpr std::pair<std::string_view, std::string_view> kDependencyLines[] = {
      {"requiredProduct", "requiredProductId"},
      {"requiredProductVersion", "requiredProductVersion"},
      {"requiredPackageVersion", "requiredPackageVersion"},
      {"requiredAction", "requiredAction"},
      {"requiredStatus", "requiredInstallationStatus"},
      {"requirementType", "requirementType"},
  };
  for (const auto& dependency : data.product_dependencies) {
    lines.push_back("[ProductDependency]");
    add_line(lines, "action", text_of(dependency->get("productAction")));
    for (const auto& [key, field] : kDependencyLines) {
      const std::string value = text_of(dependency->get(field));
      // Empty fields are left out, so reading does not pass an empty text through the forcing for
      // a version, status or action.
      if (!value.empty()) add_line(lines, key, value);
    }
    lines.emplace_back();
  }

  for (const auto& property : data.product_properties) {
    // Only a boolean property is written as one; a plain property holds values as a text property
    // does and reads back as one.
    const bool unicode = property->getType() != "BoolProductProperty";
    lines.push_back("[ProductProperty]");
    lines.push_back(unicode ? "type: unicode" : "type: bool");
    add_line(lines, "name", text_of(property->get("propertyId")));
    if (unicode) {
      lines.push_back("multivalue: " + flag_text(property->get("multiValue")));
      lines.push_back("editable: " + flag_text(property->get("editable")));
    }
    const std::string description = text_of(property->get("description"));
    if (!description.empty()) add_multiline(lines, "description", description);
    if (unicode && !property->get("possibleValues").is_null()) {
      // JSON keeps a value such as "a, b" whole, where the comma form would split it in two on
      // reading.
      add_line(lines, "values", types::json_encode(property->get("possibleValues")));
    }
    const Value& defaults = property->get("defaultValues");
    if (unicode && !defaults.is_null()) {
      // Written as JSON for the same reason as the possible values, and because several defaults
      // are read back as several only in that form.
      add_line(lines, "default", types::json_encode(defaults));
    } else if (!unicode && defaults.is_list() && !defaults.as_list().empty()) {
      // A boolean property without defaults writes no line and reads back without defaults.
      lines.push_back("default: " + flag_text(defaults.as_list().front()));
    }
    lines.emplace_back();
  }

  // The text comes from the product's own changelog field, not from data.changelog. It goes last
  // because the reader takes each line after this header as changelog text until another header
  // appears.
  const std::string changelog = text_of(product.get("changelog"));
  if (!changelog.empty()) {
    lines.push_back("[Changelog]");
    lines.push_back(changelog);
  }
  return lines;
}

std::string LegacyControlFile::control_text() const {
  const std::vector<std::string> lines = legacy_control_lines(data);
  std::string text;
  // Newlines go between the lines only, so the text does not gain one at the end.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

// The text is complete before write_control_text opens and truncates the file, so an exception
// while generating it leaves an existing file as it was.
void LegacyControlFile::generate_control_file(const fs::path& path) const { write_control_text(path, control_text()); }

}  // namespace kelm::package
