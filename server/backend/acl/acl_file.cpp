#include "server/backend/acl/acl_file.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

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
    const auto colon = line.find(':');
    const std::string_view pattern =
        colon == std::string_view::npos ? std::string_view{} : kelm::utils::trim(line.substr(0, colon));
    const std::string_view entries =
        colon == std::string_view::npos ? std::string_view{} : kelm::utils::trim(line.substr(colon + 1));
    if (pattern.empty() || entries.empty()) fail(fmt::format("Bad formatted line '{}'", line));
    try {
      method_re_ = std::make_shared<const kelm::types::Pattern>(pattern);
    } catch (const std::logic_error& error) {
      fail(fmt::format("Bad method pattern '{}': {}", pattern, error.what()));
    }
    std::size_t start = 0;
    while (start <= entries.size()) {
      const auto end = std::min(entries.find(';', start), entries.size());
      const auto entry = kelm::utils::trim(entries.substr(start, end - start));
      if (!entry.empty()) parse_entry(entry);
      start = end + 1;
    }
  }

 private:
  [[noreturn]] void fail(const std::string& message) const { throw ValueError(message + " " + position_); }

  void parse_entry(std::string_view entry) {
    std::string_view type_name = entry;
    std::string_view params;
    const auto open = entry.find('(');
    if (open != std::string_view::npos) {
      type_name = kelm::utils::trim(entry.substr(0, open));
      params = kelm::utils::trim(entry.substr(open + 1));
      if (!params.ends_with(')')) fail(fmt::format("Bad formatted acl entry '{}': trailing ')' missing", entry));
      params = kelm::utils::trim(params.substr(0, params.size() - 1));
    }
    const auto type = ace_type_from_name(type_name);
    if (!type) fail(fmt::format("Unhandled acl type: '{}'", type_name));
    type_ = *type;
    if (params.empty()) {
      if (type_ == AceType::sys_group || type_ == AceType::sys_user) {
        fail(fmt::format("Bad formatted acl type '{}': no params given", type_name));
      }
      out_.push_back(RPCACE{.method_re = method_re_, .type = type_});
      return;
    }
    parse_params(params);
  }

  // Items separated by commas; an item may carry a value list in parentheses.
  void parse_params(std::string_view params) {
    ids_.clear();
    allowed_.clear();
    denied_.clear();
    item_.clear();
    values_.clear();
    value_.clear();
    bool in_list = false;
    const auto bad_params = [&] { fail(fmt::format("Bad formatted acl type params '{}'", params)); };
    for (const char c : params) {
      if (c == '(') {
        if (in_list) bad_params();
        in_list = true;
      } else if (c == ')') {
        if (!in_list || kelm::utils::trim(item_).empty()) bad_params();
        end_value();
        in_list = false;
      } else if (c == ',') {
        if (in_list) {
          end_value();
        } else {
          end_item();
        }
      } else if (in_list) {
        value_ += c;
      } else {
        item_ += c;
      }
    }
    if (in_list) bad_params();
    end_item();
    if (ids_.empty()) {
      out_.push_back(
          RPCACE{.method_re = method_re_, .type = type_, .allowed_attributes = allowed_, .denied_attributes = denied_});
      return;
    }
    for (auto& id : ids_) {
      out_.push_back(RPCACE{.method_re = method_re_,
                            .type = type_,
                            .id = std::move(id),
                            .allowed_attributes = allowed_,
                            .denied_attributes = denied_});
    }
  }

  void end_value() {
    values_.push_back(std::move(value_));
    value_.clear();
  }

  void end_item() {
    const std::string name(kelm::utils::trim(item_));
    if (name == "attributes") {
      for (const auto& raw : values_) {
        const auto attribute = kelm::utils::trim(raw);
        if (attribute.empty()) continue;
        if (attribute.front() == '!') {
          const auto denied = kelm::utils::trim(attribute.substr(1));
          if (!denied.empty()) denied_.emplace(denied);
        } else {
          allowed_.emplace(attribute);
        }
      }
    } else if (!name.empty()) {
      if (type_ == AceType::all || type_ == AceType::self) {
        fail(fmt::format("Unhandled acl type param '{}' for acl type '{}'", name, ace_type_name(type_)));
      }
      std::string id = name;
      if (type_ == AceType::sys_group) {
        id = replace_all(std::move(id), "{admingroup}", groups_.admingroup);
        id = replace_all(std::move(id), "{fileadmingroup}", groups_.fileadmingroup);
      }
      ids_.push_back(std::move(id));
    }
    item_.clear();
    values_.clear();
    value_.clear();
  }

  std::string position_;
  const AclGroupNames& groups_;
  AceList& out_;
  std::shared_ptr<const kelm::types::Pattern> method_re_;
  AceType type_ = AceType::all;
  std::string item_;
  std::string value_;
  std::vector<std::string> values_;
  std::vector<std::string> ids_;
  std::set<std::string, std::less<>> allowed_;
  std::set<std::string, std::less<>> denied_;
};

std::string read_whole_file(const std::filesystem::path& path) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::filesystem::filesystem_error("Failed to read acl file", path,
                                            std::error_code(errno != 0 ? errno : ENOENT, std::generic_category()));
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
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
  while (start <= text.size()) {
    const auto end = std::min(text.find('\n', start), text.size());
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
    if (!std::filesystem::is_regular_file(source, ec)) continue;
    acl_logger().notice("Copying default acl.conf to '{}'", path.string());
    std::filesystem::copy_file(source, path, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(path, std::filesystem::status(source).permissions());
    std::filesystem::last_write_time(path, std::filesystem::last_write_time(source));
    return;
  }
  acl_logger().error("Failed to write default acl.conf. File not found");
}

}  // namespace vozarerid::backend::acl
