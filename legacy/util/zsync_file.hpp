#pragma once
// A zsync control file read as its "key: value" header lines and the raw checksum bytes after
// the empty line that ends them, and written back without the modification-time header, whose
// value would otherwise make clients set a stale time on the rebuilt file.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "legacy/util/lockable_file.hpp"

namespace kelm::legacy::util {

class ZsyncFile : public LockableFile {
 public:
  explicit ZsyncFile(const types::Value& filename, const types::Value& lockFailTimeout = kDefaultLockFailTimeout);

  // Reads the file; `lines` are not used (the checksums are bytes, not lines). ValueError for a
  // header line without ':' or one that is not UTF-8.
  void parse(const std::vector<std::string>& lines = {});
  // Reads a control file's bytes as `parse` reads the file.
  void parse_bytes(std::string_view bytes);
  // With a data file, first makes a new control file of it at this path and reads it. Then
  // replaces the file by the header without its mtime line, an empty line and the checksums.
  void generate(const std::optional<std::string>& dataFile = std::nullopt);

  // In file order; a repeated key keeps its first place and takes the last value.
  const std::vector<std::pair<std::string, std::string>>& header() const { return header_; }
  const std::string& data() const { return data_; }
  bool parsed() const { return parsed_; }

 private:
  std::vector<std::pair<std::string, std::string>> header_;
  std::string data_;
  bool parsed_ = false;
};

}  // namespace kelm::legacy::util
