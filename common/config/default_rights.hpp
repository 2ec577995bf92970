#pragma once
// The server's default ownership and mode rules (common/system/file_rights.hpp): configuration,
// logs, depot, repository, workbench, public share, boot files and the depot user's SSH files.

#include <vector>

#include "common/config/kelm_config.hpp"
#include "common/system/file_rights.hpp"

namespace kelm::config {

// The rules in registration order, from the values of `config` (the admin and file-admin groups,
// the depot user and its home) and the daemon's run-as user (`get_vozarerid_user`) read now.
std::vector<system::PermissionRule> default_permissions(KelmConfig& config);

}  // namespace kelm::config
