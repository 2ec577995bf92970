#pragma once
// "control", the older control file of a product package: sections "[Package]", "[Product]",
// "[Windows]", "[ProductDependency]", "[ProductProperty]" (these two once per dependency or
// property) and "[Changelog]", each of "key: value" lines whose values may go on over lines that
// begin with a blank. Keys and section names are read without regard to case. Packages still
// carry this file beside "control.toml" for older tools.
//
// Reading fills every field or fails with a ValueError that names the line; the writer writes
// one fixed layout that reads back to the same objects as long as no text holds a line that
// begins with a blank, ";" or "#", or an empty line. The description and the advice go on over
// continuation lines; a line break in any other value fails the writer before anything is written.
//
// The line reader and the line writer are shared with the file backend's product control file
// (legacy/util/product_control_file.hpp), which differs only in the rules given to the reader and
// in how it builds the objects.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/package/control_file.hpp"
#include "common/types/value.hpp"

namespace kelm::package {

// How the line reader treats the values whose reading differs between the two users.
struct LegacyControlRules {
  // A text value of the product section that is "none" in any case reads as empty.
  bool none_is_empty = false;
  // A list value given as a JSON object, or as a JSON array holding objects, fails the read.
  bool reject_json_objects = false;
  // An empty line before the first section header is skipped; otherwise it fails the read as a
  // value line without a key.
  bool skip_empty_lines_before_sections = false;
};

// The sections read from the lines: by lower-cased name, one record per occurrence (keys
// lower-cased, values forced as the section's key table says, list values made lists), and the
// changelog text apart (no value when there was no changelog section).
struct LegacyControlSections {
  std::map<std::string, std::vector<types::Map>> sections;
  std::optional<std::string> changelog;
};

// Reads the lines (without their line ends), numbered from 1 in messages. ValueError
// "Parse error in line <n>: ..." for a line outside any section, an unknown section, or a value
// line without a key to continue.
LegacyControlSections read_legacy_control_sections(const std::vector<std::string_view>& lines,
                                                   const LegacyControlRules& rules = {});

// One entry of a "depends" list: "<package>" or "<package> (<condition> <version>)", the condition
// "=" when only a version is given. ValueError "Bad package dependency '<entry>' in control file"
// or "Bad version string '<text>' in package dependency".
PackageDependency read_package_dependency(std::string_view entry);

// The lines of the fixed layout, without line ends. std::runtime_error "No product to generate
// control file for." without a product; ValueError "Line break in the value of '<key>'" for a
// value written on one key line that holds a line break.
std::vector<std::string> legacy_control_lines(const ControlFileData& data);

// Whether the text holds a line break of any kind that a reader of lines splits at (LF, CR, VT,
// FF, 0x1C to 0x1E, NEL, U+2028, U+2029).
bool holds_line_break(std::string_view text);

class LegacyControlFile {
 public:
  // Without a path an empty object to fill and write; with one the file is read at once.
  explicit LegacyControlFile(const std::optional<std::filesystem::path>& path = std::nullopt);

  // Reads `text` as the content of `path` (named in messages).
  static LegacyControlFile from_text(std::string_view text, const std::filesystem::path& path);

  ControlFileData data;

  // The records read, by lower-cased section name (keys lower-cased too); the changelog text
  // apart.
  const std::map<std::string, std::vector<types::Map>>& sections() const { return sections_; }
  const std::optional<std::string>& changelog_text() const { return changelog_; }

  // Builds one property from a ProductProperty record and appends it to the properties.
  void parse_product_property(const types::Map& record);

  // Writes `data` to `path`. std::runtime_error "No product to generate control file for." without
  // a product.
  void generate_control_file(const std::filesystem::path& path) const;
  std::string control_text() const;

 private:
  void build(const std::filesystem::path& path);

  std::map<std::string, std::vector<types::Map>> sections_;
  std::optional<std::string> changelog_;
};

}  // namespace kelm::package
