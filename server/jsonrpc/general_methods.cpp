#include "server/jsonrpc/general_methods.hpp"

#include <memory>

#include "server/application/request_context.hpp"
#include "server/backend/core/backend.hpp"
#include "server/redis/redis_access.hpp"
#include "server/redis/settings.hpp"
#include "server/session/session_manager.hpp"

namespace vozarerid::backend {

void register_general_methods(rpc::BackendProtocol& backend, rpc::MethodRegistry& registry) {
  const auto& owner = dynamic_cast<const Backend&>(backend);
  registry.add({.name = "backend_getInterface", .handler = [&owner](rpc::BoundArgs&) {
                  return rpc::ObjectValue(rpc::Value(owner.get_interface()));
                }});
  registry.add({.name = "backend_exit", .async_handler = [](rpc::BoundArgs) -> boost::asio::awaitable<rpc::ObjectValue> {
                  const application::SessionPtr session = application::contextvar_client_session.get();
                  if (session) {
                    // The session's hash and address entry go from Redis; the worker's cache drops
                    // the session, which is marked deleted, at its next pass.
                    // A deletion reads no session options.
                    session::SessionManager sessions({.redis = redis::RedisAccess(*redis::redis_settings()),
                                                      .options = [] { return session::SessionOptions{}; }});
                    co_await sessions.delete_session(*session);
                  }
                  co_return rpc::ObjectValue();
                }});
}

constinit const rpc::MethodGroup kGeneralGroup{.name = "RPCGeneralMixin", .register_methods = &register_general_methods};

}  // namespace vozarerid::backend
