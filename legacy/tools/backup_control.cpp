/*
 * Turns lists of text pairs into line-based control text and back, and collects the system facts
 * that fill one such list. Both writers refuse entries that would break the layout of one entry
 * per line, and both readers get their lines from control_lines before cutting each at its first
 * separator. No state is kept between calls, and a refused entry or line throws, so the caller
 * gets no partial result.
 */
#include "legacy/tools/backup_control.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/exceptions/errors.hpp"
#include "common/utils/text.hpp"
#include "legacy/system/posix/sysinfo.hpp"
#include "legacy/util/settings.hpp"

namespace kelm::legacy::tools {

namespace {

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

std::string version_text(const std::vector<std::int64_t>& numbers) {
  // A single number keeps a trailing comma, as in a Python tuple: {12} gives "(12,)" while {10, 2}
  // gives "(10, 2)".
  if (numbers.size() == 1) return fmt::format("({},)", numbers.front());
  return fmt::format("({})", fmt::join(numbers, ", "));
}

// The non-empty lines of a control member, a final carriage return dropped.
std::vector<std::string_view> control_lines(std::string_view text) {
  // The views point into the caller's text, which must outlive them.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    // For a last line without '\n', end is npos: substr takes the whole rest, and text becomes
    // empty so that the loop ends.
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!utils::trim(line).empty()) lines.push_back(line);
  }
  return lines;
}

}  // namespace

SystemFacts getSysInfo(const system::System& system) {
  const system::SysInfo info(system);
  return {{"hostname", info.hostname()},
          {"fqdn", info.fqdn()},
          {"domainname", info.domainname()},
          {"distribution", info.distribution()},
          {"sysVersion", version_text(info.sysVersion())},
          {"distributionId", info.distributionId()},
          {"kelmVersion", std::string(util::kLegacyLibraryVersion)}};
}

std::string write_system_facts(const SystemFacts& facts) {
  std::string text;
  for (const auto& [key, value] : facts) {
    // The reader cuts at the first ':', so a key may not hold one but a value may: "note: a: b: c"
    // reads back as "note" and "a: b: c".
    if (key.find(':') != std::string::npos || has_line_break(key) || has_line_break(value)) {
      throw exceptions::KelmBackupFileError(fmt::format("Invalid system fact '{}'", key));
    }
    text += fmt::format("{}: {}\n", key, value);
  }
  return text;
}

SystemFacts read_system_facts(std::string_view text) {
  SystemFacts facts;
  for (const std::string_view line : control_lines(text)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      throw exceptions::KelmBackupFileError(fmt::format("Invalid line in system information: '{}'", line));
    }
    facts.emplace_back(utils::trim(line.substr(0, colon)), utils::trim(line.substr(colon + 1)));
  }
  return facts;
}

std::string write_checksums(const ChecksumList& checksums) {
  std::string text;
  for (const auto& [member, digest] : checksums) {
    // A line break in the name would make its second half read back as an entry of its own.
    if (has_line_break(member)) {
      throw exceptions::KelmBackupFileError(fmt::format("Invalid member name '{}'", member));
    }
    text += fmt::format("{} {}\n", digest, member);
  }
  return text;
}

ChecksumList read_checksums(std::string_view text) {
  ChecksumList checksums;
  for (const std::string_view line : control_lines(text)) {
    // Trimming first leaves no ' ' after a digest followed only by blanks, so such a line ends up
    // with an empty member and is refused.
    const std::string_view stripped = utils::trim(line);
    const std::size_t blank = stripped.find(' ');
    const std::string_view member =
        blank == std::string_view::npos ? std::string_view() : utils::trim(stripped.substr(blank));
    if (member.empty()) throw exceptions::KelmBackupFileError(fmt::format("Invalid line in checksums: '{}'", line));
    checksums.emplace_back(member, stripped.substr(0, blank));
  }
  return checksums;
}

}  // namespace kelm::legacy::tools
