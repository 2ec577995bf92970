#pragma once
// For the tests of this directory: the text of the error a call raises, and running python3 as an
// outside judge of what the code writes.

#include <exception>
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

inline bool have_python() { return system::find_program("python3", "/usr/bin:/bin").has_value(); }

// Standard output of `python3 -c <script> <args...>`; a failing script fails the call.
inline std::string run_python(const std::string& script, const std::vector<std::string>& args = {}) {
  std::vector<std::string> command = {"python3", "-c", script};
  command.insert(command.end(), args.begin(), args.end());
  return system::execute(command).standard_output;
}

}  // namespace kelm::legacy::util::testing
