/*
 * Turns the configuration server's interface list into method rows whose handlers send calls on to
 * that server. A readable entry that is not left out as deprecated joins the depot's interface,
 * and unless its name is kept local it also becomes a row with parameters and defaults lined up
 * from the entry. At call time the row's handler looks up the caller's access entries, checks the
 * bound arguments, builds a positional list, sends it and filters the answer, in that order. The
 * handlers hold a reference to the backend, so it must outlive them.
 */
#include "server/backend/core/depot_forwarding.hpp"

#include <array>
#include <exception>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "common/client/service_client.hpp"
#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "server/backend/core/forwarded_access.hpp"
#include "server/backend/framework/binder.hpp"
#include "server/backend/service_clients/service_clients.hpp"

namespace vozarerid::backend {
namespace {

using kelm::objects::ObjectValue;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

kelm::logging::KELMLogger& forward_log() { return kelm::logging::get_logger("vozarerid.backend"); }

// Each prefix ends in its underscore, so depot_getDiskSpaceUsage matches while depotserver_x does
// not.
constexpr std::array<std::string_view, 5> kLocalPrefixes{"depot_", "dhcpd_", "kelmpxeconfd_", "network_",
                                                         "workbench_"};
constexpr std::array<std::string_view, 3> kLocalMethods{"backend_exit", "backend_getInterface",
                                                        "jsonrpc_getSessionId"};

}  // namespace

ConfigServerCall pooled_configserver_call() {
  return [](const std::string& method, const List& params, bool keep_maps) {
    kelm::client::JsonRpcOptions options;
    if (keep_maps) options.create_objects = false;
    // The client is looked up on each call, so building the function does not connect yet.
    return get_service_client("backend")->jsonrpc(method, ObjectValue(Value(params)), std::move(options));
  };
}

bool is_kept_local(std::string_view method) {
  for (std::string_view prefix : kLocalPrefixes) {
    if (method.starts_with(prefix)) return true;
  }
  for (std::string_view name : kLocalMethods) {
    if (method == name) return true;
  }
  return false;
}

List forwarded_params(const rpc::MethodSpec& spec, const rpc::BoundArgs& args) {
  List params(args.params.begin(), args.params.end());
  params.insert(params.end(), args.varargs.begin(), args.varargs.end());
  // An empty map is added too, so the list ends the same way whether or not the caller gave
  // keywords.
  if (spec.keywords) params.emplace_back(args.keywords);
  return params;
}

rpc::MethodSpec forwarder_spec(const rpc::MethodInterface& entry, const rpc::BackendProtocol& backend,
                               ConfigServerCall call) {
  rpc::MethodSpec spec{.name = entry.name};
  std::vector<std::string> names = entry.args;
  // This must happen before the defaults are aligned, or self would count as a parameter that the
  // caller has to supply.
  if (!names.empty() && names.front() == "self") names.erase(names.begin());
  const List defaults = entry.defaults.value_or(List{});
  // Also guards the unsigned subtraction below, which would wrap around for 0 names and 2
  // defaults.
  if (defaults.size() > names.size()) {
    throw kelm::exceptions::ValueError(fmt::format("More defaults than parameters in method '{}'", entry.name));
  }
  // Defaults belong to the last parameters: with 3 names and 2 defaults first_default is 1, so
  // names[1] takes defaults[0] and names[2] takes defaults[1].
  const std::size_t first_default = names.size() - defaults.size();
  for (std::size_t i = 0; i < names.size(); ++i) {
    rpc::Param param{.name = names[i]};
    if (i >= first_default) param.default_value = defaults[i - first_default];
    spec.params.push_back(std::move(param));
  }
  spec.varargs = entry.varargs;
  spec.keywords = entry.keywords;
  spec.doc = entry.doc;
  // The handler takes the caller's entries itself: it applies them to the call.
  spec.check_acl = false;
  spec.deprecated = entry.deprecated;
  spec.drop_version = entry.drop_version;
  spec.alternative_method = entry.alternative_method;
  rpc::check_signature(spec);
  // The handler reads the row it belongs to; the registry keeps its copy for as long as it lives.
  auto self = std::make_shared<const rpc::MethodSpec>(spec);
  // The copy in self was made before the handler is set, so the handler does not own itself
  // through it.
  spec.handler = [&backend, self, call = std::move(call)](rpc::BoundArgs& args) {
    ForwardedAccess access(*self, backend.get_ace(args.context(), self->name));
    access.check(args);
    // Built only after the check, which takes the arguments by mutable reference and can change
    // what is sent.
    const List params = forwarded_params(*self, args);
    ObjectValue result;
    {
      const acl::TimingScope timing(args.context().timings().get(), "jsonrpc_forward");
      result = call(self->name, params, access.keep_maps());
    }
    return access.filter(std::move(result));
  };
  return spec;
}

DepotInterface create_jsonrpc_instance_methods(const Value& interface_list, bool provide_deprecated,
                                               const rpc::BackendProtocol& backend, const ConfigServerCall& call) {
  if (!interface_list.is_list()) {
    throw kelm::exceptions::ValueError("No interface specification present for _create_jsonrpc_instance_methods");
  }
  DepotInterface depot;
  for (const Value& item : interface_list.as_list()) {
    try {
      if (!item.is_map()) throw kelm::exceptions::ValueError("Interface entry is not a map");
      rpc::MethodInterface entry = rpc::MethodInterface::from_dict(item.as_map());
      if (entry.deprecated && !provide_deprecated) continue;
      const std::string name = entry.name;
      // Stored before the forwarder is built, because an exception from forwarder_spec jumps past
      // everything below.
      depot.interface.insert_or_assign(name, entry);
      if (is_kept_local(name)) continue;
      forward_log().debug("Creating instance method: {}", name);
      depot.forwarders.push_back(forwarder_spec(entry, backend, call));
    } catch (const std::exception& error) {
      forward_log().critical("Failed to create instance method '{}': {}", kelm::types::repr(item), error.what());
    }
  }
  return depot;
}

}  // namespace vozarerid::backend
