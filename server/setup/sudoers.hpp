#pragma once
// The marked block of "/etc/sudoers" that lets the daemon's user and the administrators run the
// rights tool, the setup sub-command and the DHCP server's reload command as root without a
// password. A candidate file that `visudo -cf` (when installed) rejects is never written: a broken
// sudoers file locks everyone out of sudo. Blocking: the setup run's thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vozarerid::setup {

inline constexpr std::string_view SUDOERS_START_COMMENT = "# Auto added by kelmconfd setup";

struct SudoersSettings {
  std::string run_as_user;
  std::string admin_group;
  std::string file_admin_group;
  // The DHCP server's reload command as a sudoers command text; none: no line for it.
  std::optional<std::string> dhcpd_reload_command;
};

// A command as a sudoers line names it: a leading "sudo" dropped, the program by its absolute path
// (found on PATH, else "/usr/bin/<program>"), the words joined by blanks and quoted by shell rules
// where needed. A text is split into words by shell rules first.
std::string format_command(const std::vector<std::string>& cmd);
std::string format_command(const std::string& cmd);

// Whether `command` can stand in a sudoers line as one command of its own: not empty, and without
// line breaks or the characters that sudoers gives a meaning ("," ":" "=" "\" "#" "!").
bool valid_sudoers_command(std::string_view command);

// The block's lines; a reload command that is not valid is left out with an error line logged.
std::vector<std::string> sudoers_block(const SudoersSettings& settings);

// `lines` with the block in place: earlier blocks and stray lines of the user and groups removed,
// the block where the last earlier block began (else at the end), followed by one empty line.
std::vector<std::string> patch_sudoers_lines(const std::vector<std::string>& lines, const SudoersSettings& settings);

// Nothing for the run-as user "root" or without "/etc/sudoers" (below the fixed-path root);
// invalid group names log an error and end the step. Writes only when the content changes.
void setup_sudoers(const SudoersSettings& settings);

}  // namespace vozarerid::setup
