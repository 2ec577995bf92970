#pragma once
// For the login tests: a system root of the test's own that holds the daemon's configuration
// directory, so that the process-wide options build without the machine's configuration file.

#include <filesystem>

#include "common/testing/scoped_state.hpp"
#include "common/testing/temp_dir.hpp"

namespace vozarerid::auth::testing {

class OptionsRoot {
 public:
  OptionsRoot() { std::filesystem::create_directories(dir_.path() / "etc/kelm"); }
  const kelm::testing::TestPath& path() const { return dir_.path(); }

 private:
  kelm::testing::TempDir dir_;
  kelm::testing::ScopedSystemRoot root_{dir_.path().string()};
};

}  // namespace vozarerid::auth::testing
