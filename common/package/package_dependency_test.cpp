/*
 * Checks the exact JSON text, the way back and the refusals.
 */
#include "common/package/package_dependency.hpp"

#include <gtest/gtest.h>

#include "common/exceptions/errors.hpp"

namespace kelm::package {
namespace {

TEST(PackageDependency, JsonForm) {
  const std::vector<PackageDependency> dependencies{{"tool", "1.0-2", ">="}, {"h\xc3\xa9lp\xf0\x9f\x98\x80", {}, {}}};
  const std::string json = package_dependencies_to_json(dependencies);
  EXPECT_EQ(json,
            "[{\"package\": \"tool\", \"version\": \"1.0-2\", \"condition\": \">=\"}, "
            "{\"package\": \"h\\u00e9lp\\ud83d\\ude00\", \"version\": null, \"condition\": null}]");
  // Equal because completion has nothing to add: one entry has its condition, the other has no
  // version.
  EXPECT_EQ(package_dependencies_from_json(json), dependencies);
  EXPECT_EQ(package_dependencies_to_json({}), "[]");
  // A valid entry, but outside an array; the next one lacks its package name.
  EXPECT_THROW(package_dependencies_from_json("{\"package\": \"x\"}"), exceptions::ValueError);
  EXPECT_THROW(package_dependencies_from_json("[{\"version\": \"1\"}]"), exceptions::ValueError);
  // Completed as control.toml's entries are: a version without a condition means "=".
  EXPECT_EQ(package_dependencies_from_json(R"([{"package": "base", "version": "1.0"}])"),
            (std::vector<PackageDependency>{{"base", "1.0", "="}}));
}

}  // namespace
}  // namespace kelm::package
