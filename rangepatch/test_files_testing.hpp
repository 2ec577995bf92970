#pragma once
// For tests: reproducible file contents, and the shared file helpers of the tests.

#include <cstdint>
#include <random>
#include <string>

#include "common/testing/temp_dir.hpp"

namespace kelm::rangepatch::testing {

using kelm::testing::read_file;
using kelm::testing::write_file;

inline std::string random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 engine(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(engine() & 0xff);
  return bytes;
}

}  // namespace kelm::rangepatch::testing
