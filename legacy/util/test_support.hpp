#pragma once
// For the tests of this directory: the text of the error a call raises, fixture files, and
// outside programs as judges of what the code writes.

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/system/execute.hpp"
#include "common/system/process.hpp"

namespace kelm::legacy::util::testing {

template <typename Function>
std::string raised_text(Function&& function) {
  try {
    function();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "<no error>";
}

// A fixture file of legacy/util/testdata.
inline std::filesystem::path testdata(const std::string& name) {
  const char* source = std::getenv("VOZARERID_SOURCE_DIR");
  const std::filesystem::path root = source != nullptr ? std::filesystem::path(source) / "legacy/util"
                                                       : std::filesystem::path(__FILE__).parent_path();
  return root / "testdata" / name;
}

// The path of an outside program that judges what the code writes, or no value when it is not
// installed (the test then skips).
inline std::optional<std::string> outside_program(const std::string& name) {
  return system::find_program(name, "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
}

inline bool have_python() { return system::find_program("python3", "/usr/bin:/bin").has_value(); }

// Standard output of `python3 -c <script> <args...>`; a failing script fails the call.
inline std::string run_python(const std::string& script, const std::vector<std::string>& args = {}) {
  std::vector<std::string> command = {"python3", "-c", script};
  command.insert(command.end(), args.begin(), args.end());
  return system::execute(command).standard_output;
}

}  // namespace kelm::legacy::util::testing
