#include "legacy/util/text_file.hpp"

#include "legacy/util/errors.hpp"
#include "legacy/util/text_encoding.hpp"

namespace kelm::legacy::util {

TextFile::TextFile(const types::Value& filename, const types::Value& lockFailTimeout)
    : LockableFile(filename, lockFailTimeout) {}

void TextFile::write(std::string_view text) { write_to_stream(text); }

const std::vector<std::string>& TextFile::readlines() {
  lines_.clear();
  // One read under one shared lock, on a stream of its own; the decodings are then tried on the
  // same bytes.
  std::string bytes = open_stream("rb", std::nullopt, "strict")->read();
  lines_ = split_lines(decode_with_fallbacks(bytes));
  return lines_;
}

void TextFile::writelines(const std::vector<std::string>& sequence) {
  if (!stream_) throw IOError("File not opened");
  if (!sequence.empty()) lines_ = sequence;
  std::string data;
  for (auto& line : lines_) {
    line += line_separator_;
    data += line;
  }
  stream_->write(data);
}

void TextFile::rewrite(std::vector<std::string> lines) {
  open("w");
  // Set directly: an empty sequence would make writelines write the lines last read.
  lines_ = std::move(lines);
  try {
    writelines();
  } catch (...) {
    close();
    throw;
  }
  close();
}

}  // namespace kelm::legacy::util
