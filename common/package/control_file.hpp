#pragma once
// What a product package's control file says, whichever form it has ("control.toml" or the older
// "control"): the product, its properties and dependencies, the package's dependencies on other
// packages and the changelog. Both readers fill this record and both writers take it.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/objects/base_object.hpp"

namespace kelm::package {

// A package this package needs: `version` and `condition` ("=", "<", "<=", ">", ">=") are both
// set or both empty.
struct PackageDependency {
  std::string package = {};
  std::optional<std::string> version = {};
  std::optional<std::string> condition = {};

  bool operator==(const PackageDependency&) const = default;
};

struct ControlFileData {
  // A LocalbootProduct or NetbootProduct; null until read.
  objects::ObjectPtr product;
  objects::ObjectList product_properties;
  objects::ObjectList product_dependencies;
  std::vector<PackageDependency> package_dependencies;
  // The package's changelog.
  std::optional<std::string> changelog;
};

// The conditions a package dependency may carry.
bool is_package_condition(std::string_view condition);

// ValueError "Dependency <text form> defines neither requiredAction nor requiredInstallationStatus"
// for a product dependency that requires nothing.
void check_dependency_requires_something(const objects::BaseObject& dependency);

// The whole file as text; std::filesystem::filesystem_error when it cannot be read.
std::string read_control_text(const std::filesystem::path& path);
// Replaces the file with `text`.
void write_control_text(const std::filesystem::path& path, std::string_view text);

}  // namespace kelm::package
