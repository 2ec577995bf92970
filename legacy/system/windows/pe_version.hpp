#pragma once
// The version resource of a Windows executable or library (a PE image), read as plain bytes: the
// image's sections, its resource tree and the version blocks with their string tables. Every
// offset and length is checked against the image before it is read, each resource directory and
// version block is read at most once, so any input ends in time linear in its size.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelm::legacy::system::windows {

enum class PeVersionStatus {
  // The bytes are not a PE image (or its headers lie outside it).
  NotPe,
  // A PE image without a version resource.
  NoVersionInfo,
  // At least one version resource was found.
  Found,
};

struct PeVersionInfo {
  PeVersionStatus status = PeVersionStatus::NotPe;
  // The entries of every string table of every version block, in order: UTF-8 keys and values;
  // UTF-16 code units that are not part of a valid character appear as "\\uXXXX".
  std::vector<std::pair<std::string, std::string>> strings;
};

PeVersionInfo read_pe_version_info(std::string_view image);

}  // namespace kelm::legacy::system::windows
