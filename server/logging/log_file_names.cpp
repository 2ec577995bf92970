/*
 * Turns client addresses and host names into log file paths and links. Addresses and host names
 * are first brought into a normal form or rejected, then a template becomes a path, and a link
 * beside the log file can give it a second name. Unusable names yield no value, while failed
 * system calls throw with the path concerned.
 */
#include "server/logging/log_file_names.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "common/types/force.hpp"
#include "common/types/ip_address.hpp"
#include "common/utils/fixed_paths.hpp"
#include "common/utils/random.hpp"

namespace vozarerid::logging {
namespace {

namespace fs = std::filesystem;

// Reads errno, so nothing that may change it can run between the failed call and this one.
[[noreturn]] void fail(const char* what, const fs::path& path) {
  throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

std::string random_suffix() {
  const std::string bytes = kelm::utils::random_bytes(4);
  std::uint32_t number = 0;
  std::memcpy(&number, bytes.data(), sizeof number);
  return fmt::format("{:08x}", number);
}

}  // namespace

std::optional<std::string> log_file_address(std::string_view client_address) {
  auto address = kelm::types::try_parse_ip_address(client_address);
  if (!address) return std::nullopt;
  kelm::types::IpAddress plain = address->unmapped();
  plain.scope.clear();
  return plain.text();
}

fs::path log_file_path(std::string_view file_template, std::string_view name) {
  std::string path;
  path.reserve(file_template.size() + name.size());
  // A single pass over the template: a "%m" inside the inserted name is not expanded again, and a
  // "%" followed by anything else stays as it is.
  for (std::size_t i = 0; i < file_template.size(); ++i) {
    if (file_template[i] == '%' && i + 1 < file_template.size() && file_template[i + 1] == 'm') {
      path.append(name);
      ++i;
    } else {
      path += file_template[i];
    }
  }
  if (!path.empty() && path.front() == '/') return fs::path(kelm::utils::fixed_path(path)).lexically_normal();
  return fs::absolute(path).lexically_normal();
}

std::optional<std::string> log_link_host_name(std::string_view host_name) {
  if (host_name.empty() || host_name.find('/') != std::string_view::npos ||
      host_name.find("..") != std::string_view::npos) {
    return std::nullopt;
  }
  const kelm::types::Value value{std::string(host_name)};
  std::string name;
  // The rule functions reject by throwing. A plain name such as "client1" gets a second chance as
  // a host name.
  try {
    name = kelm::types::forceFqdn(value);
  } catch (const std::exception&) {
    try {
      name = kelm::types::forceHostname(value);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  // The rules already exclude these; the check stays beside the use.
  if (name.empty() || name.find('/') != std::string::npos || name.find("..") != std::string::npos) return std::nullopt;
  return name;
}

LinkResult make_log_link(const fs::path& link_path, const fs::path& target) {
  if (link_path == target) return LinkResult::unchanged;
  const fs::path link_target = target.filename();

  bool replacing = false;
  struct stat st {};
  // lstat looks at the entry itself; stat would follow a link and hide that it is one.
  if (::lstat(link_path.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) return LinkResult::left_alone;
    std::error_code ec;
    const fs::path current = fs::read_symlink(link_path, ec);
    if (!ec && current == link_target) return LinkResult::unchanged;
    replacing = true;
  } else if (errno != ENOENT) {
    fail("Failed to examine", link_path);
  }

  // The temporary name lies in the link's own directory because a rename cannot cross file
  // systems.
  const fs::path temporary =
      link_path.parent_path() / fmt::format(".{}.{}.tmp", link_path.filename().string(), random_suffix());
  if (::symlink(link_target.c_str(), temporary.c_str()) != 0) fail("Failed to create link", temporary);
  // A new name must not take the place of a file that appeared meanwhile; a stale link is
  // replaced in one step.
  const int rc = replacing ? ::rename(temporary.c_str(), link_path.c_str())
                           : ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, link_path.c_str(), RENAME_NOREPLACE);
  if (rc != 0) {
    // unlink may overwrite errno, so the cause is saved and put back before fail reads it.
    const int error = errno;
    ::unlink(temporary.c_str());
    if (!replacing && error == EEXIST) return LinkResult::left_alone;
    errno = error;
    fail("Failed to create link", link_path);
  }
  return replacing ? LinkResult::replaced : LinkResult::created;
}

}  // namespace vozarerid::logging
