#include "legacy/util/config_file.hpp"

#include <algorithm>

#include "common/types/force_internal.hpp"
#include "common/types/patterns.hpp"

namespace kelm::legacy::util {

std::string_view strip_text(std::string_view text) { return types::force_detail::strip_space(text); }

std::optional<std::string> find_section_header(std::string_view line) {
  static const types::Pattern header(R"(\[\s*([^\]]+)\s*\])", types::PatternMode::search);
  types::MatchGroups groups;
  if (!header.match(line, groups)) return std::nullopt;
  return std::string(groups[1]);
}

std::string_view strip_ascii_space(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view rstrip_text(std::string_view text) {
  const std::string_view stripped = strip_text(text);
  if (stripped.empty()) return {};
  return text.substr(0, static_cast<std::size_t>(stripped.data() + stripped.size() - text.data()));
}

ConfigFile::ConfigFile(const types::Value& filename, const types::Value& lockFailTimeout,
                       std::vector<std::string> commentChars, bool lstrip)
    : TextFile(filename, lockFailTimeout), comment_chars_(std::move(commentChars)), lstrip_(lstrip) {}

const std::vector<std::string>& ConfigFile::source_lines(const std::vector<std::string>& lines) {
  if (lines.empty()) return readlines();
  lines_ = lines;
  return lines_;
}

std::string ConfigFile::cut_comment(std::string line, const std::vector<std::string>& comment_chars) {
  for (const std::string& comment_char : comment_chars) {
    if (comment_char.empty()) continue;
    std::size_t singles = 0;
    std::size_t doubles = 0;
    std::size_t piece_start = 0;
    for (std::size_t at = line.find(comment_char); at != std::string::npos; at = line.find(comment_char, at + 1)) {
      const std::string_view piece(line.data() + piece_start, at - piece_start);
      singles += static_cast<std::size_t>(std::count(piece.begin(), piece.end(), '\''));
      doubles += static_cast<std::size_t>(std::count(piece.begin(), piece.end(), '"'));
      piece_start = at + comment_char.size();
      if (!piece.empty() && piece.back() == '\\') continue;
      if (singles % 2 == 0 && doubles % 2 == 0) {
        line.resize(at);
        break;
      }
    }
  }
  return line;
}

std::vector<std::string> ConfigFile::parse(const std::vector<std::string>& lines) {
  parsed_ = false;
  const std::vector<std::string>& source = source_lines(lines);
  std::vector<std::string> content;
  for (const std::string& raw : source) {
    const std::string_view stripped = strip_text(raw);
    if (stripped.empty()) continue;
    const bool comment_line = std::any_of(comment_chars_.begin(), comment_chars_.end(), [&](const std::string& c) {
      return !c.empty() && stripped.starts_with(c);
    });
    if (comment_line) continue;
    std::string line = cut_comment(std::string(lstrip_ ? stripped : rstrip_text(raw)), comment_chars_);
    if (!line.empty()) content.push_back(std::move(line));
  }
  parsed_ = true;
  return content;
}

}  // namespace kelm::legacy::util
