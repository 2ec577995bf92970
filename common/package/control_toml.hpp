#pragma once
// "control.toml", the current control file of a product package: tables `Package`, `Product`,
// `windows`, `changelog` and the arrays of tables `ProductProperty` and `ProductDependency`.
// Reading goes through toml++ into plain values and then into the objects of the object model;
// writing uses our own writer with one fixed layout, and writes the changelog into
// "changelog.txt" beside the control file instead of into the document.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/objects/base_object.hpp"
#include "common/package/control_file.hpp"
#include "common/types/value.hpp"

namespace kelm::package {

inline constexpr std::string_view kChangelogFileName = "changelog.txt";

// Reads the whole file. Value errors "Error in control file '<path>': ..." for a missing section
// or product key, the TOML parser's error for a bad document, and the object model's errors for
// bad values; a failed read gives nothing.
ControlFileData parse_control_toml(const std::filesystem::path& path);
// The same for the file's text; `path` names it in messages.
ControlFileData parse_control_toml_text(std::string text, const std::filesystem::path& path);
// Writes the file, and "changelog.txt" when the product has a changelog.
void generate_control_toml(const std::filesystem::path& path, const ControlFileData& data);
// The document text the writer produces.
std::string control_toml_text(const ControlFileData& data);

// The steps of reading, on the document as plain values.
objects::ObjectPtr create_product(const types::Map& document);
std::vector<PackageDependency> create_package_dependencies(const types::Value& depends);
objects::ObjectList create_product_dependencies(const std::string& product_id, const std::string& product_version,
                                                const std::string& package_version, const types::List& tables);
objects::ObjectList create_product_properties(const std::string& product_id, const std::string& product_version,
                                              const std::string& package_version, const types::List& tables);

// `text` as a TOML multi-line basic string that every TOML reader reads back as `text`; the one
// helper of both control-file libraries. Plain text goes in as it is with each backslash doubled;
// text holding '"""', a run of backslashes, a carriage return or another control character, or a
// leading line feed has those characters escaped as well (of quotation marks every third in a row).
std::string multiline_string(std::string_view text);

}  // namespace kelm::package
