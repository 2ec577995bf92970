#pragma once
// "control", the older control file of a product package: sections "[Package]", "[Product]",
// "[Windows]", "[ProductDependency]", "[ProductProperty]" (these two once per dependency or
// property) and "[Changelog]", each of "key: value" lines whose values may go on over lines that
// begin with a blank. Keys and section names are read without regard to case. Packages still
// carry this file beside "control.toml" for older tools.
//
// Reading fills every field or fails with a ValueError that names the line; the writer writes
// one fixed layout that reads back to the same objects as long as no text holds a line that
// begins with a blank, ";" or "#", an empty line, or a line break in the advice.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/package/control_file.hpp"
#include "common/types/value.hpp"

namespace kelm::package {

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
  void parse(std::string_view text, const std::filesystem::path& path);
  void build(const std::filesystem::path& path);

  std::map<std::string, std::vector<types::Map>> sections_;
  std::optional<std::string> changelog_;
};

}  // namespace kelm::package
