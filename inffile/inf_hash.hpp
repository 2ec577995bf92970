#pragma once
// The hash of an INF file's bytes that names its driver package in a Windows driver store.

#include <cstdint>
#include <string_view>

namespace kelm::inffile {

// h = h * 39 + byte over all bytes (mod 2^64), returned with its eight bytes reversed: "abc" gives
// 0xA24F020000000000.
std::uint64_t calc_hash(std::string_view data);

}  // namespace kelm::inffile
