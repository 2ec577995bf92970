/*
 * Registers the plain host-control methods first and then one guarded method per row of a table,
 * because each guarded method copies its parameters from a twin that must already be in the
 * registry. A guarded call checks the host ids and then goes back through the registry to the
 * twin, under the caller's own context. The group's init and reload hooks share one function that
 * re-reads the settings holder, and host_control_settings hands that holder to the methods that
 * need it.
 */
#include "server/backend/objects/hostcontrol/host_control_group.hpp"

#include <array>
#include <stdexcept>
#include <string_view>

#include "common/exceptions/errors.hpp"
#include "server/backend/framework/method_effect.hpp"
#include "server/backend/framework/registry.hpp"
#include "server/backend/objects/hostcontrol/agent_calls.hpp"
#include "server/backend/objects/hostcontrol/reachability.hpp"
#include "server/backend/objects/hostcontrol/settings.hpp"
#include "server/backend/objects/hostcontrol/wake_on_lan.hpp"

namespace vozarerid::backend::hostcontrol {
namespace {

using kelm::objects::ObjectValue;
using kelm::types::List;
using kelm::types::Value;

// A guarded twin: checked under the twin's name, refuses to run without host ids, and otherwise
// calls the twin with all its arguments. `defaults` replaces the twin's default of one parameter.
struct Guarded {
  std::string_view safe;
  std::string_view twin;
  // Left empty, this matches no named parameter, so the twin's defaults are copied as they are.
  std::string_view changed_param = {};
  Value changed_default = Value();
};

const std::array kGuarded{
    Guarded{.safe = "hostControlSafe_start", .twin = "hostControl_start"},
    Guarded{.safe = "hostControlSafe_shutdown", .twin = "hostControl_shutdown"},
    Guarded{.safe = "hostControlSafe_reboot", .twin = "hostControl_reboot"},
    Guarded{.safe = "hostControlSafe_fireEvent", .twin = "hostControl_fireEvent"},
    Guarded{.safe = "hostControlSafe_showPopup",
            .twin = "hostControl_showPopup",
            .changed_param = "displaySeconds",
            .changed_default = Value(std::int64_t{0})},
    Guarded{.safe = "hostControlSafe_uptime", .twin = "hostControl_uptime"},
    Guarded{.safe = "hostControlSafe_getActiveSessions", .twin = "hostControl_getActiveSessions"},
    Guarded{.safe = "hostControlSafe_kelmclientdRpc", .twin = "hostControl_kelmclientdRpc"},
    Guarded{.safe = "hostControlSafe_reachable", .twin = "hostControl_reachable"},
    Guarded{.safe = "hostControlSafe_execute", .twin = "hostControl_execute"},
};

// Looks only at the outer shape: null, an empty list and an empty string count as no ids. A list
// holding one empty string still passes and reaches the twin.
bool has_host_ids(const Value& ids) {
  if (ids.is_null()) return false;
  if (ids.is_list()) return !ids.as_list().empty();
  if (ids.is_string()) return !ids.as_string().empty();
  return true;
}

// A row that names an unregistered method, or one without a hostIds parameter, throws during
// registration, so a bad table stops the setup and does not wait for the first call.
void add_guarded(rpc::MethodRegistry& registry, const Guarded& guarded) {
  const rpc::MethodSpec* twin = registry.find(guarded.twin);
  if (twin == nullptr) throw std::logic_error(fmt::format("No method {} to guard", guarded.twin));
  // The parameter count stands for "not found", since a real index is always smaller.
  std::size_t host_ids = twin->params.size();
  // Works on a copy, so a changed default stays out of the twin's own spec.
  std::vector<rpc::Param> params = twin->params;
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (params[i].name == "hostIds") host_ids = i;
    if (params[i].name == guarded.changed_param) params[i].default_value = guarded.changed_default;
  }
  if (host_ids == params.size()) throw std::logic_error(fmt::format("{} takes no host ids", guarded.twin));
  // Captures the index by value because the handlers that hold this check outlive the function.
  const auto check = [host_ids](const rpc::BoundArgs& args) {
    if (!has_host_ids(args[host_ids])) {
      throw kelm::exceptions::BackendMissingDataError("No matching host ids found");
    }
  };
  rpc::MethodSpec spec{.name = std::string(guarded.safe), .params = std::move(params),
                       .check_acl = std::string(guarded.twin), .changes_state = rpc::changes_state(*twin)};
  if (twin->is_async()) {
    // The coroutine owns its arguments by value, so they survive suspension. The name and the
    // check live in the stored closure, and the registry is held by reference, so both must
    // outlast a running call.
    spec.async_handler = [&registry, check, name = std::string(guarded.twin)](rpc::BoundArgs args)
        -> boost::asio::awaitable<ObjectValue> {
      check(args);
      co_return co_await registry.async_call(args.context(), name, List(args.params.begin(), args.params.end()));
    };
  } else {
    spec.handler = [&registry, check, name = std::string(guarded.twin)](rpc::BoundArgs& args) {
      check(args);
      return registry.call(args.context(), name, List(args.params.begin(), args.params.end()));
    };
  }
  registry.add(std::move(spec));
}

void register_host_control_methods(rpc::BackendProtocol& backend, rpc::MethodRegistry& registry) {
  register_wake_on_lan_methods(backend, registry);
  register_agent_call_methods(backend, registry);
  register_reachability_methods(backend, registry);
  for (const Guarded& guarded : kGuarded) add_guarded(registry, guarded);
}

// Processes without a holder (the manager, the checks) call no host-control method.
void read_settings(rpc::BackendProtocol& backend) {
  if (const auto& holder = backend.group_services().host_control) holder->read();
}

}  // namespace

// The reference points into the backend's group services, so it is valid only while they keep the
// holder.
HostControlSettingsHolder& host_control_settings(const rpc::BackendProtocol& backend) {
  const auto& holder = backend.group_services().host_control;
  if (!holder) throw std::runtime_error("The host-control settings are not available in this process");
  return *holder;
}

// Constant initialisation makes the group's fields readable from static initialisers in other
// translation units, whatever their order.
constinit const rpc::MethodGroup kHostControlGroup{.name = "RPCHostControlMixin",
                                                    .register_methods = &register_host_control_methods,
                                                    .init = &read_settings,
                                                    .reload = &read_settings};

}  // namespace vozarerid::backend::hostcontrol
