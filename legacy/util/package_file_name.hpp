#pragma once
// Product id and version from the name of a product package file ("my_prod_1.0-2.kelm").

#include <optional>
#include <string>
#include <string_view>

namespace kelm::legacy::util {

struct FileInfo {
  std::string productId;
  std::string version;
  bool operator==(const FileInfo&) const = default;
};

// The last path component cut at its last ".kelm" and split at its last "_": the product id
// before, the version after. None when either is empty (a name without "_" has no product id).
std::optional<FileInfo> parseFilename(std::string_view filename);

}  // namespace kelm::legacy::util
