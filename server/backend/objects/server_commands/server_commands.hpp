#pragma once
// The server command store (`RPCExtSSHCommandsMixin`): the menu of shell commands that a
// management client offers to run on the server over SSH. Entries come from the built-in file
// SSH_COMMANDS_DEFAULT_FILE, which the daemon only reads, and the custom file
// SSH_COMMANDS_CUSTOM_FILE, which it rewrites on every change; both hold one JSON object per line.
// The SSHCommand_* methods read and change the merged list: the built-in entries in file order,
// a custom entry with the menu text of a built-in one in its place, new ones at the end.
//
// A change reads, merges, changes and rewrites the custom file under one exclusive lock on that
// file (rewritten in place, so every process locks the same file); readers take a shared lock.
// The daemon never runs the commands.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/types/value.hpp"
#include "server/backend/framework/method_group.hpp"

namespace vozarerid::backend::server_commands {

struct SSHCommand {
  std::string menu_text;
  std::vector<std::string> commands;
  // `menu_text` trimmed, lower-cased, each blank replaced by "_".
  std::string id;
  std::optional<std::int64_t> position;
  bool need_sudo = false;
  std::optional<std::string> tooltip_text;
  std::optional<std::string> parent_menu_text;
  bool build_in = false;

  // An entry from a map of its fields (other keys are ignored); ValueError
  // "SSH command field '<field>': <reason>" for a value of the wrong type, an empty menu text or
  // an empty list of commands. A position may be given as the text of a whole number.
  static SSHCommand from_map(const kelm::types::Map& fields);
  // The eight fields in order.
  kelm::types::Map full_form() const;
  // The seven fields of a custom-file line (no `buildIn`).
  kelm::types::Map file_form() const;
};

struct CommandFiles {
  std::filesystem::path default_file;
  std::filesystem::path custom_file;
};

// The two files below the fixed-path root.
CommandFiles command_files();

// The entries of one file, marked built-in exactly when `build_in`; broken lines and unreadable
// files are logged and give nothing.
std::vector<SSHCommand> read_command_file(const std::filesystem::path& path, bool build_in);
// The entries of a file's content (`path` names the file in messages): one JSON object per line,
// blank lines skipped, a broken line logged with its number and left out.
std::vector<SSHCommand> parse_command_lines(const std::filesystem::path& path, std::string_view content, bool build_in);
// The merged list, in merged order.
std::vector<SSHCommand> read_commands(const CommandFiles& files);

// A custom-file line: JSON with ", " and ": " as separators and every character beyond ASCII as
// a "\u" escape.
std::string command_file_line(const kelm::types::Map& file_form);

extern const rpc::MethodGroup kSshCommandsGroup;

}  // namespace vozarerid::backend::server_commands
