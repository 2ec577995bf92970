/*
 * Takes a package file name apart by searching from the right, on views of the caller's text;
 * strings are copied only once both cuts are done.
 */
#include "legacy/util/package_file_name.hpp"

namespace kelm::legacy::util {

std::optional<FileInfo> parseFilename(std::string_view filename) {
  if (const std::size_t slash = filename.rfind('/'); slash != std::string_view::npos) {
    filename.remove_prefix(slash + 1);
  }
  if (const std::size_t suffix = filename.rfind(".kelm"); suffix != std::string_view::npos) {
    filename = filename.substr(0, suffix);
  }
  // Searching from the right keeps underscores in the id: "my_prod_1.0-2" gives "my_prod" and
  // "1.0-2".
  const std::size_t underscore = filename.rfind('_');
  if (underscore == std::string_view::npos) return std::nullopt;
  FileInfo info{std::string(filename.substr(0, underscore)), std::string(filename.substr(underscore + 1))};
  if (info.productId.empty() || info.version.empty()) return std::nullopt;
  return info;
}

}  // namespace kelm::legacy::util
