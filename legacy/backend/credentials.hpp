#pragma once
// The credentials of system users in the legacy passwd file: one line "<user>:<password
// encrypted with the depot's host key>" per user. Looked up and written for a config-data backend
// (its passwd file and depot id; hosts looked up through it).

#include "common/types/value.hpp"

namespace kelm::legacy::backend {

class ConfigDataBackend;

// {"password", "rsaPrivateKey"} of `username` (the depot user also gets the private SSH key of
// its home directory), in clear or, with `hostId`, encrypted with that host's key.
// BackendMissingDataError for a user, depot, host key or host not found.
types::Map user_get_credentials(ConfigDataBackend& backend, const types::Value& username,
                                const types::Value& hostId);

// Stores the user's password, replacing the user's earlier line. ValueError for a user name
// holding ":" or a control character (it would add or break lines of other users) or a password
// holding '"'; BackendMissingDataError when the depot is not found.
void user_set_credentials(ConfigDataBackend& backend, const types::Value& username, const types::Value& password);

}  // namespace kelm::legacy::backend
