#pragma once
// The access-control list file "acl.conf" (option acl-file). Each line that is not blank and not
// a comment reads
//
//   <method pattern> : <entry>; <entry>; ...
//
// where an entry is a type ("all", "self", "kelm_depotserver", "kelm_client", "sys_group",
// "sys_user"), optionally followed by parameters in parentheses: ids, and an attribute list
// "attributes(a, !b)" in which "!" denies. An entry with several ids stands for one entry per
// id. The method pattern is a regular expression matched at the start of a method name.
//
// The file is read as a whole or not at all: every syntax error raises kelm::exceptions::
// ValueError whose message ends with "at line <n> in acl file '<file>'".

#include <filesystem>
#include <string>
#include <string_view>

#include "server/backend/acl/ace.hpp"

namespace vozarerid::backend::acl {

// The names that "{admingroup}" and "{fileadmingroup}" stand for in the ids of "sys_group"
// entries.
struct AclGroupNames {
  std::string admingroup = "kelmadmin";
  std::string fileadmingroup = "kelmfileadmins";
};

// The entries of `text` in file order (the entries of a line in their order, one per id).
// `file_name` is only used in error messages.
AceList parse_acl_text(std::string_view text, std::string_view file_name, const AclGroupNames& groups);

// Reads the file; a missing or unreadable file raises std::filesystem::filesystem_error.
AceList read_acl_file(const std::filesystem::path& acl_file, const AclGroupNames& groups);

// Where the default acl.conf is looked for, in this order: the installed data directory (below
// the fixed-path root) and "vozarerid_data/etc/backendManager/acl.conf" below the working
// directory.
std::vector<std::filesystem::path> default_acl_conf_locations();

// Copies the default acl.conf (content, permission bits and file times) to `path`. Logs an
// error and returns when no default file exists.
void write_default_acl_conf(const std::filesystem::path& path);

}  // namespace vozarerid::backend::acl
