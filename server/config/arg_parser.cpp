/*
 * Builds one set of option values from an option table, with text from the configuration file, the
 * environment and the command line. Each source is applied over the one before, so a later one
 * wins, and the source of the final value is kept beside it. Command-line words are first sorted
 * into options, positionals and unknown words; positionals are shared out only once all words have
 * been read. Conversion errors leave the parser as a UsageError that carries the usage line.
 */
#include "server/config/arg_parser.hpp"

#include <algorithm>
#include <cstdlib>

#include "common/utils/text.hpp"

namespace vozarerid::config {

using kelm::exceptions::ValueError;
using kelm::types::List;
using kelm::types::Value;

namespace {

std::string_view trim_option_text(std::string_view text) { return kelm::utils::trim(text, " \t\r\n"); }
// "-5" and "-.5" are values, not options: no option of the table looks like a negative number.
bool is_negative_number(std::string_view word) {
  // A lone "-" is too short to be a number or an option, so it passes as an ordinary value.
  if (word.size() < 2 || word[0] != '-') return false;
  std::string_view rest = word.substr(1);
  const auto dot = rest.find('.');
  // True for empty text as well, which lets "-.5" through with nothing before the dot.
  auto digits = [](std::string_view part) {
    return std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (dot == std::string_view::npos) return !rest.empty() && digits(rest);
  // Digits are required after the dot: "-1.5" is a number, while "-5." is not and so counts as an
  // option.
  return digits(rest.substr(0, dot)) && dot + 1 < rest.size() && digits(rest.substr(dot + 1));
}

bool looks_like_option(std::string_view word) {
  return word.size() > 1 && word[0] == '-' && !is_negative_number(word);
}

std::string choices_text(const std::vector<Value>& choices) {
  std::string out;
  for (const auto& choice : choices) {
    if (!out.empty()) out += ", ";
    out += kelm::types::repr(choice);
  }
  return out;
}

// Good for one run only: run() moves the result out. The table and input are held by reference and
// must outlive the parser.
class Parser {
 public:
  Parser(const OptionTable& table, const ParseInput& input) : table_(table), input_(input), usage_(usage_line(table)) {}

  ParseResult run() {
    // Defaults are stored as they stand, without conversion or a check against the choices, so
    // that every option has a value before the sources are applied.
    for (const auto& option : table_.options) set(option, option.default_value, ValueSource::default_value);
    apply_file_entries();
    apply_environment();
    // A request for help returns before positionals are assigned, so missing required arguments
    // are not reported. Bad values in the file, in the environment or earlier on the command line
    // still fail first.
    if (!apply_command_line()) return std::move(result_);
    assign_positionals();
    // Tested after assign_positionals(), because that step adds the surplus positionals to the
    // unknown words.
    if (!unknown_.empty()) {
      if (!input_.tolerant) fail("unrecognized arguments: " + join(unknown_, " "));
      result_.unknown_args = std::move(unknown_);
    }
    return std::move(result_);
  }

 private:
  [[noreturn]] void fail(const std::string& message) const { throw UsageError(message, usage_); }
  [[noreturn]] void fail(const OptionDef& option, const std::string& reason) const {
    fail("argument " + option.display_name() + ": " + reason);
  }

  static std::string join(const std::vector<std::string>& words, std::string_view separator) {
    std::string out;
    for (const auto& word : words) {
      if (!out.empty()) out += separator;
      out += word;
    }
    return out;
  }

  // Replaces both value and source, so a repeated option keeps only its last occurrence; lists are
  // replaced too, not extended.
  void set(const OptionDef& option, Value value, ValueSource source) {
    const std::string attribute = option.attribute();
    result_.values.insert_or_assign(attribute, std::move(value));
    result_.sources[attribute] = source;
  }

  // Adds the option's name to a conversion error and turns it into a UsageError. No return is
  // needed after the catch, since fail() never returns.
  Value convert(const OptionDef& option, const Value& value) const {
    try {
      return convert_option_value(option, value);
    } catch (const ValueError& error) {
      fail(option, error.what());
    }
  }

  // A value given as text by the file or the environment.
  void apply_text(const OptionDef& option, std::string_view text, ValueSource source) {
    switch (option.arity) {
      // A flag given as false text goes back to its default value, but its source still becomes
      // the file or the environment.
      case Arity::none:
        set(option, str2bool(Value(text)) ? option.const_value : option.default_value, source);
        return;
      case Arity::list: {
        List values;
        for (const auto& element : split_list_text(text)) values.push_back(convert(option, Value(element)));
        set(option, Value(std::move(values)), source);
        return;
      }
      case Arity::one:
      case Arity::optional:
        set(option, convert(option, Value(text)), source);
        return;
    }
  }

  void apply_file_entries() {
    for (const auto& entry : input_.file_entries) {
      // Keys are trimmed and lowercased before the lookup, so " Port " in the file is looked up as
      // "port".
      const std::string key = kelm::utils::to_lower(trim_option_text(entry.key));
      const OptionDef* option = table_.find_key(key);
      if (option == nullptr) {
        if (input_.reject_unknown_file_keys && !input_.tolerant) {
          fail("unrecognized option in the configuration file: " + key);
        }
        continue;
      }
      apply_text(*option, trim_option_text(entry.value), ValueSource::config_file);
    }
  }

  void apply_environment() {
    if (!input_.environment) return;
    for (const auto& option : table_.options) {
      if (!option.env) continue;
      // A variable that is set but empty still counts as given and overrides the file; only
      // nullopt leaves the earlier value alone.
      if (const auto text = input_.environment(*option.env)) apply_text(option, *text, ValueSource::environment);
    }
  }

  // The option and any value joined to the word ("--name=value", "-cvalue").
  std::pair<const OptionDef*, std::optional<std::string>> match(const std::string& word) const {
    // The whole word is tried first, then the part before "=", then a two-character flag. Thus
    // "-c=5" gives "5" through the second step and "-c5" gives "5" through the third.
    if (const auto* option = table_.find_flag(word)) return {option, std::nullopt};
    const auto eq = word.find('=');
    if (eq != std::string::npos) {
      if (const auto* option = table_.find_flag(word.substr(0, eq))) return {option, word.substr(eq + 1)};
    }
    if (!word.starts_with("--") && word.size() > 2) {
      // Flags without a value are left out here, so short flags cannot be bundled: if "-v" takes
      // no value, "-vx" is unknown unless the table has it as a flag itself.
      if (const auto* option = table_.find_flag(word.substr(0, 2)); option != nullptr && option->arity != Arity::none) {
        return {option, word.substr(2)};
      }
    }
    return {nullptr, std::nullopt};
  }

  bool takes_value(std::size_t index) const {
    return index < input_.args.size() && !looks_like_option(input_.args[index]) && input_.args[index] != "--";
  }

  // False when help was asked for: parsing stops there.
  bool apply_command_line() {
    const auto& args = input_.args;
    bool only_positionals = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& word = args[i];
      // After "--" every word is positional, even one that starts with a dash or is another "--".
      if (only_positionals || !looks_like_option(word)) {
        positionals_.push_back(word);
        continue;
      }
      if (word == "--") {
        only_positionals = true;
        continue;
      }
      if (word == "-h" || word == "--help") {
        // In tolerant mode the help flag is dropped: it neither stops parsing nor appears among
        // the unknown arguments.
        if (input_.tolerant) continue;
        result_.help_requested = true;
        return false;
      }
      const auto [option, joined] = match(word);
      if (option == nullptr) {
        // Only the word itself is set aside. For an unknown "--foo bar", "bar" is read next as a
        // positional.
        unknown_.push_back(word);
        continue;
      }
      switch (option->arity) {
        case Arity::none:
          if (joined) fail(*option, "ignored explicit argument " + kelm::types::quote(*joined));
          set(*option, option->const_value, ValueSource::command_line);
          break;
        case Arity::one:
          if (joined) {
            set(*option, convert(*option, Value(*joined)), ValueSource::command_line);
          } else if (takes_value(i + 1)) {
            set(*option, convert(*option, Value(args[++i])), ValueSource::command_line);
          } else {
            fail(*option, "expected one argument");
          }
          break;
        case Arity::optional:
          if (joined) {
            set(*option, convert(*option, Value(*joined)), ValueSource::command_line);
          } else if (takes_value(i + 1)) {
            set(*option, convert(*option, Value(args[++i])), ValueSource::command_line);
          } else {
            set(*option, option->const_value, ValueSource::command_line);
          }
          break;
        // Without a joined value the list takes every following word up to the next option or
        // "--", including words meant as positionals; "--" is the way to end it. A joined value is
        // one element and is not split at commas. No words at all give an empty list.
        case Arity::list: {
          List values;
          if (joined) {
            values.push_back(convert(*option, Value(*joined)));
          } else {
            while (takes_value(i + 1)) values.push_back(convert(*option, Value(args[++i])));
          }
          set(*option, Value(std::move(values)), ValueSource::command_line);
          break;
        }
      }
    }
    return true;
  }

  // Shares the words out in table order, from left to right. Optional and list positionals leave
  // one word for each required one after them: with a list followed by a required argument, "a b
  // c" gives the list "a" and "b" and the required one "c".
  void assign_positionals() {
    std::vector<const OptionDef*> defs;
    for (const auto& option : table_.options) {
      if (option.positional) defs.push_back(&option);
    }
    auto required_after = [&defs](std::size_t index) {
      std::size_t count = 0;
      for (std::size_t k = index + 1; k < defs.size(); ++k) count += defs[k]->arity == Arity::one ? 1 : 0;
      return count;
    };
    std::size_t next = 0;
    std::vector<std::string> missing;
    for (std::size_t d = 0; d < defs.size(); ++d) {
      const OptionDef& option = *defs[d];
      // Cannot wrap below zero, because next advances only while a word is left.
      const std::size_t available = positionals_.size() - next;
      const std::size_t reserved = required_after(d);
      switch (option.arity) {
        case Arity::one:
          if (available == 0) {
            // Collected rather than thrown at once, so that one error names all missing arguments.
            // A value from the file or the environment does not satisfy a required positional.
            missing.push_back(option.display_metavar());
          } else {
            set(option, convert(option, Value(positionals_[next++])), ValueSource::command_line);
          }
          break;
        case Arity::optional:
          if (available > reserved) set(option, convert(option, Value(positionals_[next++])), ValueSource::command_line);
          break;
        case Arity::list: {
          List values;
          while (positionals_.size() - next > reserved) values.push_back(convert(option, Value(positionals_[next++])));
          // With no words left for it, the list keeps the value from the earlier sources instead
          // of becoming empty.
          if (!values.empty()) set(option, Value(std::move(values)), ValueSource::command_line);
          break;
        }
        case Arity::none: break;
      }
    }
    if (!missing.empty()) fail("the following arguments are required: " + join(missing, ", "));
    for (; next < positionals_.size(); ++next) unknown_.push_back(positionals_[next]);
  }

  const OptionTable& table_;
  const ParseInput& input_;
  const std::string usage_;
  ParseResult result_;
  std::vector<std::string> positionals_;
  std::vector<std::string> unknown_;
};

}  // namespace

// The base class is initialised first and copies the message; only then is it moved into the
// member.
UsageError::UsageError(std::string message, std::string usage)
    : ValueError(message), message_(std::move(message)), usage_(std::move(usage)) {}

std::string UsageError::text() const { return usage_ + "\n" + kProgramName + ": error: " + message_ + "\n"; }

// Copies the text, as the storage behind getenv may change later.
EnvironmentLookup process_environment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

// Positionals appear in table order, the order in which they are assigned; brackets mark those
// that may be left out.
std::string usage_line(const OptionTable& table) {
  std::string usage = std::string("usage: ") + kProgramName;
  if (table.sub_command) usage += " " + *table.sub_command;
  usage += " [-h] [options]";
  for (const auto& option : table.options) {
    if (!option.positional) continue;
    const std::string name = option.display_metavar();
    switch (option.arity) {
      case Arity::one: usage += " " + name; break;
      case Arity::optional: usage += " [" + name + "]"; break;
      case Arity::list: usage += " [" + name + " ...]"; break;
      case Arity::none: break;
    }
  }
  return usage;
}

// Text without enclosing brackets is a single element, commas included: "a,b" stays whole, while
// "[a, b]" gives "a" and "b". "[]" gives no elements, but "[a,]" gives "a" and an empty string.
std::vector<std::string> split_list_text(std::string_view text) {
  text = trim_option_text(text);
  if (!(text.size() >= 2 && text.front() == '[' && text.back() == ']')) return {std::string(text)};
  const std::string_view inner = trim_option_text(text.substr(1, text.size() - 2));
  std::vector<std::string> out;
  if (inner.empty()) return out;
  std::size_t start = 0;
  while (true) {
    const auto comma = inner.find(',', start);
    out.emplace_back(
        trim_option_text(inner.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Choices are compared after conversion, so they must be held in the table as values of the
// option's type. For lists the parser calls this once per element.
Value convert_option_value(const OptionDef& option, const Value& value) {
  Value converted = convert_value(option.type, value);
  if (!option.choices.empty() &&
      std::find(option.choices.begin(), option.choices.end(), converted) == option.choices.end()) {
    throw ValueError("invalid choice: " + kelm::types::repr(converted) + " (choose from " +
                     choices_text(option.choices) + ")");
  }
  return converted;
}

ParseResult parse_options(const OptionTable& table, const ParseInput& input) { return Parser(table, input).run(); }

}  // namespace vozarerid::config
