#include "server/backend/objects/general/general_methods.hpp"

#include <stdexcept>

#include "server/backend/objects/general/client_logs.hpp"
#include "server/backend/objects/general/server_methods.hpp"
#include "server/backend/objects/general/diagnostic_method.hpp"
#include "server/ssl/certificates.hpp"

namespace vozarerid::backend::rpc {

void register_general_methods(BackendProtocol& backend, MethodRegistry& registry) {
  registry.add({.name = "backend_getInterface", .handler = [&backend](BoundArgs&) {
                  return ObjectValue(Value(backend.get_interface()));
                }});
  // The session comes with the call's context: the session layer ends it, so its hash and address
  // entry leave Redis and the worker's cache drops it at its next pass.
  // Ending one's own session is open to read-only callers too.
  registry.add({.name = "backend_exit", .changes_state = false, .async_handler = [&backend](BoundArgs args) -> boost::asio::awaitable<ObjectValue> {
                  co_await backend.end_session(args.context());
                  co_return ObjectValue();
                }});
  // The own CA's certificate and every certificate of the CA file, for anyone who asks: clients
  // and depot servers fetch them to trust this server. Read through the process's cache.
  const auto ca_certs = [&backend]() -> ssl::CaCertCache& {
    const auto& cache = backend.group_services().ca_certs;
    if (!cache) throw std::runtime_error("The CA certificates are not available in this process");
    return *cache;
  };
  registry.add({.name = "getKelmCACert", .check_acl = false, .handler = [ca_certs](BoundArgs&) {
                  return ObjectValue(Value(ca_certs().kelm_ca_cert_as_pem()));
                }});
  registry.add({.name = "getCACerts", .check_acl = false, .handler = [ca_certs](BoundArgs&) {
                  return ObjectValue(Value(ca_certs().ca_certs_as_pem()));
                }});
  register_client_log_methods(backend, registry);
  register_server_methods(backend, registry);
  register_diagnostic_method(backend, registry);
}

constinit const MethodGroup kGeneralGroup{.name = "RPCGeneralMixin", .register_methods = &register_general_methods};

}  // namespace vozarerid::backend::rpc
