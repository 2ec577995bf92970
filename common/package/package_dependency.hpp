#pragma once
// A package's dependency on another package: the other product's id and, optionally, the version
// it must have ("<productVersion>" or "<productVersion>-<packageVersion>") and how to compare.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/types/value.hpp"

namespace kelm::package {

struct PackageDependency {
  std::string package;
  std::optional<std::string> version;
  // "=", "<", "<=", ">" or ">="; set exactly when `version` is.
  std::optional<std::string> condition;

  bool operator==(const PackageDependency&) const = default;
};

// Validates and completes one entry (a map with "package", "version", "condition"): no non-empty
// "package" fails with ValueError "No package given: <entry>"; no non-empty "version" leaves
// version and condition null; an empty condition becomes "=", and any other than the five fails
// with ValueError "Bad condition string '<condition>' in package dependency".
PackageDependency create_package_dependency(const types::Value& entry);
// The same for a list of entries (a single map counts as a list of one).
std::vector<PackageDependency> create_package_dependencies(const types::Value& entries);

// A JSON array of {"package", "version", "condition"} objects with ", " and ": " between items,
// null for absent values and non-ASCII characters escaped.
std::string package_dependencies_to_json(const std::vector<PackageDependency>& dependencies);
// Reads such an array, each entry validated as by create_package_dependency.
std::vector<PackageDependency> package_dependencies_from_json(std::string_view json);

}  // namespace kelm::package
