#pragma once
// The JSON form of a package's dependencies on other packages (the record itself comes with the
// control files).

#include <string>
#include <string_view>
#include <vector>

#include "common/package/control_file.hpp"

namespace kelm::package {

// A JSON array of {"package", "version", "condition"} objects with ", " and ": " between items,
// null for absent values and non-ASCII characters escaped.
std::string package_dependencies_to_json(const std::vector<PackageDependency>& dependencies);
// Reads such an array, each entry validated and completed as control.toml's "depends" entries.
std::vector<PackageDependency> package_dependencies_from_json(std::string_view json);

}  // namespace kelm::package
