/*
 * Builds the operation table through which legacy classes reach the server's methods. The
 * constructor walks the registry's interface description once, so the set of operations stays
 * fixed afterwards, while each handler goes back to the registry by method name at call time.
 */
#include "server/backend/legacy/server_legacy_backend.hpp"

#include <vector>

#include "legacy/backend/extended_backend.hpp"
#include "server/backend/acl/call_context.hpp"
#include "server/backend/framework/backend_protocol.hpp"
#include "server/backend/framework/registry.hpp"

namespace vozarerid::backend::legacy {

namespace lb = kelm::legacy::backend;

namespace {

lb::OperationTable server_operations(rpc::BackendProtocol& backend) {
  const rpc::MethodRegistry& registry = backend.registry();
  std::vector<lb::Operation> rows;
  for (const auto& [name, entry] : registry.describe_interface(true)) {
    const rpc::MethodSpec* spec = registry.find(name);
    // A row skipped here gets no operation at all, so a legacy caller sees an internal method
    // exactly as it sees an unknown name.
    if (spec == nullptr || spec->internal) continue;
    lb::Operation op;
    op.signature = {.name = spec->name, .params = spec->params, .varargs = spec->varargs, .keywords = spec->keywords};
    // The call was bound to the same signature; the registry binds the named arguments again.
    op.handler = [&registry, signature = op.signature](lb::Backend&,
                                                       kelm::types::BoundValues& args) -> kelm::objects::ObjectValue {
      return registry.call(acl::CallContext::internal(), signature.name, {},
                           lb::pass_on_keywords(signature, std::move(args)));
    };
    if (spec->doc) {
      op.doc = *spec->doc;
    } else if (auto doc = rpc::default_doc(name)) {
      op.doc = std::string(*doc);
    }
    op.deprecated = spec->is_deprecated();
    op.alternative_method = spec->alternative_method;
    rows.push_back(std::move(op));
  }
  return lb::OperationTable(nullptr, std::move(rows));
}

}  // namespace

ServerLegacyBackend::ServerLegacyBackend(rpc::BackendProtocol& backend, const kelm::types::Map& options)
    : Backend(options), operations_(server_operations(backend)) {}

}  // namespace vozarerid::backend::legacy
