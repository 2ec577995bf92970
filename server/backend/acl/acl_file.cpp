/*
 * Turns the text of an access-control list into a flat list of entries, and installs a default
 * file. Text is cut into trimmed lines, and each line that holds a rule gets its own parser, which
 * appends to one shared result. The parser compiles the method pattern first, then handles the
 * entries one after another, reusing its id and attribute buffers. A syntax error leaves as an
 * exception that carries the line's position, so the caller never receives a partial list.
 */
#include "server/backend/acl/acl_file.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "common/config/acl_text.hpp"
#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/utils/fixed_paths.hpp"
#include "common/utils/text.hpp"

namespace vozarerid::backend::acl {

namespace {

using kelm::exceptions::ValueError;

constexpr std::string_view kInstalledDefaultAclConf = "/usr/lib/vozarerid/vozarerid_data/etc/backendManager/acl.conf";
constexpr std::string_view kLocalDefaultAclConf = "vozarerid_data/etc/backendManager/acl.conf";

kelm::logging::KELMLogger& acl_logger() { return kelm::logging::get_logger("vozarerid.backend.acl"); }

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains the placeholder
  // cannot loop forever. For "x{admingroup}y" and "admins", the match at 1 gives "xadminsy" and
  // the search goes on at 7.
  for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// Parses one line after the split into pattern and entries.
class AclLineParser {
 public:
  AclLineParser(std::string position, const AclGroupNames& groups, AceList& out)
      : position_(std::move(position)), groups_(groups), out_(out) {}

  void parse(std::string_view line) {
    const auto split = kelm::config::split_acl_line(line);
    if (!split || split->pattern.empty()) fail(fmt::format("Bad formatted line '{}'", line));
    try {
      // Compiled once per line; the entries of the line share this pattern through the pointer.
      method_re_ = std::make_shared<const kelm::types::Pattern>(split->pattern);
    } catch (const std::logic_error& error) {
      fail(fmt::format("Bad method pattern '{}': {}", split->pattern, error.what()));
    }
    for (const std::string_view entry : kelm::config::split_acl_entries(split->entries)) {
      // Empty pieces are skipped, so doubled or trailing semicolons as in ".*:all;;" are harmless.
      if (!entry.empty()) parse_entry(entry);
    }
  }

 private:
  // Being noreturn, it ends the parse at the point of the error, so callers may dereference the
  // optional they have just checked.
  [[noreturn]] void fail(const std::string& message) const { throw ValueError(message + " " + position_); }

  void parse_entry(std::string_view entry) {
    const kelm::config::AclFail fail_here = [this](const std::string& message) { fail(message); };
    const auto split = kelm::config::split_acl_entry(entry, fail_here);
    const std::string_view params = split.params ? kelm::utils::trim(*split.params) : std::string_view{};
    const auto type = ace_type_from_name(split.type);
    if (!type) fail(fmt::format("Unhandled acl type: '{}'", split.type));
    type_ = *type;
    // Missing and empty parentheses are treated alike. Group and user entries need parameters; the
    // other types become a single entry without id or attribute limits.
    if (params.empty()) {
      if (type_ == AceType::sys_group || type_ == AceType::sys_user) {
        fail(fmt::format("Bad formatted acl type '{}': no params given", split.type));
      }
      out_.push_back(RPCACE{.method_re = method_re_, .type = type_});
      return;
    }
    // The buffers still hold the values of the previous entry on this line; without clearing, its
    // ids and attributes would leak into this one.
    ids_.clear();
    allowed_.clear();
    denied_.clear();
    for (const auto& item : kelm::config::parse_acl_params(params, kelm::config::AclLastCharacter::ordinary, fail_here)) {
      add_param(item);
    }
    // Parameters that name only attributes, as in "kelm_client(attributes(!kelmHostKey))", give
    // one entry that is not tied to an id.
    if (ids_.empty()) {
      out_.push_back(
          RPCACE{.method_re = method_re_, .type = type_, .allowed_attributes = allowed_, .denied_attributes = denied_});
      return;
    }
    // Each id is used once and can be moved, but the attribute sets are copied because the next id
    // needs them too: "sys_group(a, b, attributes(x, !y))" gives two entries, both with +x and -y.
    for (auto& id : ids_) {
      out_.push_back(RPCACE{.method_re = method_re_,
                            .type = type_,
                            .id = std::move(id),
                            .allowed_attributes = allowed_,
                            .denied_attributes = denied_});
    }
  }

  void add_param(const kelm::config::AclParam& item) {
    if (item.name == "attributes") {
      for (const auto& attribute : item.values) {
        // front() requires a non-empty string, so this relies on the parameter parser returning no
        // empty values.
        if (attribute.front() == '!') {
          const auto denied = kelm::utils::trim(std::string_view(attribute).substr(1));
          if (!denied.empty()) denied_.emplace(denied);
        } else {
          allowed_.emplace(attribute);
        }
      }
      return;
    }
    // These two types take attribute lists but no ids, so "self(depot1)" is an error.
    if (type_ == AceType::all || type_ == AceType::self) {
      fail(fmt::format("Unhandled acl type param '{}' for acl type '{}'", item.name, ace_type_name(type_)));
    }
    std::string id = item.name;
    // Placeholders are expanded for groups only; in a "sys_user" id "{admingroup}" stays as
    // written.
    if (type_ == AceType::sys_group) {
      id = replace_all(std::move(id), "{admingroup}", groups_.admingroup);
      id = replace_all(std::move(id), "{fileadmingroup}", groups_.fileadmingroup);
    }
    ids_.push_back(std::move(id));
  }

  std::string position_;
  const AclGroupNames& groups_;
  AceList& out_;
  std::shared_ptr<const kelm::types::Pattern> method_re_;
  AceType type_ = AceType::all;
  std::vector<std::string> ids_;
  std::set<std::string, std::less<>> allowed_;
  std::set<std::string, std::less<>> denied_;
};

std::string read_whole_file(const std::filesystem::path& path) {
  // Cleared so that an errno left by an earlier call is not reported as the reason; if opening
  // sets none, ENOENT is used.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::filesystem::filesystem_error("Failed to read acl file", path,
                                            std::error_code(errno != 0 ? errno : ENOENT, std::generic_category()));
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  // Only a read error on the input counts. An empty file merely sets the fail bit of the output
  // buffer and yields an empty string.
  if (in.bad()) {
    throw std::filesystem::filesystem_error("Failed to read acl file", path, std::make_error_code(std::errc::io_error));
  }
  return std::move(buffer).str();
}

}  // namespace

AceList parse_acl_text(std::string_view text, std::string_view file_name, const AclGroupNames& groups) {
  AceList entries;
  std::size_t line_number = 0;
  std::size_t start = 0;
  // The bound is inclusive, so empty text makes one pass with an empty line. For "a\n" the second
  // pass starts at 2, finds an empty line and sets start to 3, which ends the loop.
  while (start <= text.size()) {
    const auto end = std::min(text.find('\n', start), text.size());
    // Counted before blank lines and comments are skipped, so error messages match the numbering
    // of the file.
    ++line_number;
    const auto line = kelm::utils::trim(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    AclLineParser(fmt::format("at line {} in acl file '{}'", line_number, file_name), groups, entries).parse(line);
  }
  return entries;
}

AceList read_acl_file(const std::filesystem::path& acl_file, const AclGroupNames& groups) {
  return parse_acl_text(read_whole_file(acl_file), acl_file.string(), groups);
}

std::vector<std::filesystem::path> default_acl_conf_locations() {
  return {kelm::utils::fixed_path(kInstalledDefaultAclConf), std::filesystem::path(kLocalDefaultAclConf)};
}

void write_default_acl_conf(const std::filesystem::path& path) {
  for (const auto& source : default_acl_conf_locations()) {
    std::error_code ec;
    // With the error code, a location that cannot be examined is passed over instead of throwing.
    // The copy steps below take none and do throw.
    if (!std::filesystem::is_regular_file(source, ec)) continue;
    acl_logger().notice("Copying default acl.conf to '{}'", path.string());
    std::filesystem::copy_file(source, path, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(path, std::filesystem::status(source).permissions());
    // Set after the copy, since writing the content would give the target a new time.
    std::filesystem::last_write_time(path, std::filesystem::last_write_time(source));
    return;
  }
  acl_logger().error("Failed to write default acl.conf. File not found");
}

}  // namespace vozarerid::backend::acl
