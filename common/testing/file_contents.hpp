#pragma once
// For tests: everything written so far to a stream file (such as a tmpfile() standing in for
// standard error).

#include <cstdio>
#include <string>

namespace kelm::testing {

inline std::string contents(std::FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::string out;
  for (int c; (c = std::fgetc(file)) != EOF;) out += static_cast<char>(c);
  return out;
}

}  // namespace kelm::testing
