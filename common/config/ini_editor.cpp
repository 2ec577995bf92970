/*
 * Holds the text as a list of raw lines, each classified by the constructor as header, option,
 * continuation and so on. Lookups rely on that classification, while edits change the raw text of
 * single lines. An edit therefore ends with reparse(), which classifies everything anew, and
 * text() joins the raw lines again, so untouched lines come out byte for byte.
 */
#include "common/config/ini_editor.hpp"

#include <set>
#include <utility>

#include "common/utils/text.hpp"

namespace kelm::config {
namespace {

using LineKind = IniEditor::Line::Kind;

// "\r" is left out on purpose: a lone one belongs to the content and is not trimmed away.
constexpr std::string_view kIniBlanks = " \t\f\v";

// The line without its end ("\n" or "\r\n"; a lone "\r" is no line end).
std::string_view content_of(std::string_view line) {
  if (line.ends_with("\r\n")) {
    line.remove_suffix(2);
  } else if (line.ends_with('\n')) {
    line.remove_suffix(1);
  }
  return line;
}

std::string_view line_end_of(std::string_view line) { return line.substr(content_of(line).size()); }

// Folds ASCII letters alone, independent of the locale; other bytes have to match exactly.
bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Gives the part of the value on the option's own line, without continuations. The clamp matters
// because substr throws for a start behind the end.
std::string value_of(const IniEditor::Line& line) {
  const std::string_view content = content_of(line.text);
  return std::string(utils::trim(content.substr(std::min(line.value_at, content.size())), kIniBlanks));
}

}  // namespace

// The base class is initialized first, so the message is built before the name is moved away.
IniDuplicateSectionError::IniDuplicateSectionError(std::string section)
    : exceptions::ValueError("Section '" + section + "' already exists"), section_(std::move(section)) {}

IniEditor::IniEditor(std::string_view text, bool strict, IniSyntax syntax) : syntax_(std::move(syntax)) {
  std::set<std::string, std::less<>> headers;
  std::string section;
  // True while an indented line would continue the option read last. Blank lines and headers end
  // that; a comment does not.
  bool in_value = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view raw = end == std::string_view::npos ? text : text.substr(0, end + 1);
    text.remove_prefix(raw.size());
    // The first line decides which line end added lines get, even in a file that mixes both.
    if (lines_.empty() && raw.ends_with("\r\n")) newline_ = "\r\n";
    Line line;
    line.text = std::string(raw);
    const std::string_view content = content_of(raw);
    const std::string_view trimmed = utils::trim(content, kIniBlanks);
    const bool indented = !content.empty() && kIniBlanks.find(content[0]) != std::string_view::npos;
    if (trimmed.empty()) {
      line.kind = LineKind::blank;
      in_value = false;
    } else if (trimmed[0] == '#' || trimmed[0] == ';') {
      line.kind = LineKind::comment;
    } else if (indented && in_value && syntax_.indented_continuations) {
      // Tested before headers and options, so an indented "[x]" or "a = b" below an open option is
      // part of its value.
      line.kind = LineKind::continuation;
      line.section = section;
    } else if (trimmed[0] == '[' && trimmed.find(']') != std::string_view::npos && trimmed.rfind(']') > 1) {
      // The name reaches to the last bracket: "[a]b]" names the section "a]b", and anything behind
      // that bracket is ignored. "[]" is no header, so the empty name stays free for the lines in
      // front of the first one.
      section = std::string(trimmed.substr(1, trimmed.rfind(']') - 1));
      if (!headers.insert(section).second && strict) throw IniDuplicateSectionError(section);
      line.kind = LineKind::header;
      line.section = section;
      in_value = false;
    } else if (const std::size_t delimiter = content.find_first_of(syntax_.delimiters); delimiter != std::string_view::npos &&
                                                                        !utils::trim(content.substr(0, delimiter), kIniBlanks).empty()) {
      line.kind = LineKind::option;
      line.section = section;
      // The first delimiter splits the line: with the default syntax "a:b=c" is the option "a"
      // with the value "b=c". A line with nothing in front of the delimiter ends up as other.
      line.key = std::string(utils::trim(content.substr(0, delimiter), kIniBlanks));
      std::size_t value_at = delimiter + 1;
      while (value_at < content.size() && kIniBlanks.find(content[value_at]) != std::string_view::npos) ++value_at;
      // An offset into the raw line: for "key = v" the delimiter is at 4 and the value at 6. set()
      // keeps everything before it.
      line.value_at = value_at;
      in_value = true;
    } else {
      line.kind = LineKind::other;
      in_value = false;
    }
    lines_.push_back(std::move(line));
  }
}

std::string IniEditor::text() const {
  std::string out;
  for (const Line& line : lines_) out += line.text;
  return out;
}

std::vector<std::string> IniEditor::sections() const {
  std::vector<std::string> names;
  std::set<std::string, std::less<>> seen;
  for (const Line& line : lines_) {
    // The unnamed section is listed when it has an option; comments alone in front of the first
    // header do not make it exist.
    if ((line.kind == LineKind::header || (line.kind == LineKind::option && line.section.empty())) &&
        seen.insert(line.section).second) {
      names.push_back(line.section);
    }
  }
  return names;
}

bool IniEditor::has_section(std::string_view section) const { return header_of(section).has_value(); }

std::optional<std::ptrdiff_t> IniEditor::header_of(std::string_view section) const {
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    const Line& line = lines_[i];
    if (line.kind == LineKind::header && line.section == section) return static_cast<std::ptrdiff_t>(i);
    if (section.empty() && line.kind == LineKind::option && line.section.empty()) return -1;
  }
  return std::nullopt;
}

std::size_t IniEditor::section_end(std::ptrdiff_t header) const {
  for (std::size_t i = static_cast<std::size_t>(header + 1); i < lines_.size(); ++i) {
    if (lines_[i].kind == LineKind::header) return i;
  }
  return lines_.size();
}

std::optional<std::string> IniEditor::get(std::string_view section, std::string_view key) const {
  std::optional<std::string> value;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    const Line& line = lines_[i];
    if (line.kind == LineKind::option && line.section == section && same_key(line.key, key)) {
      // Assigning drops what an earlier occurrence gave, its continuations included, so the last
      // one counts. Sections repeated under one name are searched as well.
      value = value_of(line);
    } else if (line.kind == LineKind::continuation && value && lines_[i].section == section) {
      // Continuations extend the option read last, when it is this one.
      std::size_t option = i;
      while (option > 0 && lines_[option].kind == LineKind::continuation) --option;
      // The section may hold other options with continuations, so the key of the option above is
      // compared first. "k = a" followed by an indented "b" reads as "a", a line break, "b".
      if (same_key(lines_[option].key, key)) *value += "\n" + std::string(utils::trim(content_of(line.text), kIniBlanks));
    }
  }
  return value;
}

void IniEditor::insert_line(std::size_t at, std::string text) {
  // A last line without its end gets one, so that the next line starts on a line of its own.
  if (at > 0 && at == lines_.size() && line_end_of(lines_.back().text).empty()) lines_.back().text += newline_;
  // The new line has no key or section and counts as other until reparse() runs, so callers must
  // reparse before the next lookup.
  Line line;
  line.text = std::move(text);
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at), std::move(line));
}

void IniEditor::insert_option(std::size_t at, std::string_view key, std::string_view value) {
  insert_line(at, syntax_.option_indent + std::string(key) + " = " + std::string(value) + newline_);
  // An indented line right after an option would continue its value: a blank line keeps it apart.
  if (syntax_.indented_continuations && at + 1 < lines_.size()) {
    const Line& next = lines_[at + 1];
    const bool indented = !next.text.empty() && kIniBlanks.find(next.text[0]) != std::string_view::npos;
    // Take a section whose first option is the indented "  b = 1": with a new option directly
    // above it, the next parse would read it as part of that option's value.
    if (indented && next.kind != LineKind::blank && next.kind != LineKind::comment) insert_line(at + 1, newline_);
  }
}

void IniEditor::reparse() {
  // After an edit the first line may be different or gone, and parsing would then choose another
  // line end; the old one is carried over. Parsing is not strict, so that repeated headers
  // accepted earlier do not raise here.
  const std::string newline = newline_;
  *this = IniEditor(text(), false, syntax_);
  newline_ = newline;
}

bool IniEditor::add_section(std::string_view section) {
  if (header_of(section)) return false;
  // An empty file gets no blank line in front of its first header.
  if (!lines_.empty()) insert_line(lines_.size(), newline_);
  insert_line(lines_.size(), "[" + std::string(section) + "]" + newline_);
  reparse();
  return true;
}

bool IniEditor::set(std::string_view section, std::string_view key, std::string_view value) {
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    // Keeps the last match, the same occurrence whose value get() returns.
    if (lines_[i].kind == LineKind::option && lines_[i].section == section && same_key(lines_[i].key, key)) found = i;
  }
  if (found) {
    Line& line = lines_[*found];
    std::size_t after = *found + 1;
    std::size_t continuations = 0;
    while (after + continuations < lines_.size() && lines_[after + continuations].kind == LineKind::continuation) ++continuations;
    // With continuations the value spans several lines, so it is rewritten even when its first
    // line already matches.
    if (continuations == 0 && value_of(line) == value) return false;
    const std::string end(line_end_of(line.text));
    // Spelling, delimiter and spacing survive: "Key : old" becomes "Key : new" with its former
    // line end.
    line.text = line.text.substr(0, line.value_at) + std::string(value) + end;
    // Left in place, the old continuations would become part of the new value.
    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(after),
                 lines_.begin() + static_cast<std::ptrdiff_t>(after + continuations));
    reparse();
    return true;
  }
  const auto header = header_of(section);
  if (!header) {
    if (section.empty()) {
      // Options of the unnamed section have to stand before any header, hence the top of the file.
      insert_option(0, key, value);
    } else {
      insert_line(lines_.size(), "[" + std::string(section) + "]" + newline_);
      insert_option(lines_.size(), key, value);
    }
    reparse();
    return true;
  }
  // Behind the last option of the section: comments and blank lines before the next header stay
  // with it.
  const std::size_t end = section_end(*header);
  std::size_t at = static_cast<std::size_t>(*header + 1);
  for (std::size_t i = at; i < end; ++i) {
    // Lines of unknown form count like options here. With the header at 0, an option at 1, a
    // comment at 2 and the next header at 3, the new option goes to 2.
    if (lines_[i].kind == LineKind::option || lines_[i].kind == LineKind::continuation || lines_[i].kind == LineKind::other) at = i + 1;
  }
  insert_option(at, key, value);
  reparse();
  return true;
}

bool IniEditor::set_first(std::string_view section, std::string_view key, std::string_view value) {
  // An existing option keeps its place, even when it is not the first of the section.
  if (get(section, key)) return set(section, key, value);
  const auto header = header_of(section);
  if (!header) return set(section, key, value);
  insert_option(static_cast<std::size_t>(*header + 1), key, value);
  reparse();
  return true;
}

bool IniEditor::remove(std::string_view section, std::string_view key) {
  bool removed = false;
  for (std::size_t i = 0; i < lines_.size();) {
    if (lines_[i].kind == LineKind::option && lines_[i].section == section && same_key(lines_[i].key, key)) {
      std::size_t end = i + 1;
      while (end < lines_.size() && lines_[end].kind == LineKind::continuation) ++end;
      // The index stays put after erasing, because the following line has moved to it.
      // Continuations go along, since they would otherwise attach to the option above.
      lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(i), lines_.begin() + static_cast<std::ptrdiff_t>(end));
      removed = true;
    } else {
      ++i;
    }
  }
  if (removed) reparse();
  return removed;
}

bool IniEditor::remove_section(std::string_view section) {
  const auto header = header_of(section);
  // The unnamed section has no header line to start from, so it is never removed.
  if (!header || *header < 0) return false;
  // The range runs up to the next header, so comments and blank lines in front of that header go
  // too.
  lines_.erase(lines_.begin() + *header, lines_.begin() + static_cast<std::ptrdiff_t>(section_end(*header)));
  reparse();
  return true;
}

}  // namespace kelm::config
