/*
 * Keeps a block of entries in the sudoers file that lets the service user and the two admin groups
 * run certain commands without a password. `setup_sudoers` reads the file, `patch_sudoers_lines`
 * removes the earlier entries and puts in the block from `sudoers_block`, and the result is tested
 * with visudo before it replaces the file in one step. An unchanged result is not written.
 * `format_command` brings a command into the form such an entry needs.
 */
#include "server/setup/sudoers.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "common/config/atomic_file.hpp"
#include "common/logging/logger.hpp"
#include "common/system/execute.hpp"
#include "common/system/process.hpp"
#include "common/types/value.hpp"
#include "common/utils/fixed_paths.hpp"
#include "common/utils/text.hpp"

namespace vozarerid::setup {

namespace fs = std::filesystem;

namespace {

kelm::logging::KELMLogger& sudoers_log() { return kelm::logging::get_logger("vozarerid.setup"); }

std::string lower(std::string_view text) {
  std::string out(text);
  // The parameter is `unsigned char` because `std::tolower` is undefined for negative values,
  // which a plain `char` can hold.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view strip(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t\r");
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

bool valid_group(const std::string& group) {
  return !group.empty() && std::none_of(group.begin(), group.end(), [](unsigned char c) { return std::isspace(c); });
}

// Rejects a candidate that visudo, when installed, refuses.
void check_with_visudo(const fs::path& sudoers, const std::string& text) {
  const char* path = std::getenv("PATH");
  // The system directories are added because visudo often lies in an sbin directory that a
  // service's PATH lacks.
  const auto visudo =
      kelm::system::find_program("visudo", std::string(path != nullptr ? path : "") + ":/usr/sbin:/usr/bin:/sbin:/bin");
  if (!visudo) return;
  // The process id keeps two runs at the same time from sharing a candidate.
  const fs::path candidate = sudoers.parent_path() / fmt::format(".sudoers.check.{}", ::getpid());
  {
    std::ofstream out(candidate, std::ios::trunc);
    out << text;
    // The flush brings a write error to light here; the end of the scope then closes the file
    // before visudo reads it.
    if (!out.flush()) throw std::runtime_error(fmt::format("Failed to write '{}'", candidate.string()));
  }
  fs::permissions(candidate, fs::perms::owner_read | fs::perms::group_read);
  try {
    kelm::system::execute({*visudo, "-cf", candidate.string()});
  } catch (...) {
    // The error code overload keeps a failed removal from replacing the error of the check, which
    // must reach the caller so that the file is not written.
    std::error_code ec;
    fs::remove(candidate, ec);
    throw;
  }
  fs::remove(candidate);
}

}  // namespace

std::string format_command(const std::vector<std::string>& cmd) {
  std::vector<std::string> words = cmd;
  // Comparing the file name alone also drops "/usr/bin/sudo". For example, "sudo systemctl"
  // becomes the path of systemctl found on PATH, or "/usr/bin/systemctl" if there is none, since
  // sudoers wants full paths.
  if (!words.empty() && fs::path(words.front()).filename() == "sudo") words.erase(words.begin());
  if (words.empty()) return {};
  if (!words.front().starts_with('/')) {
    const char* path = std::getenv("PATH");
    words.front() = kelm::system::find_program(words.front(), path != nullptr ? path : "")
                        .value_or("/usr/bin/" + words.front());
  }
  return kelm::system::command_text(words);
}

std::string format_command(const std::string& cmd) { return format_command(kelm::utils::split_shell_words(cmd)); }

bool valid_sudoers_command(std::string_view command) {
  if (strip(command).empty()) return false;
  // These characters have a meaning in sudoers: a line break would begin a new entry, and a comma
  // a second command.
  return command.find_first_of("\n\r,:=\\#!") == std::string_view::npos;
}

std::vector<std::string> sudoers_block(const SudoersSettings& settings) {
  const auto& user = settings.run_as_user;
  std::vector<std::string> block = {
      std::string(SUDOERS_START_COMMENT),
      fmt::format("Defaults:{} !requiretty", user),
      fmt::format("{} ALL=NOPASSWD: /usr/bin/kelm-set-rights", user),
      fmt::format("%{} ALL=NOPASSWD: /usr/bin/kelm-set-rights", settings.file_admin_group),
      fmt::format("%{} ALL=NOPASSWD: /usr/bin/vozarerid setup *", settings.admin_group)};
  // A refused reload command costs only its own line; the other entries are still written.
  if (settings.dhcpd_reload_command) {
    if (valid_sudoers_command(*settings.dhcpd_reload_command)) {
      block.push_back(fmt::format("{} ALL=NOPASSWD: {}", user, *settings.dhcpd_reload_command));
    } else {
      sudoers_log().error("Refusing DHCP reload command {} for sudoers: it holds a line break or a sudoers character",
                          kelm::types::repr(kelm::types::Value(*settings.dhcpd_reload_command)));
    }
  }
  return block;
}

std::vector<std::string> patch_sudoers_lines(const std::vector<std::string>& lines, const SudoersSettings& settings) {
  const auto block = sudoers_block(settings);
  const std::string user = lower(settings.run_as_user);
  // The blank or tab after a name keeps user "abc" from matching the entries of "abcd". Matching
  // entries are dropped wherever they stand in the file, not only below the marker.
  const std::vector<std::string> prefixes = {user + " ", user + "\t", "defaults:" + user,
                                             "%" + lower(settings.admin_group) + " ",
                                             "%" + lower(settings.file_admin_group) + " "};
  std::vector<std::string> out;
  std::optional<std::size_t> position;
  for (const auto& line : lines) {
    if (line == block.front()) {
      // The index counts the kept lines, so it stays right when lines further down are dropped.
      // With several markers the last one decides.
      position = out.size();
      continue;
    }
    const std::string text = lower(strip(line));
    if (std::any_of(prefixes.begin(), prefixes.end(), [&text](const std::string& p) { return text.starts_with(p); })) {
      continue;
    }
    out.push_back(line);
  }
  const std::size_t at = position.value_or(out.size());
  // An empty line already behind the block is reused. Otherwise each run would add another one,
  // and the result would never equal the file that was read.
  const bool empty_follows = at < out.size() && strip(out[at]).empty();
  std::vector<std::string> insert = block;
  if (!empty_follows) insert.emplace_back();
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), insert.begin(), insert.end());
  return out;
}

void setup_sudoers(const SudoersSettings& settings) {
  sudoers_log().info("Setup sudoers");
  const fs::path sudoers = kelm::utils::fixed_path("/etc/sudoers");
  // Root needs no entries, and a system without a sudoers file is left as it is.
  if (settings.run_as_user == "root" || settings.run_as_user.empty() || !fs::exists(sudoers)) return;
  // A blank inside a group name would split the entry into different fields, so nothing is patched
  // at all.
  if (!valid_group(settings.admin_group)) {
    sudoers_log().error("Invalid admin group '{}'. Skip setup sudoers.", settings.admin_group);
    return;
  }
  if (!valid_group(settings.file_admin_group)) {
    sudoers_log().error("Invalid file admin group '{}'. Skip setup sudoers.", settings.file_admin_group);
    return;
  }
  std::ifstream in(sudoers);
  if (!in) throw std::runtime_error(fmt::format("Failed to read '{}'", sudoers.string()));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const auto patched = patch_sudoers_lines(lines, settings);
  // `getline` drops the line ends, so a missing final newline alone does not cause a write.
  if (patched == lines) return;
  std::string text;
  for (const auto& line : patched) text += line + "\n";
  check_with_visudo(sudoers, text);
  sudoers_log().notice("Patching '{}'", sudoers.string());
  kelm::config::write_file_atomically(sudoers, text, 0440);
}

}  // namespace vozarerid::setup
