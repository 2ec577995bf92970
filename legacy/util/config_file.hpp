#pragma once
// A text file read as content lines: blank lines, comment lines and trailing comments dropped.
// Readers built on it parse the file on the first operation that needs its content
// (`requiresParsing`); a failed parse leaves the object unparsed, so the next such operation
// parses again.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "legacy/util/text_file.hpp"

namespace kelm::legacy::util {

class ConfigFile : public TextFile {
 public:
  explicit ConfigFile(const types::Value& filename, const types::Value& lockFailTimeout = kDefaultLockFailTimeout,
                      std::vector<std::string> commentChars = {";", "#"}, bool lstrip = true);

  // The content lines of `lines` (kept as the file's lines) or, when none are given, of the file.
  std::vector<std::string> parse(const std::vector<std::string>& lines = {});
  bool parsed() const { return parsed_; }

  // The line up to its first comment character that is neither inside quotes (single and double
  // quotes counted from the line's start) nor escaped by a backslash; the line unchanged when it
  // has none. Each character of `comment_chars` is looked for in turn, in the line shortened so far.
  static std::string cut_comment(std::string line, const std::vector<std::string>& comment_chars);

 protected:
  // Parses without given lines: what `requiresParsing` operations call first when unparsed.
  virtual void parse_file() { parse(); }
  void requires_parsing() {
    if (!parsed_) parse_file();
  }
  // The lines to parse: the given ones, or the file's.
  const std::vector<std::string>& source_lines(const std::vector<std::string>& lines);

  std::vector<std::string> comment_chars_;
  bool lstrip_;
  bool parsed_ = false;
};

// The white space of byte-oriented formats: blank, tab, line feed, carriage return, form feed and
// vertical tab.
inline bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
// Both ends trimmed of that white space.
std::string_view strip_ascii_space(std::string_view text);

// The name of a "[name]" section header found anywhere in the line, without its leading white
// space; no value when the line holds none.
std::optional<std::string> find_section_header(std::string_view line);

// Both ends trimmed of Unicode white space, or the end only.
std::string_view strip_text(std::string_view text);
std::string_view rstrip_text(std::string_view text);

}  // namespace kelm::legacy::util
