/*
 * Turns INI text into an IniDocument and back. On reading, parse_lines trims the lines, cuts
 * comments and folds names, then read_ini_text checks the result and builds the document. On
 * writing, generate settles the order of sections and options, ini_lines renders them and rewrite
 * stores them. document_ links both directions: a successful parse or a document handed to
 * generate replaces it, and generate without a document writes what it holds.
 */
#include "legacy/util/ini_file.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <unordered_set>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/types/force.hpp"
#include "common/types/value.hpp"
#include "legacy/util/errors.hpp"

namespace kelm::legacy::util {
namespace {

const std::vector<std::string> kIniCommentChars = {";", "#"};

// The name part of an option line: the text before the first ":" or "=", when there is some.
std::optional<std::size_t> ini_name_end(std::string_view line) {
  // The earlier of the two separators counts: "z: 1 = 2" ends its name at the colon, "w = x : y =
  // 2" at the "=".
  const std::size_t at = line.find_first_of(":=");
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  return at;
}

// Moves each name of `order`, from the last to the first, to the front of `names` when present.
void move_to_front(std::vector<std::string>& names, const std::vector<std::string>& order) {
  // Going backwards leaves the first name of the order in front at the end. With names a, b, c and
  // order c, b, missing: "missing" is skipped, b gives b, a, c, and c gives c, b, a. The rotation
  // keeps the other names in their sorted order.
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const auto found = std::find(names.begin(), names.end(), *it);
    if (found == names.end()) continue;
    std::rotate(names.begin(), found, found + 1);
  }
}

}  // namespace

IniFile::IniFile(const types::Value& filename, const types::Value& lockFailTimeout, bool ignoreCase, bool raw)
    : ConfigFile(filename, lockFailTimeout, kIniCommentChars, true), ignore_case_(ignoreCase), raw_(raw) {}

IniDocument IniFile::parse(const std::vector<std::string>& lines) { return parse_lines(lines, nullptr); }

std::pair<IniDocument, IniComments> IniFile::parseWithComments(const std::vector<std::string>& lines) {
  IniComments comments;
  IniDocument document = parse_lines(lines, &comments);
  return {std::move(document), std::move(comments)};
}

// Does the work for both public parse methods; a null comments pointer means that comments and
// blank lines are dropped. Comment text waits in queued until the next section header or option
// claims it, so text after the last option is not kept.
IniDocument IniFile::parse_lines(const std::vector<std::string>& lines, IniComments* comments) {
  auto& log = general_logger();
  // Cleared before any work, so text that fails to parse leaves the file marked as not parsed,
  // while document_ keeps its former content.
  parsed_ = false;
  const auto started = std::chrono::steady_clock::now();
  log.debug("Parsing ini file '{}'", filename_);
  const std::vector<std::string>& source = source_lines(lines);

  // Views of the source lines, or of the changed lines kept in `changed`.
  std::vector<std::string_view> kept;
  // A deque does not move its elements when it grows at the end. In a vector, growth would
  // relocate the strings and leave the views in kept dangling.
  std::deque<std::string> changed;
  std::vector<std::string> queued;
  std::string current_section;
  kept.reserve(source.size());
  for (const std::string& raw_line : source) {
    const std::string_view stripped = strip_text(raw_line);
    if (stripped.empty()) {
      if (comments) queued.emplace_back();
      continue;
    }
    // Most lines hold no comment character and need neither folding nor comment keeping.
    if (!comments && !ignore_case_ && stripped.front() != '[' &&
        std::none_of(comment_chars_.begin(), comment_chars_.end(), [&](const std::string& c) {
          return !c.empty() && stripped.find(c) != std::string_view::npos;
        })) {
      kept.emplace_back(stripped);
      continue;
    }
    std::string line(stripped);
    if (line.front() == '[') {
      const std::size_t close = line.find(']', 1);
      current_section = std::string(strip_text(std::string_view(line).substr(1, close == std::string::npos
                                                                                     ? std::string::npos
                                                                                     : close - 1)));
      // The section name is folded along with the line because it is the key of the comments map
      // and has to match the name in the document.
      if (ignore_case_) {
        line = types::lower_text(line);
        current_section = types::lower_text(current_section);
      }
      if (comments) {
        (*comments)[current_section]["[]"] = std::move(queued);
        // A moved-from vector has no specified content, so it is cleared before it collects again.
        queued.clear();
      }
    }
    // When comments are wanted the line goes on instead, so that its text reaches the queue below.
    if ((line.front() == ';' || line.front() == '#') && !comments) continue;
    // The content is the front part of the line and the rest is the comment: "x = 1 ; trailing"
    // splits into "x = 1 " and "; trailing".
    std::string content = cut_comment(line, comment_chars_);
    std::string comment = line.substr(content.size());
    line = std::move(content);
    if (ignore_case_ || comments) {
      if (const auto name_end = ini_name_end(line)) {
        // Only the name is folded and the value keeps its case: "Name = X" becomes "name = X".
        if (ignore_case_) line = types::lower_text(std::string_view(line).substr(0, *name_end)) + line.substr(*name_end);
        if (comments) {
          // Folded even when case is otherwise kept, because the document stores option names in
          // lower case and ini_lines looks comments up by those names.
          const std::string option = types::lower_text(strip_text(std::string_view(line).substr(0, *name_end)));
          (*comments)[current_section][option] = std::move(queued);
          queued.clear();
        }
      }
    }
    // Queued after the option on this line has taken its own comments, so a trailing comment
    // belongs to the next option or section and is written on a line above it.
    if (!comment.empty() && comments) queued.push_back(std::move(comment));
    // Cutting a comment can leave blanks at the end, and read_ini_text expects trimmed lines. A
    // line that was only a comment is empty now and is dropped.
    line = std::string(strip_text(line));
    if (!line.empty()) kept.push_back(changed.emplace_back(std::move(line)));
  }

  IniDocument document;
  try {
    document = read_ini_text(kept, raw_);
  } catch (const std::exception& error) {
    throw IniError(fmt::format("Failed to parse ini file '{}': {}", filename_, error.what()));
  }
  // The caller gets a separate copy, so its changes reach the file only when that document is
  // passed to generate.
  document_ = document;
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  log.debug("Finished reading file after {:.3f} seconds", took.count());
  parsed_ = true;
  return document;
}

IniDocument IniFile::read_ini_text(const std::vector<std::string>& lines, bool raw) {
  return read_ini_text(std::vector<std::string_view>(lines.begin(), lines.end()), raw);
}

// Reads line by line, with section and options naming the place that new options go to. Both are
// set together at each header, since appending a section can move the earlier ones and make the
// old pointer stale.
IniDocument IniFile::read_ini_text(const std::vector<std::string_view>& lines, bool raw) {
  IniDocument document(raw);
  std::optional<std::string> section;
  IniDocument::Options* options = nullptr;
  // Option names met so far in the current section, and in every defaults section (which may
  // come more than once).
  std::unordered_set<std::string> names;
  std::unordered_set<std::string> default_names;
  std::unordered_set<std::string> section_names;
  // Small sections are searched; a large one switches to a set.
  constexpr std::size_t kSearchedOptions = 32;
  const auto repeated = [&](const std::string& name) {
    // The defaults always use their own set, because names is cleared at each header and would
    // miss a repeat between two "[DEFAULT]" blocks.
    if (*section == kDefaultSection) return !default_names.insert(name).second;
    if (options->size() < kSearchedOptions) {
      return std::any_of(options->begin(), options->end(), [&](const auto& option) { return option.first == name; });
    }
    // An empty set means that this section has just reached 32 options. The 33rd option copies the
    // 32 stored names in once, and from then on each insert keeps the set up to date.
    if (names.empty()) {
      for (const auto& option : *options) names.insert(option.first);
    }
    return !names.insert(name).second;
  };
  // Counts the lines passed in, so blank and comment lines that parse_lines has dropped are not
  // included in the reported number.
  std::size_t number = 0;
  for (const std::string_view line : lines) {
    ++number;
    const std::size_t close = line.rfind(']');
    // The last "]" ends the name, so a name may contain brackets: "[a]b]" is section "a]b". The
    // bound of 2 asks for at least one character, so "[]" falls through and fails for want of a
    // separator.
    if (!line.empty() && line.front() == '[' && close != std::string_view::npos && close >= 2) {
      std::string name(line.substr(1, close - 1));
      if (name == kDefaultSection) {
        options = &document.options_to_fill(name);
      } else {
        // appendNewSection does not search for the name, so repeats have to be caught here first.
        if (!section_names.insert(name).second) {
          throw IniError(fmt::format("line {}: section {} already exists", number, types::quote(name)));
        }
        options = &document.appendNewSection(name);
      }
      section = std::move(name);
      names.clear();
      continue;
    }
    const std::size_t separator = line.find_first_of("=:");
    if (separator == std::string_view::npos) {
      throw IniError(fmt::format("line {}: not a section header or option: {}", number, types::quote(line)));
    }
    if (!section) {
      throw IniError(fmt::format("line {}: option outside of a section: {}", number, types::quote(line)));
    }
    std::string name = types::lower_text(strip_text(line.substr(0, separator)));
    if (name.empty()) throw IniError(fmt::format("line {}: option without a name: {}", number, types::quote(line)));
    const std::string_view value = strip_text(line.substr(separator + 1));
    // The check dereferences section and options, so it must come after the test for an option
    // outside of a section.
    if (repeated(name)) {
      throw IniError(fmt::format("line {}: option {} in section {} already exists", number, types::quote(name),
                                 types::quote(*section)));
    }
    options->emplace_back(std::move(name), std::string(value));
  }
  return document;
}

std::vector<std::string> IniFile::ini_lines(const IniDocument& document, const std::vector<std::string>& section_order,
                                            const std::map<std::string, std::vector<std::string>>& option_order,
                                            const IniComments* comments) {
  std::vector<std::string> sections = document.sections();
  std::sort(sections.begin(), sections.end());
  move_to_front(sections, section_order);

  // Gives null both without a comments map and for a key that has no comments, so the callers
  // below simply insert nothing.
  auto comment_lines = [&](const std::string& section, const std::string& key) -> const std::vector<std::string>* {
    if (comments == nullptr) return nullptr;
    const auto s = comments->find(section);
    if (s == comments->end()) return nullptr;
    const auto k = s->second.find(key);
    return k == s->second.end() ? nullptr : &k->second;
  };

  std::vector<std::string> lines;
  for (const std::string& section : sections) {
    if (const auto* before = comment_lines(section, "[]")) lines.insert(lines.end(), before->begin(), before->end());
    lines.push_back("[" + section + "]");
    std::vector<std::string> options = document.options(section);
    std::sort(options.begin(), options.end());
    if (const auto order = option_order.find(section); order != option_order.end()) move_to_front(options, order->second);
    for (const std::string& option : options) {
      if (const auto* before = comment_lines(section, option)) lines.insert(lines.end(), before->begin(), before->end());
      // Written unexpanded, so references such as "%(base)s" survive a read and a write.
      lines.push_back(option + " = " + document.raw_value(section, option));
    }
    // With comments, blank lines were recorded in the map and come back from there; adding one
    // here would double them.
    if (comments == nullptr) lines.emplace_back();
  }
  return lines;
}

void IniFile::generate(std::optional<IniDocument> document, const IniComments* comments) {
  if (document) document_ = std::move(document);
  // Checked before the file is opened, so a call with nothing to write has no effect on it.
  if (!document_) throw exceptions::ValueError("Got no data to write");

  std::vector<std::string> section_order = section_sequence_;
  std::map<std::string, std::vector<std::string>> option_order;
  // An existing file's order replaces the section sequence entirely; the sequence still applies
  // when there is no file yet.
  if (keep_ordering_ && exists()) {
    section_order.clear();
    TextFile current(filename_, lockFailTimeout());
    std::optional<std::string> section;
    // Scans for names only and does not parse, so repeated options or stray lines in the old file
    // do not stop the write.
    for (const std::string& raw_line : current.readlines()) {
      const std::string_view line = strip_text(raw_line);
      if (line.empty() || line.front() == ';' || line.front() == '#') continue;
      if (line.front() == '[') {
        const std::size_t close = line.find(']', 1);
        section = std::string(strip_text(line.substr(1, close == std::string_view::npos ? std::string_view::npos
                                                                                         : close - 1)));
        section_order.push_back(*section);
      } else if (const std::size_t equals = line.find('='); equals != std::string_view::npos && section) {
        // Folded to match the document's option names; otherwise "A = 2" in the file would not fix
        // the place of option "a".
        option_order[*section].push_back(types::lower_text(strip_text(line.substr(0, equals))));
      }
    }
  }

  // The old order has been collected by now, which must happen before rewrite replaces the content
  // it came from.
  std::vector<std::string> lines = ini_lines(*document_, section_order, option_order, comments);
  rewrite(std::move(lines));
}

}  // namespace kelm::legacy::util
