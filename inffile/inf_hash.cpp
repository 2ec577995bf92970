/*
 * Hashes a byte string in one pass; unsigned arithmetic supplies the wrap-around.
 */
#include "inffile/inf_hash.hpp"

namespace kelm::inffile {

std::uint64_t calc_hash(std::string_view data) {
  std::uint64_t h = 0;
  for (char c : data) h = h * 39 + static_cast<unsigned char>(c);
  return __builtin_bswap64(h);
}

}  // namespace kelm::inffile
