/*
 * Writes dependency lists as JSON text and reads them back. Writing copies the records as they
 * are, while reading passes through `create_package_dependencies`, which checks and completes
 * entries, so a version stored without a condition returns with "=".
 */
#include "common/package/package_dependency.hpp"

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/package/control_toml.hpp"
#include "common/types/json.hpp"

namespace kelm::package {
namespace {

// Keeps an absent value (null) apart from an empty string, which is written as "".
void write_dependency_field(const std::optional<std::string>& text, std::string& out) {
  if (text) {
    types::write_json_string_ascii(*text, out);
  } else {
    out += "null";
  }
}

}  // namespace

std::string package_dependencies_to_json(const std::vector<PackageDependency>& dependencies) {
  std::string out = "[";
  for (std::size_t i = 0; i < dependencies.size(); ++i) {
    if (i > 0) out += ", ";
    out += "{\"package\": ";
    types::write_json_string_ascii(dependencies[i].package, out);
    out += ", \"version\": ";
    write_dependency_field(dependencies[i].version, out);
    out += ", \"condition\": ";
    write_dependency_field(dependencies[i].condition, out);
    out += "}";
  }
  return out + "]";
}

std::vector<PackageDependency> package_dependencies_from_json(std::string_view json) {
  const types::Value parsed = types::json_decode(json);
  // Checked first, so that a single object is refused with a message showing the value.
  if (!parsed.is_list()) {
    throw exceptions::ValueError(fmt::format("Package dependencies must be a JSON array, not {}", types::repr(parsed)));
  }
  return create_package_dependencies(parsed);
}

}  // namespace kelm::package
