#pragma once
// Sizes and measured quantities as the older library writes and reads them.

#include <cstdint>
#include <string>

#include "common/types/value.hpp"

namespace kelm::legacy::util {

// A short size text: with base 10 "B", "kB", "MB", "GB", "TB" by powers of 1000, with any other
// base "B", "KiB", "MiB", "GiB", "TiB" by powers of 1024; the number rounded to a whole one
// (halves to the even neighbour) and the unit right after it: 1536 gives "2KiB".
std::string formatFileSize(std::uint64_t sizeInBytes, int base = 2);

// A quantity text ("2400 MHz", "512 MB", "3 ms") as a number in the base unit: "hz", "s" and "v"
// step by 1000, "b" and "bits" by 1024; the prefixes n, m, k/K, M and G scale by that step. Any
// other value comes back as its text, unchanged; this never fails.
types::Value removeUnit(const types::Value& value);

}  // namespace kelm::legacy::util
