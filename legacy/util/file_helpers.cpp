#include "legacy/util/file_helpers.hpp"

#include <filesystem>

#include "common/exceptions/errors.hpp"
#include "common/utils/file_hash.hpp"
#include "common/utils/random.hpp"
#include "legacy/util/errors.hpp"

namespace kelm::legacy::util {

std::string md5sum(const std::string& filename) { return utils::compute_file_hash(filename, "md5"); }

void removeDirectory(const std::string& directory) {
  general_logger().debug("Removing directory: {}", directory);
  // Names are bytes here and never need decoding, so the removal has no second way to try.
  std::filesystem::remove_all(directory);
}

std::string randomString(std::size_t length, std::string_view characters) {
  if (characters.empty()) throw exceptions::ValueError("No characters to draw from");
  return utils::get_random_string(length, characters);
}

}  // namespace kelm::legacy::util
