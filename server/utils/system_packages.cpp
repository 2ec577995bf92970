/*
 * Reads two things from the host: package versions from the output of the distribution's package
 * tool, and mount points from the kernel's tables below /proc. For packages, the distribution
 * family picks both the command and the parser branch, and lines that do not have the expected
 * shape are skipped, which also drops headings. For mounts, the known device file system types
 * filter the mount table, and a descending order then decides which directory holding the data is
 * reported.
 */
#include "server/utils/system_packages.hpp"

#include <algorithm>
#include <set>

#include "common/logging/logger.hpp"
#include "common/system/errors.hpp"
#include "common/system/execute.hpp"
#include "common/system/platform.hpp"
#include "common/system/text_file.hpp"
#include "common/utils/fixed_paths.hpp"
#include "common/utils/text.hpp"

namespace vozarerid::utils {
namespace {

kelm::logging::KELMLogger& packages_log() { return kelm::logging::get_logger("vozarerid.packages"); }

constexpr kelm::system::Seconds kPackageToolTimeout{10};

bool is_field_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The first `count` blank-separated words of `line` and, when `rest` is set, what follows them
// after blanks; none when the line starts with a blank or has fewer words (or no rest).
std::optional<std::vector<std::string_view>> leading_words(std::string_view line, std::size_t count, bool rest) {
  // The words are views into `line` and must not outlive its text.
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  if (line.empty() || is_field_blank(line[0])) return std::nullopt;
  while (words.size() < count) {
    const std::size_t start = pos;
    while (pos < line.size() && !is_field_blank(line[pos])) ++pos;
    // Only blanks, or nothing, followed the previous word.
    if (pos == start) return std::nullopt;
    words.push_back(line.substr(start, pos - start));
    const std::size_t blanks = pos;
    while (pos < line.size() && is_field_blank(line[pos])) ++pos;
    // No blank after a word means the line has ended, here too early.
    if (words.size() < count && pos == blanks) return std::nullopt;
    // Something must follow the last word: "ii  kelm-lonely     1.0" fails for four words, and so
    // would a line that ends right after the fourth.
    if (words.size() == count && rest && (pos == blanks || pos == line.size())) return std::nullopt;
  }
  return words;
}

// "<status> | <name> | <type> | <version> | <arch> | <repository>" of zypper, status not "S".
std::optional<std::pair<std::string, std::string>> zypper_entry(std::string_view line) {
  // Drops the column heading, whose first cell is "S".
  if (line.empty() || line[0] == 'S') return std::nullopt;
  const std::vector<std::string> parts = kelm::utils::split(line, '|');
  // The ruler line "---+---" contains no '|' and falls out here, as do progress messages and rows
  // with a missing column.
  if (parts.size() != 6) return std::nullopt;
  const std::string& status = parts[0];
  // The cell must end in a blank, as in "i+ | ...".
  if (status.empty() || !is_field_blank(status.back())) return std::nullopt;
  const std::string_view name = kelm::utils::trim(parts[1]);
  const std::string_view version = kelm::utils::trim(parts[3]);
  const auto word = [](std::string_view text) {
    return !text.empty() && std::none_of(text.begin(), text.end(), is_field_blank);
  };
  // A name or version with a blank inside is not a package row.
  if (!word(name) || !word(version)) return std::nullopt;
  return std::pair{std::string(name), std::string(version)};
}

}  // namespace

std::map<std::string, std::string> parse_installed_packages(std::string_view tool, std::string_view output,
                                                            const std::optional<std::vector<std::string>>& packages) {
  std::map<std::string, std::string> installed;
  for (std::string_view line : kelm::utils::split_lines(output)) {
    std::string name;
    std::string version;
    if (tool == "yum") {
      const auto words = leading_words(line, 3, false);
      if (!words) continue;
      // "kelm-server.x86_64" becomes "kelm-server". Without a dot, find gives npos and the whole
      // word is kept.
      name = std::string((*words)[0].substr(0, (*words)[0].find('.')));
      version = std::string((*words)[1]);
    } else if (tool == "zypper") {
      auto entry = zypper_entry(line);
      if (!entry) continue;
      name = std::move(entry->first);
      version = std::move(entry->second);
    } else {
      const auto words = leading_words(line, 4, true);
      // "ii" means wanted and installed; "rc" rows are removed packages whose configuration
      // remains.
      if (!words || (*words)[0] != "ii") continue;
      name = std::string((*words)[1]);
      version = std::string((*words)[2]);
    }
    // An empty list is not the same as no list: it selects nothing, while no list selects by the
    // prefix.
    const bool wanted = packages ? std::find(packages->begin(), packages->end(), name) != packages->end()
                                 : name.starts_with("kelm");
    if (!wanted) continue;
    // Logged before the strings are moved from.
    packages_log().info("Package '{}' found: version '{}'", name, version);
    // When a name occurs twice, the later line wins.
    installed.insert_or_assign(std::move(name), std::move(version));
  }
  return installed;
}

std::map<std::string, std::string> get_installed_packages(const std::optional<std::vector<std::string>>& packages) {
  // Without an os-release file the distribution counts as Debian-like.
  const auto family = [](std::initializer_list<std::string_view> names) {
    // A failed lookup answers false for both families, which leads to the dpkg branch.
    try {
      return kelm::system::linux_distro_id_like_contains(names);
    } catch (const kelm::system::SystemError&) {
      return false;
    }
  };
  std::vector<std::string> cmd;
  std::string_view tool;
  if (family({"rhel", "fedora"})) {
    // `tool` must go with `cmd`, since it selects how the output is parsed.
    cmd = {"yum", "list", "installed"};
    tool = "yum";
  } else if (family({"opensuse", "sles", "suse"})) {
    // The pattern goes to zypper as it stands, to be matched there.
    cmd = {"zypper", "search", "-is", "kelm*"};
    tool = "zypper";
  } else {
    cmd = {"dpkg", "-l"};
    tool = "dpkg";
  }
  const auto output = kelm::system::execute(cmd, {}, kPackageToolTimeout, std::nullopt, {}, kelm::logging::DEBUG);
  return parse_installed_packages(tool, output.standard_output, packages);
}

namespace {

// A mount table field with its octal escapes ("\040" for a blank) decoded.
std::string unescape_mount_field(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    const auto octal = [&](std::size_t k) { return field[k] >= '0' && field[k] <= '7'; };
    // The bound makes sure that three characters follow the backslash. Anything other than three
    // octal digits is copied unchanged.
    if (field[i] == '\\' && i + 3 < field.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, the blank.
      out += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> get_disk_mountpoints() {
  // zfs counts even when the kernel lists it as "nodev", or when the list cannot be found.
  std::set<std::string> physical{"zfs"};
  if (const auto filesystems = kelm::system::read_text_file_if_exists(kelm::utils::fixed_path("/proc/filesystems"))) {
    for (std::string_view line : kelm::utils::split_lines(*filesystems)) {
      // Device types start with a tab instead, as in "\text4", which trim removes.
      if (line.starts_with("nodev")) continue;
      const std::string_view type = kelm::utils::trim(line);
      if (!type.empty()) physical.emplace(type);
    }
  }
  // Descending order puts a directory before its parents, because a longer path sorts after its
  // own prefix. Repeated mounts of one path collapse into one entry.
  std::set<std::string, std::greater<>> mounted;
  if (const auto mounts = kelm::system::read_text_file_if_exists(kelm::utils::fixed_path("/proc/self/mounts"))) {
    for (std::string_view line : kelm::utils::split_lines(*mounts)) {
      // The fields are device, mount point and type. Splitting comes before unescaping, since a
      // decoded blank would look like a separator.
      const std::vector<std::string> fields = kelm::utils::split(kelm::utils::trim(line), ' ');
      if (fields.size() < 3 || fields[0].empty() || fields[0] == "none" || fields[2].empty()) continue;
      if (!physical.contains(fields[2])) continue;
      mounted.insert(unescape_mount_field(fields[1]));
    }
  }
  std::vector<std::string> mountpoints;
  bool data_dir_taken = false;
  for (const std::string& mountpoint : mounted) {
    // The trailing slash keeps "/var/lib/kelm" itself out of this branch, so that it competes with
    // its parents below.
    if (mountpoint == "/" || mountpoint == "/tmp" || mountpoint.starts_with("/var/lib/kelm/")) {
      mountpoints.push_back(mountpoint);
    } else if (!data_dir_taken && (mountpoint == "/var/lib/kelm" || mountpoint == "/var/lib" || mountpoint == "/var")) {
      // The descending order meets the deepest of the three first.
      mountpoints.push_back(mountpoint);
      data_dir_taken = true;
    }
  }
  return mountpoints;
}

}  // namespace vozarerid::utils
