#pragma once
// Names and links of the daemon's log files. The client address of a record comes from the log
// stream, so it is outside input: it names a file only after it parsed as an IP address and was
// written in its normal form, and a host name names a link only after it passed the host-name
// rules. No other text ever reaches a path.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vozarerid::logging {

// What "%m" stands for in records without a client address.
inline constexpr std::string_view kDefaultLogName = "vozarerid";

// The normal form of a client address for a file name: IPv4 dotted decimal, IPv6 compressed in
// lower case, an IPv4-mapped IPv6 address as its IPv4 address, a zone left out. None for text
// that is no IP address.
std::optional<std::string> log_file_address(std::string_view client_address);

// The template with every "%m" replaced by `name`; an absolute template lies below the fixed-path
// root (kelm::utils::fixed_path), a relative one is made absolute.
std::filesystem::path log_file_path(std::string_view file_template, std::string_view name);

// The host name as it may name a link: a fully qualified name or a plain host name by the
// system's rules (lower case, without the final dot). None for anything else, and so for every
// text with "/" or "..".
std::optional<std::string> log_link_host_name(std::string_view host_name);

enum class LinkResult {
  created,     // the link did not exist
  replaced,    // a link to another file was replaced
  unchanged,   // the link already pointed at the file, or is the file itself
  left_alone,  // a file or directory of that name exists and was not touched
};

// Makes `link_path` a symbolic link to the base name of `target` (relative to the link's
// directory). Existing links are never followed: a new link is made under a temporary name and
// renamed into place, so the name always is either the old entry or the new link. Throws
// std::filesystem::filesystem_error.
LinkResult make_log_link(const std::filesystem::path& link_path, const std::filesystem::path& target);

}  // namespace vozarerid::logging
