#pragma once
// The general methods of the backend that every server answers itself, a depot server too:
// backend_getInterface (the method interface, as the backend's `get_interface`) and backend_exit
// (asynchronous: ends the calling session, so its cookie no longer logs in), the CA certificates,
// the client log methods of client_logs.hpp and the server-wide methods of server_methods.hpp.

#include "server/backend/framework/backend_protocol.hpp"
#include "server/backend/framework/method_group.hpp"
#include "server/backend/framework/registry.hpp"

namespace vozarerid::backend::rpc {

void register_general_methods(BackendProtocol& backend, MethodRegistry& registry);

extern const MethodGroup kGeneralGroup;

}  // namespace vozarerid::backend::rpc
