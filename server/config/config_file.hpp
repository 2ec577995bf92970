#pragma once
// The daemon configuration file: UTF-8 lines separated by "\n". An option line is optional
// indentation, a key (first character not "#", ";" or blank) up to the first "=", "=", and a value
// that begins with a non-blank character; blanks around key and value do not count and keys are
// compared in lower case. Every other line (comments, blank lines, lines without "=" or without a
// value) sets nothing and survives every rewrite. When a key has several option lines the last
// one counts.
//
// The text functions are pure. The file functions lock the file advisorily (shared for reading,
// exclusive for rewriting, common/system/file_lock.hpp, 5 s) and create it empty (mode 0600, since
// it holds secrets) when it is missing; a rewrite goes to a temporary file renamed over the old
// one, keeping mode and owner. Callers serialise the threads of one process themselves (the
// configuration holds a mutex around every call), because "lockf" locks do not.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/system/file_lock.hpp"
#include "common/types/value.hpp"
#include "server/config/arg_parser.hpp"

namespace vozarerid::config {

struct OptionLine {
  std::string indentation;
  std::string key;  // as written, trimmed
  std::string value;  // trimmed, never empty
};

// The option line in `line`, or none for any other line.
std::optional<OptionLine> parse_option_line(std::string_view line);

// The file's option lines as a map from lower-case key to value text: keys in the order of their
// first line, each with the value of its last line.
kelm::types::Map config_file_values(std::string_view text);

// config_file_values as parser entries, leaving out `skipped_keys`.
std::vector<FileEntry> config_file_entries(std::string_view text, const std::vector<std::string>& skipped_keys = {});

// How a value is written into the file: booleans "true" or "false", lists "[a, b]", null as the
// empty text (a line without value sets nothing), everything else its text form.
std::string config_value_text(const kelm::types::Value& value);

// ValueError "Option '<key>': line breaks are not allowed" when the written form of `value` holds
// "\n" or "\r": a value must not add lines to the file.
void check_config_value(std::string_view key, const kelm::types::Value& value);

// ValueError unless `key` has the form of an option name: an ASCII letter, then letters, digits
// and "-" (any case). A key, like a value, must not add lines or comments to the file, nor read
// back as another key.
void check_config_key(std::string_view key);

// The file text rewritten to hold exactly the keys of `wanted` (lower-case key to value): lines
// that are no option lines stay; an option line whose key is not wanted, or whose key was already
// written, is dropped; the first line of a wanted key stays when its value text equals the wanted
// text value, else it becomes "<indentation><key> = <value>"; wanted keys that the file lacks are
// appended in map order before a final line break.
std::string rewrite_config_text(std::string_view text, const kelm::types::Map& wanted);

// The whole file read under a shared lock; the file is created empty when it is missing.
std::string read_config_file(const std::string& path, kelm::system::LockMethod method);

// Under an exclusive lock: reads the file's values, lets `change` edit them, writes the rewritten
// text (also when nothing changed) and returns it.
std::string update_config_file(const std::string& path, kelm::system::LockMethod method,
                               const std::function<void(kelm::types::Map& values)>& change);

// Whether a shared "flock" lock can be taken on the file (created when missing). Errors opening
// or creating the file are raised.
bool flock_works(const std::string& path);

}  // namespace vozarerid::config
