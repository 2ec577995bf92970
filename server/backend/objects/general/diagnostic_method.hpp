#pragma once
// service_getDiagnosticData: the diagnostic report of this server for administrators, gathered by
// the process's report service (GroupServices::admin.diagnostic_data).

#include "server/backend/framework/backend_protocol.hpp"
#include "server/backend/framework/registry.hpp"

namespace vozarerid::backend::rpc {

void register_diagnostic_method(BackendProtocol& backend, MethodRegistry& registry);

}  // namespace vozarerid::backend::rpc
