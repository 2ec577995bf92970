#pragma once
// A text file read whole and written as lines. Reading tries UTF-8, UTF-16 and ISO-8859-1 in turn
// (text_encoding.hpp) under a shared lock and splits at every Unicode line boundary, each line
// keeping its line end; a UTF-8 byte-order mark stays at the start of the first line.

#include <string>
#include <string_view>
#include <vector>

#include "legacy/util/lockable_file.hpp"

namespace kelm::legacy::util {

class TextFile : public LockableFile {
 public:
  explicit TextFile(const types::Value& filename, const types::Value& lockFailTimeout = kDefaultLockFailTimeout);

  // Writes the text to the open stream; IOError "File not opened" when none is open.
  void write(std::string_view text);
  // Reads the whole file into the lines and returns them.
  const std::vector<std::string>& readlines();
  // The lines last read or set.
  const std::vector<std::string>& getLines() const { return lines_; }
  // A non-empty sequence replaces the lines; each line gets "\n" appended and all are written to
  // the open stream (IOError "File not opened" when none is open).
  void writelines(const std::vector<std::string>& sequence = {});
  // Opens for writing (exclusive lock, truncated once locked), writes the lines, each followed by
  // "\n", and closes; no lines make an empty file.
  void rewrite(std::vector<std::string> lines);

 protected:
  std::optional<std::string> default_encoding() const override { return std::string("utf-8"); }

  std::vector<std::string> lines_;
  std::string line_separator_ = "\n";
};

}  // namespace kelm::legacy::util
