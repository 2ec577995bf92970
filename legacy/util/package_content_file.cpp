/*
 * Writes and reads a list that describes client-data entries, one line each, by type, quoted path,
 * size and a last field. generate() builds the lines from the file system and replaces the list in
 * one go; parse() turns lines back into entries through read_line(), which undoes the quoting.
 */
#include "legacy/util/package_content_file.hpp"

#include <fmt/format.h>

#include <charconv>
#include <exception>
#include <filesystem>

#include "common/package/side_files.hpp"
#include "legacy/util/config_file.hpp"
#include "legacy/util/errors.hpp"
#include "legacy/util/file_helpers.hpp"

namespace kelm::legacy::util {
namespace {

namespace fs = std::filesystem;

std::string_view skip_spaces(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  return text;
}

std::size_t first_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_ascii_space(text[i])) return i;
  }
  return std::string_view::npos;
}

// Drops a backslash only where a quote follows, so "it\'s" becomes "it's" and other backslashes
// stay.
std::string unescaped_quotes(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\'') continue;
    out += text[i];
  }
  return out;
}

std::pair<std::string, PackageContentEntry> read_line(std::string_view line) {
  line = strip_text(line);
  const std::size_t split = first_space(line);
  if (split == std::string_view::npos) throw ValueError(fmt::format("Bad content line '{}'", line));
  PackageContentEntry entry;
  entry.type = std::string(line.substr(0, split));
  std::string_view rest = skip_spaces(line.substr(split));
  if (!rest.empty() && rest.front() == '\'') rest.remove_prefix(1);
  std::string path;
  std::size_t at = 0;
  // Takes characters up to the first quote that has no backslash before it; an escaped quote
  // replaces its backslash, so "it\'s" is collected as "it's". Without a closing quote the path
  // runs to the end of the line and the remainder is empty.
  for (; at < rest.size(); ++at) {
    if (rest[at] != '\'') {
      path += rest[at];
    } else if (!path.empty() && path.back() == '\\') {
      path.back() = '\'';
    } else {
      break;
    }
  }
  // The closing quote and the blank behind it.
  std::string_view remainder = at + 2 <= rest.size() ? rest.substr(at + 2) : std::string_view();
  std::string_view size_text;
  std::string_view additional = remainder;
  // The size is read as such only when a blank follows it. For "f 'no digest' 12" the remainder
  // "12" has no blank, so it becomes the last field and the size stays 0. The same happens to "d
  // 'dir' 0 ", whose trailing blank was stripped above.
  if (const std::size_t blank = first_space(remainder); blank != std::string_view::npos) {
    size_text = remainder.substr(0, blank);
    additional = skip_spaces(remainder.substr(blank));
  }
  if (!size_text.empty()) {
    const auto [end, error] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), entry.size);
    if (error != std::errc() || end != size_text.data() + size_text.size()) {
      throw ValueError(fmt::format("Bad size '{}' in content line '{}'", size_text, line));
    }
  }
  if (entry.type == "f") {
    entry.md5sum = std::string(additional);
  } else if (entry.type == "l" && additional.size() >= 2) {
    entry.target = unescaped_quotes(additional.substr(1, additional.size() - 2));
  }
  return {std::move(path), std::move(entry)};
}

}  // namespace

PackageContentFile::PackageContentFile(const types::Value& filename, const types::Value& lockFailTimeout)
    : TextFile(filename, lockFailTimeout) {}

std::map<std::string, PackageContentEntry> PackageContentFile::parse(const std::vector<std::string>& lines) {
  // Set to true again only after the last line, so a line that raises leaves parsed() false.
  parsed_ = false;
  const std::vector<std::string>& source = lines.empty() ? readlines() : lines;
  std::map<std::string, PackageContentEntry> entries;
  for (const std::string& line : source) {
    if (strip_text(line).empty()) continue;
    auto [path, entry] = read_line(line);
    entries.insert_or_assign(std::move(path), std::move(entry));
  }
  parsed_ = true;
  return entries;
}

void PackageContentFile::generate() {
  std::vector<std::string> lines;
  lines.reserve(client_data_files_.size());
  for (const std::string& entry : client_data_files_) {
    const fs::path path = fs::path(client_data_dir_) / entry;
    try {
      // Both is_directory() and file_size() follow links, so a link is listed as what it points
      // to. For a dangling link is_directory() is false and file_size() raises, which skips the
      // entry before a line is added.
      if (fs::is_directory(path)) {
        lines.push_back(package::package_content_line(true, entry));
      } else {
        const std::uintmax_t size = fs::file_size(path);
        lines.push_back(package::package_content_line(false, entry, size, md5sum(path.string())));
      }
    } catch (const std::exception& error) {
      general_logger().error("Failed to process '{}': {}", path.string(), error.what());
    }
  }
  rewrite(std::move(lines));
}

}  // namespace kelm::legacy::util
