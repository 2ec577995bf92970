#include "common/package/package_dependency.hpp"

#include <gtest/gtest.h>

#include "common/exceptions/errors.hpp"

namespace kelm::package {
namespace {

TEST(PackageDependency, EntriesAreValidatedAndCompleted) {
  using types::Map;
  const struct {
    types::Value entry;
    PackageDependency expected;
    std::string error;
  } cases[] = {
      {Map{{"package", "tool"}}, {"tool", std::nullopt, std::nullopt}, ""},
      {Map{{"package", "tool"}, {"version", "1.0"}}, {"tool", "1.0", "="}, ""},
      {Map{{"package", "tool"}, {"version", "1.0-2"}, {"condition", ">="}}, {"tool", "1.0-2", ">="}, ""},
      // A condition without a version means nothing.
      {Map{{"package", "tool"}, {"condition", "<"}}, {"tool", std::nullopt, std::nullopt}, ""},
      {Map{{"package", ""}}, {}, "No package given: {'package': ''}"},
      {Map{{"version", "1"}}, {}, "No package given: {'version': '1'}"},
      {Map{{"package", "tool"}, {"version", "1"}, {"condition", "=="}}, {},
       "Bad condition string '==' in package dependency"},
  };
  for (const auto& c : cases) {
    try {
      EXPECT_EQ(create_package_dependency(c.entry), c.expected) << types::repr(c.entry);
      EXPECT_EQ(c.error, "");
    } catch (const exceptions::ValueError& error) {
      EXPECT_EQ(error.what(), c.error);
    }
  }
}

TEST(PackageDependency, JsonForm) {
  const std::vector<PackageDependency> dependencies{{"tool", "1.0-2", ">="}, {"h\xc3\xa9lp\xf0\x9f\x98\x80", {}, {}}};
  const std::string json = package_dependencies_to_json(dependencies);
  EXPECT_EQ(json,
            "[{\"package\": \"tool\", \"version\": \"1.0-2\", \"condition\": \">=\"}, "
            "{\"package\": \"h\\u00e9lp\\ud83d\\ude00\", \"version\": null, \"condition\": null}]");
  EXPECT_EQ(package_dependencies_from_json(json), dependencies);
  EXPECT_EQ(package_dependencies_to_json({}), "[]");
  EXPECT_THROW(package_dependencies_from_json("{\"package\": \"x\"}"), exceptions::ValueError);
  EXPECT_THROW(package_dependencies_from_json("[{\"version\": \"1\"}]"), exceptions::ValueError);
}

}  // namespace
}  // namespace kelm::package
