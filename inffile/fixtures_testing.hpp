#pragma once
// For the tests of this directory: the fixture INF files under testdata/.

#include <cstdlib>
#include <filesystem>
#include <string>

namespace kelm::inffile {

inline std::filesystem::path inf_fixture(const std::string& name) {
  const char* source = std::getenv("VOZARERID_SOURCE_DIR");
  const std::filesystem::path root = source != nullptr ? std::filesystem::path(source) / "inffile"
                                                       : std::filesystem::path(__FILE__).parent_path();
  return root / "testdata" / name;
}

}  // namespace kelm::inffile
