/*
 * Reads a zsync control file into its header entries and the raw data after the first blank line,
 * and writes both back without the modification time.
 */
#include "legacy/util/zsync_file.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/config/atomic_file.hpp"
#include "legacy/util/config_file.hpp"
#include "legacy/util/errors.hpp"
#include "legacy/util/text_encoding.hpp"
#include "rangepatch/zsync.hpp"
#include "rangepatch/zsync_file.hpp"

namespace kelm::legacy::util {
namespace {

}  // namespace

ZsyncFile::ZsyncFile(const types::Value& filename, const types::Value& lockFailTimeout)
    : LockableFile(filename, lockFailTimeout) {}

void ZsyncFile::parse(const std::vector<std::string>&) {
  // Reset before reading, so a failed read does not leave the object marked as parsed.
  parsed_ = false;
  parse_bytes(read_bytes());
}

void ZsyncFile::parse_bytes(std::string_view bytes) {
  parsed_ = false;
  std::vector<std::pair<std::string, std::string>> header;
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = strip_ascii_space(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // The blank line ends the header. By now `rest` begins just after it, and what follows is kept
    // byte for byte.
    if (line.empty()) break;
    if (!decode_utf8_strict(line)) throw ValueError(fmt::format("Header line of zsync file '{}' is not UTF-8", filename_));
    const auto split = rangepatch::split_zsync_header_line(line);
    if (!split) throw ValueError(fmt::format("Bad header line '{}' in zsync file '{}'", line, filename_));
    const std::string key(strip_ascii_space(split->first));
    std::string value(strip_ascii_space(split->second));
    const auto known = std::find_if(header.begin(), header.end(), [&](const auto& entry) { return entry.first == key; });
    // A repeated key keeps its first position but takes the later value.
    if (known != header.end()) {
      known->second = std::move(value);
    } else {
      header.emplace_back(key, std::move(value));
    }
  }
  // Assigned only after the whole header has passed, so a bad line leaves the earlier header and
  // data in place.
  header_ = std::move(header);
  data_ = std::string(rest);
  parsed_ = true;
}

void ZsyncFile::generate(const std::optional<std::string>& dataFile) {
  if (dataFile) {
    rangepatch::create_zsync_file(*dataFile, filename_);
    // The new file is read back, so the text below is built from its header and data.
    parse();
  }
  std::string out;
  for (const auto& [key, value] : header_) {
    if (rangepatch::is_zsync_mtime_key(key)) continue;
    out += key;
    out += ": ";
    out += value;
    out += '\n';
  }
  // Parsing relies on this blank line to find where the data starts.
  out += '\n';
  out += data_;
  // Replaced as a whole: a client never reads half a control file.
  config::write_file_atomically(filename_, out);
}

}  // namespace kelm::legacy::util
