#pragma once
// The settings files of the backend configuration directory ("mysql.conf", "dhcpd.conf",
// "jsonrpc.conf", ...): one assignment `config = {...}` of a mapping literal. The literal is read
// as data by the small parser here and never executed: double- or single-quoted texts with
// backslash escapes, whole and decimal numbers, True and False, lists, nested mappings with
// quoted keys, trailing commas, "#" comments and blank lines. Anything else makes the file invalid.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/types/value.hpp"

namespace kelm::config {

// The mapping assigned to `config` in `text` (the last assignment when there are several), or
// nothing when the text holds no assignment. Throws kelm::exceptions::BackendConfigurationError
// naming `source_name`, line and column for anything that is not such a literal.
std::optional<types::Map> parse_backend_config_text(std::string_view text, std::string_view source_name);

// The two assignments of a legacy backend settings file: `module = "<name>"` and `config = <literal>`
// (the last of each), in any order; absent ones stay empty. The value of `config` may be any
// literal here; anything but these assignments, comments and blank lines fails as above.
struct BackendSettingsText {
  std::optional<std::string> module;
  std::optional<types::Value> config;
};
BackendSettingsText parse_backend_settings_text(std::string_view text, std::string_view source_name);

// The one literal (text, number, True/False, list or mapping) that begins at `offset` of `text`
// (blanks, line breaks and comments before it skipped); whatever follows it is not read. Errors
// name `source_name`, line and column, as above.
types::Value parse_literal_at(std::string_view text, std::size_t offset, std::string_view source_name);

// The mapping of the settings file at `path`, keys unchanged; a missing file gives an empty map.
// A file without the assignment, or one that is not valid, raises BackendConfigurationError;
// a file that cannot be read raises std::filesystem::filesystem_error. With
// `add_enabled_option` a file whose mapping lacks "enabled" first gets the line
// <indent>"enabled": True, (see insert_enabled_option) and is written back.
types::Map read_backend_config_file(const std::filesystem::path& path, bool add_enabled_option = false);

// `text` with the line <indent>"enabled": True, inserted after the (last) line that begins the
// `config` assignment, indented like the last line that begins with a quoted key (four blanks
// when none does); none when the mapping has an "enabled" key already, when there is no such
// line, or when the text with the line would not read as the same mapping plus "enabled" (a
// mapping written on one line). A text that is not valid raises BackendConfigurationError.
std::optional<std::string> insert_enabled_option(std::string_view text, std::string_view source_name);

// The setting a key of a settings file names: every capital letter read as "_" and its lower-case
// letter ("hostRpcTimeout" is "host_rpc_timeout"), so that a snake_case key names the same.
std::string backend_setting_name(std::string_view key);

}  // namespace kelm::config
