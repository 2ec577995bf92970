#pragma once
// The parser of the daemon options over an option table (server/config/options.hpp). It takes the
// sources lowest first: the defaults of the table, entries of the configuration file, environment
// variables and the command line, each overriding the one before, and gives every option and
// argument of the table its value, held by attribute name.
//
// Command line: "--name value", "--name=value", "-c value", "-cvalue"; a flag takes no value; an
// option with an optional value (a switch) takes the next word unless it looks like an option; a
// list option takes every following word that does not look like an option; "--" ends the options.
// File entries and variables are texts: lists as "[a,b,c]", switches and flags as "true" or
// "false". Every value passes the option's value type and choices.
//
// A rejected input raises UsageError with the parser's message; the caller prints `text()` to
// standard error and ends with exit code 2. Pure function of its input: safe on any thread.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/exceptions/errors.hpp"
#include "common/types/value.hpp"
#include "server/config/options.hpp"

namespace vozarerid::config {

inline constexpr const char* kProgramName = "vozarerid";

class UsageError : public kelm::exceptions::ValueError {
 public:
  static constexpr int kExitCode = 2;

  UsageError(std::string message, std::string usage);
  const std::string& message() const { return message_; }
  // "usage: vozarerid ..."
  const std::string& usage() const { return usage_; }
  int exit_code() const { return kExitCode; }
  // The usage line and "vozarerid: error: <message>", each ending with a line break.
  std::string text() const;

 private:
  std::string message_;
  std::string usage_;
};

// One "<key> = <value>" line of the configuration file.
struct FileEntry {
  std::string key;
  std::string value;
};

enum class ValueSource : std::uint8_t { default_value, config_file, environment, command_line };

// The value of an environment variable, or none when it is unset.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;
// The process's own environment.
EnvironmentLookup process_environment();

struct ParseInput {
  std::vector<std::string> args;
  std::vector<FileEntry> file_entries;
  // Unset: the environment is not consulted.
  EnvironmentLookup environment;
  // Tolerant: words the table does not know are collected instead of rejected, and -h/--help
  // is not acted upon; every other error is raised as usual.
  bool tolerant = false;
  // Whether a file key that names no option is an error (else it is skipped).
  bool reject_unknown_file_keys = true;
};

struct ParseResult {
  // Attribute name to value, for every option and argument of the table.
  kelm::types::Map values;
  std::map<std::string, ValueSource> sources;
  // -h or --help was given (never in tolerant mode); parsing stopped there.
  bool help_requested = false;
  // Tolerant mode: the words that no option or argument took.
  std::vector<std::string> unknown_args;
};

ParseResult parse_options(const OptionTable& table, const ParseInput& input);

// "usage: vozarerid [-h] [options] [ACTION]", with the sub-command and its arguments.
std::string usage_line(const OptionTable& table);

// The list form of a file or variable text: "[a, b]" gives its trimmed elements, "[]" none, any
// other text one element.
std::vector<std::string> split_list_text(std::string_view text);

// One value (one element, for a list option) converted by the option's type and checked against
// its choices. Throws kelm::exceptions::ValueError with the reason, without the option's name
// ("invalid int value: 'x'", "invalid choice: 'x' (choose from 'a', 'b')").
kelm::types::Value convert_option_value(const OptionDef& option, const kelm::types::Value& value);

}  // namespace vozarerid::config
