#pragma once
// The older library's reader of the backend access-control list ("acl.conf"): for each method
// pattern, who may call matching methods and which object attributes they may see, as plain
// records. Matching and enforcement are left to the caller. "#" outside quotes begins a comment
// (";" separates entries); a malformed line or entry fails the whole parse with a ValueError.

#include <string>
#include <utility>
#include <vector>

#include "common/types/value.hpp"
#include "legacy/util/config_file.hpp"

namespace kelm::legacy::util {

// A method pattern and its entries: maps of "type" ("all", "self", "kelm_depotserver",
// "kelm_client", "sys_group", "sys_user"), "allowAttributes", "denyAttributes" and "ids" (lists
// of texts).
using BackendACL = std::vector<std::pair<std::string, std::vector<types::Map>>>;

class BackendACLFile : public ConfigFile {
 public:
  explicit BackendACLFile(const types::Value& filename, const types::Value& lockFailTimeout = 2000);

  // The records of `lines` when they are not empty, else of the file. "{admingroup}" and
  // "{fileadmingroup}" in "sys_group" ids stand for the groups of the legacy settings.
  BackendACL parse(const std::vector<std::string>& lines = {});
};

}  // namespace kelm::legacy::util
