#pragma once
// Entries of a WebDAV directory listing, read from a PROPFIND multistatus answer.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelm::client {

struct DAVFileInfo {
  // The decoded path on the server, without trailing "/".
  std::string path;
  // "file" or "dir".
  std::string type = "file";
  std::uint64_t size = 0;

  // The last component of the path.
  std::string name() const;
  // The path relative to `start` by POSIX path rules.
  std::string relative_path(std::string_view start) const;

  bool operator==(const DAVFileInfo&) const = default;
};

// The entries of a multistatus document (namespace "DAV:"), in document order. ValueError "No
// valid davxml given" when a child of the root is no "response"; ValueError with the parser's
// message for text that is no XML.
std::vector<DAVFileInfo> get_file_infos_from_dav_xml(std::string_view text);

}  // namespace kelm::client
