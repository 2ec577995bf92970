#pragma once
// Edits an INI file and keeps everything else of it as it was: comments, blank lines, the order of
// sections and options, their spelling and the line ends. A changed value is replaced in its own
// line; a new option goes behind the last option of its section (a new section at the end of the
// file). Settings in front of the first section header belong to the unnamed section "".
//
// The reading follows the common INI form: "[name]" headers; "key = value" or "key: value"
// options, whose names compare without regard to ASCII case; lines beginning with "#" or ";"
// are comments; an indented line after an option continues its value. A repeated option counts
// with its last value. Lines of no such form are kept and otherwise ignored. Reads outside input:
// any text is read without fault.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/exceptions/errors.hpp"

namespace kelm::config {

// A section header that occurs twice, found by a strict reading.
class IniDuplicateSectionError : public exceptions::ValueError {
 public:
  explicit IniDuplicateSectionError(std::string section);
  const std::string& section() const { return section_; }

 private:
  std::string section_;
};

// The dialect of a file: the characters that end an option's name, whether an indented line after
// an option continues its value (otherwise it is an option or a line of its own), and what added
// options are written with in front of their name.
struct IniSyntax {
  std::string delimiters = "=:";
  bool indented_continuations = true;
  std::string option_indent;
};

class IniEditor {
 public:
  // `strict`: IniDuplicateSectionError for a repeated section header. Otherwise the sections of
  // one name read as one (for lookups and changes, the first of them).
  explicit IniEditor(std::string_view text, bool strict = true, IniSyntax syntax = {});

  // The text with the edits.
  std::string text() const;

  // The section names in order, each once.
  std::vector<std::string> sections() const;
  bool has_section(std::string_view section) const;
  std::optional<std::string> get(std::string_view section, std::string_view key) const;

  // Sets the value in place, or adds the option behind the last option of the section (the
  // section at the end of the file when it is missing). False when the value was already that.
  bool set(std::string_view section, std::string_view key, std::string_view value);
  // Adds the option as the first line of the section, or sets it in place when it exists.
  bool set_first(std::string_view section, std::string_view key, std::string_view value);
  // Appends one blank line and the header of the section at the end of the file; false when the
  // section exists.
  bool add_section(std::string_view section);
  // Removes every line of the option; false when there was none.
  bool remove(std::string_view section, std::string_view key);
  // Removes the first section of that name with its lines; false when there is none.
  bool remove_section(std::string_view section);

  struct Line;

 private:
  // Index of the first header line of `section` (none for a missing one; -1 for "" when present).
  std::optional<std::ptrdiff_t> header_of(std::string_view section) const;
  // The end (exclusive) of the section whose header is at `header`.
  std::size_t section_end(std::ptrdiff_t header) const;
  void insert_line(std::size_t at, std::string text);
  void insert_option(std::size_t at, std::string_view key, std::string_view value);
  void reparse();

  std::vector<Line> lines_;
  IniSyntax syntax_;
  // The line end of the file ("\n" or "\r\n"), for added lines.
  std::string newline_ = "\n";
};

struct IniEditor::Line {
  enum class Kind { blank, comment, header, option, continuation, other };
  Kind kind = Kind::other;
  // As read, with its line end.
  std::string text;
  // Headers: the name; options: the section they are in.
  std::string section;
  // Options: the name as written, and where the value starts in `text`.
  std::string key;
  std::size_t value_at = 0;
};

}  // namespace kelm::config
