/*
 * Registers an administrators' method that checks the caller's role and then awaits the process's
 * report service with this backend.
 */
#include "server/backend/objects/general/diagnostic_method.hpp"

#include <stdexcept>

namespace vozarerid::backend::rpc {

void register_diagnostic_method(BackendProtocol& backend, MethodRegistry& registry) {
  registry.add({.name = "service_getDiagnosticData",
                .async_handler = [&backend](BoundArgs args) -> boost::asio::awaitable<ObjectValue> {
                  backend.check_role(args.context(), "admin");
                  // Looked up at each call, so a service set after registration is found as well.
                  const auto& report = backend.group_services().admin.diagnostic_data;
                  if (!report) throw std::runtime_error("The diagnostic report is not available in this process");
                  co_return ObjectValue(co_await report(backend));
                }});
}

}  // namespace vozarerid::backend::rpc
