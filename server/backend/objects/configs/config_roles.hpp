#pragma once
// The config group of the backend: the config methods with config_createRole, which creates or
// refreshes the privilege configs of a console role and then those of every user that has them
// (server/auth/rights/user_rights.hpp). Its inner calls go through the registry under the caller's
// session, so each config write is checked again for the caller.

#include "server/backend/framework/backend_protocol.hpp"
#include "server/backend/framework/method_group.hpp"
#include "server/backend/framework/registry.hpp"

namespace vozarerid::backend::rpc {

void register_config_group(BackendProtocol& backend, MethodRegistry& registry);

extern const MethodGroup kConfigGroup;

}  // namespace vozarerid::backend::rpc
