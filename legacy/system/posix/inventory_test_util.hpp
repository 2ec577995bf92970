/*
 * Finds the recorded files under testdata and gives tests their path, their whole text or their
 * separate lines, each form built on the one before.
 */
#pragma once
// Fixtures of the inventory tests: the recorded and written outputs of legacy/system/posix/testdata.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/testing/temp_dir.hpp"
#include "common/utils/text.hpp"

namespace kelm::legacy::system::testing {

inline std::filesystem::path inventory_testdata(const std::string& name) {
  const char* source = std::getenv("VOZARERID_SOURCE_DIR");
  // Without the variable, the folder of this header as the compiler saw it is the root.
  const std::filesystem::path root = source != nullptr ? std::filesystem::path(source) / "legacy/system/posix"
                                                       : std::filesystem::path(__FILE__).parent_path();
  return root / "testdata" / name;
}

inline std::string inventory_fixture(const std::string& name) {
  return kelm::testing::read_file(inventory_testdata(name));
}

inline std::vector<std::string> fixture_lines(const std::string& name) {
  const std::string text = inventory_fixture(name);
  std::vector<std::string> lines;
  // Each line is stored as its own string, because text ends with this function.
  for (const auto line : utils::split_lines(text)) lines.emplace_back(line);
  return lines;
}

}  // namespace kelm::legacy::system::testing
