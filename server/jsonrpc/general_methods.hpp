#pragma once
// The general methods of the backend that every server answers itself, a depot server too:
// backend_getInterface (the method interface, as the backend's `get_interface`) and backend_exit
// (asynchronous: ends the calling session, so its cookie no longer logs in).

#include "server/backend/framework/backend_protocol.hpp"
#include "server/backend/framework/method_group.hpp"
#include "server/backend/framework/registry.hpp"

namespace vozarerid::backend {

// `backend` must be the backend object (server/backend/core/backend.hpp).
void register_general_methods(rpc::BackendProtocol& backend, rpc::MethodRegistry& registry);

extern const rpc::MethodGroup kGeneralGroup;

}  // namespace vozarerid::backend
