#include "server/backend/objects/general/general_methods.hpp"

namespace vozarerid::backend::rpc {

void register_general_methods(BackendProtocol& backend, MethodRegistry& registry) {
  registry.add({.name = "backend_getInterface", .handler = [&backend](BoundArgs&) {
                  return ObjectValue(Value(backend.get_interface()));
                }});
  // The session comes with the call's context: the session layer ends it, so its hash and address
  // entry leave Redis and the worker's cache drops it at its next pass.
  registry.add({.name = "backend_exit", .async_handler = [&backend](BoundArgs args) -> boost::asio::awaitable<ObjectValue> {
                  co_await backend.end_session(args.context());
                  co_return ObjectValue();
                }});
}

constinit const MethodGroup kGeneralGroup{.name = "RPCGeneralMixin", .register_methods = &register_general_methods};

}  // namespace vozarerid::backend::rpc
