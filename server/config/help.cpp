/*
 * Builds the help text from an option table in one pass per section. format_help filters the
 * options with shows, and append_option turns each one into an invocation, a help text and notes,
 * which append_entry and append_wrapped lay out in columns. Every step appends to a string owned
 * by the caller, so the order of the calls is the order of the output. Whether to use bold is
 * passed in as a flag; stdout_shows_colour can answer that for standard output.
 */
#include "server/config/help.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <unistd.h>

#include "server/config/arg_parser.hpp"

namespace vozarerid::config {

const char* const kHelpEpilog =
    "Arguments can also be set in the configuration file and environment variables.\n"
    "Entries in the configuration file overwrite the defaults.\n"
    "Environment variables overwrite entries in the configuration file.\n"
    "Command line parameters overwrite environment variables.\n"
    "Config file and environment var syntax allows: option=value, flag=true, list-option=[a,b,c].\n";

namespace {

constexpr std::size_t kHelpColumn = 10;
constexpr std::size_t kWidth = 100;
constexpr std::size_t kIndent = 2;
constexpr std::size_t kMaxChoicesMetavar = 40;
// Terminal escape sequences for bold and reset. They take no room on screen, so append_wrapped
// leaves them out of its width count.
constexpr const char* kBold = "\033[1m";
constexpr const char* kReset = "\033[0m";

bool has_group(const OptionDef& option, std::string_view group) {
  return std::find(option.help_groups.begin(), option.help_groups.end(), group) != option.help_groups.end();
}

// With a sub-command, expert_help has no effect: an option that is in both the sub-command's group
// and "expert" stays hidden.
bool shows(const OptionTable& table, const OptionDef& option, bool expert_help) {
  if (table.sub_command) {
    if (has_group(option, "expert")) return false;
    return has_group(option, *table.sub_command) || has_group(option, "all");
  }
  return expert_help || !has_group(option, "expert");
}

std::string joined_choices(const OptionDef& option, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < option.choices.size(); ++i) {
    if (i > 0) out += separator;
    out += kelm::types::to_text(option.choices[i]);
  }
  return out;
}

// Choices stand in the invocation ("{a,b}") unless they would make it too long to read; then
// the help text lists them.
bool choices_in_invocation(const OptionDef& option) {
  // The 2 counts the braces. The digits 0 to 9 joined by commas take 19 characters, so 21 in all,
  // which fits within 40.
  return option.metavar.empty() && !option.choices.empty() && joined_choices(option, ",").size() + 2 <= kMaxChoicesMetavar;
}

std::string value_metavar(const OptionDef& option) {
  if (!choices_in_invocation(option)) return option.display_metavar();
  return "{" + joined_choices(option, ",") + "}";
}

// Counterpart of value_metavar: choices appear either in the invocation or here, not in both. An
// option with its own metavar lists them in neither place, so its help text has to describe the
// values.
std::string help_of(const OptionDef& option) {
  if (option.choices.empty() || !option.metavar.empty() || choices_in_invocation(option)) return option.help;
  return option.help + " Choices: " + joined_choices(option, ", ") + ".";
}

// The value is repeated after every flag, as in "-l X, --log-level-stderr X". A positional has no
// flags and shows as its metavar alone.
std::string invocation(const OptionDef& option) {
  const std::string metavar = value_metavar(option);
  if (option.positional) return metavar;
  std::string out;
  for (const auto& flag : option.flags) {
    if (!out.empty()) out += ", ";
    out += flag;
    switch (option.arity) {
      case Arity::none: break;
      case Arity::one: out += " " + metavar; break;
      case Arity::optional: out += " [" + metavar + "]"; break;
      case Arity::list: out += " [" + metavar + " ...]"; break;
    }
  }
  return out;
}

// A help text that already states its default gets no second note. A positional that must be given
// has no default worth showing.
bool shows_default(const OptionDef& option) {
  if (option.help.find("(default: ") != std::string::npos) return false;
  if (!option.positional) return true;
  return option.arity == Arity::optional || option.arity == Arity::list;
}

// `text` wrapped into lines that start at `column` and end before `kWidth`; the first line's
// indentation is left to the caller when `first_indented` is false.
void append_wrapped(std::string& out, std::string_view text, bool first_indented, const char* style_on,
                    const char* style_off) {
  // Splitting at spaces drops empty pieces, so runs of spaces collapse into one. Words are views
  // into `text`, which must outlive the loop below.
  std::vector<std::string_view> words;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto space = text.find(' ', start);
    const auto end = space == std::string_view::npos ? text.size() : space;
    if (end > start) words.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  std::string line;
  bool first_line = true;
  auto flush = [&] {
    if (!first_line || first_indented) out.append(kHelpColumn, ' ');
    out += style_on;
    out += line;
    out += style_off;
    out += '\n';
    line.clear();
    first_line = false;
  };
  for (const auto word : words) {
    // The 1 is the space before the word. With 84 characters on the line, "groups," would need 10
    // + 84 + 1 + 7 = 102 columns and moves to the next line. A word too long for any line is not
    // split but stands alone and overruns.
    if (!line.empty() && kHelpColumn + line.size() + 1 + word.size() > kWidth) flush();
    if (!line.empty()) line += ' ';
    line += word;
  }
  // An empty text still produces one line, which ends the header line that append_entry may have
  // left open.
  if (!line.empty() || first_line) flush();
}

void append_entry(std::string& out, const std::string& name, const std::string& help,
                  const std::vector<std::string>& notes, bool bold) {
  const std::string header = std::string(kIndent, ' ') + name;
  bool first_indented = true;
  // The help text starts on the same line only if two spaces fit between it and the name, so for
  // names of up to 6 characters: "ACTION" gives 2 + 6 + 2 = 10.
  if (header.size() + 2 <= kHelpColumn) {
    out += header;
    out.append(kHelpColumn - header.size(), ' ');
    first_indented = false;
  } else {
    out += header + "\n";
  }
  append_wrapped(out, help, first_indented, "", "");
  for (const auto& note : notes) append_wrapped(out, note, true, bold ? kBold : "", bold ? kReset : "");
}

void append_option(std::string& out, const OptionDef& option, bool bold) {
  std::vector<std::string> notes;
  if (option.env) notes.push_back("[env var: " + *option.env + "]");
  if (shows_default(option)) notes.push_back("(default: " + kelm::types::to_text(option.default_value) + ")");
  append_entry(out, invocation(option), help_of(option), notes, bold);
}

}  // namespace

std::string format_help(const OptionTable& table, bool expert_help, bool bold) {
  std::string out = usage_line(table) + "\n";
  // Collected separately so that the heading is left out when no positional shows.
  std::string positionals;
  for (const auto& option : table.options) {
    if (option.positional && shows(table, option, expert_help)) append_option(positionals, option, bold);
  }
  if (!positionals.empty()) out += "\npositional arguments:\n" + positionals;
  out += "\noptions:\n";
  // Written by hand with no notes, so it carries neither an environment variable nor a default.
  append_entry(out, "-h, --help", "Show this help message and exit.", {}, bold);
  for (const auto& option : table.options) {
    if (!option.positional && shows(table, option, expert_help)) append_option(out, option, bold);
  }
  if (!table.sub_command) out += std::string("\n") + kHelpEpilog;
  return out;
}

// NO_COLOR counts by its presence, even when empty. An unset TERM does not rule colour out; the
// terminal check then decides.
bool stdout_shows_colour() {
  if (std::getenv("NO_COLOR") != nullptr) return false;
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::strcmp(term, "dumb") == 0) return false;
  return ::isatty(STDOUT_FILENO) == 1;
}

}  // namespace vozarerid::config
