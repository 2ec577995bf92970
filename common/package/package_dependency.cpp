#include "common/package/package_dependency.hpp"

#include <fmt/format.h>

#include <array>
#include <algorithm>

#include "common/exceptions/errors.hpp"
#include "common/types/json.hpp"

namespace kelm::package {
namespace {

// The entry's text value of `key`, or empty for an absent or null one.
std::string text_of(const types::Value& entry, std::string_view key) {
  const types::Value* value = entry.find(key);
  if (value == nullptr || value->is_null()) return {};
  if (!value->is_string()) return types::repr(*value);
  return value->as_string();
}

void write_optional(const std::optional<std::string>& text, std::string& out) {
  if (text) {
    types::write_json_string_ascii(*text, out);
  } else {
    out += "null";
  }
}

}  // namespace

PackageDependency create_package_dependency(const types::Value& entry) {
  if (!entry.is_map()) throw exceptions::ValueError(fmt::format("No package given: {}", types::repr(entry)));
  PackageDependency dependency;
  dependency.package = text_of(entry, "package");
  if (dependency.package.empty()) throw exceptions::ValueError(fmt::format("No package given: {}", types::repr(entry)));
  std::string version = text_of(entry, "version");
  if (version.empty()) return dependency;
  std::string condition = text_of(entry, "condition");
  if (condition.empty()) condition = "=";
  static constexpr std::array<std::string_view, 5> kConditions{"=", "<", "<=", ">", ">="};
  if (std::find(kConditions.begin(), kConditions.end(), condition) == kConditions.end()) {
    throw exceptions::ValueError(fmt::format("Bad condition string '{}' in package dependency", condition));
  }
  dependency.version = std::move(version);
  dependency.condition = std::move(condition);
  return dependency;
}

std::vector<PackageDependency> create_package_dependencies(const types::Value& entries) {
  std::vector<PackageDependency> dependencies;
  if (entries.is_map()) {
    dependencies.push_back(create_package_dependency(entries));
  } else if (entries.is_list()) {
    for (const types::Value& entry : entries.as_list()) dependencies.push_back(create_package_dependency(entry));
  } else if (!entries.is_null()) {
    throw exceptions::ValueError(fmt::format("Package dependencies must be a list, not {}", types::repr(entries)));
  }
  return dependencies;
}

std::string package_dependencies_to_json(const std::vector<PackageDependency>& dependencies) {
  std::string out = "[";
  for (std::size_t i = 0; i < dependencies.size(); ++i) {
    if (i > 0) out += ", ";
    out += "{\"package\": ";
    types::write_json_string_ascii(dependencies[i].package, out);
    out += ", \"version\": ";
    write_optional(dependencies[i].version, out);
    out += ", \"condition\": ";
    write_optional(dependencies[i].condition, out);
    out += "}";
  }
  return out + "]";
}

std::vector<PackageDependency> package_dependencies_from_json(std::string_view json) {
  const types::Value parsed = types::parse_json(json);
  if (!parsed.is_list()) {
    throw exceptions::ValueError(fmt::format("Package dependencies must be a JSON array, not {}", types::repr(parsed)));
  }
  return create_package_dependencies(parsed);
}

}  // namespace kelm::package
