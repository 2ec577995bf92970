#pragma once
// The methods that a depot server's backend forwards to its configuration server. The depot's
// method interface is the configuration server's (`backend_getInterface`); every method of it
// becomes a registry row (`MethodSpec`) built from its interface entry, with one generic
// forwarding handler, except the methods that the depot answers itself (`is_kept_local`). The
// handler takes the caller's access entries for the method (forwarded_access.hpp), rebuilds the
// parameter list from the signature (`host_getObjects()` sends [null, {}]) and calls the
// configuration server; it blocks and runs on the executor pool like every blocking method.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/objects/transport.hpp"
#include "common/types/value.hpp"
#include "server/backend/framework/backend_protocol.hpp"
#include "server/backend/framework/method_interface.hpp"
#include "server/backend/framework/method_spec.hpp"
#include "server/backend/framework/registry.hpp"

namespace vozarerid::backend {

// One JSON-RPC call to the configuration server with a positional parameter list; the result
// with objects made of transport maps, or with `keep_maps` as the maps themselves. Blocking; the
// configuration server's error answer is raised as KelmRpcError.
using ConfigServerCall =
    std::function<kelm::objects::ObjectValue(const std::string& method, const kelm::types::List& params, bool keep_maps)>;

// `jsonrpc` of the pooled service client "backend" (created and connected on first use).
ConfigServerCall pooled_configserver_call();

// Names beginning with "depot_", "dhcpd_", "kelmpxeconfd_", "network_" or "workbench_", and
// backend_exit, backend_getInterface and jsonrpc_getSessionId.
bool is_kept_local(std::string_view method);

// The parameter list of a forwarded call: the declared parameters in order (defaults applied by
// the binder), then the variable list, then the keyword map when the method has one.
kelm::types::List forwarded_params(const rpc::MethodSpec& spec, const rpc::BoundArgs& args);

// The registry row of a forwarded method. ValueError for an entry whose defaults outnumber its
// parameters.
rpc::MethodSpec forwarder_spec(const rpc::MethodInterface& entry, const rpc::BackendProtocol& backend,
                               ConfigServerCall call);

struct DepotInterface {
  rpc::InterfaceMap interface;
  // Rows that replace the depot's local methods of the same names.
  std::vector<rpc::MethodSpec> forwarders;
};

// The interface and forwarders of a depot from the configuration server's interface list:
// deprecated methods are left out unless `provide_deprecated`; an entry that cannot be read or
// forwarded is logged at critical level and skipped (an unreadable one entirely, one without
// forwarder stays in the interface). A ValueError when the list is not a list.
DepotInterface create_jsonrpc_instance_methods(const kelm::types::Value& interface_list, bool provide_deprecated,
                                               const rpc::BackendProtocol& backend, const ConfigServerCall& call);

}  // namespace vozarerid::backend
