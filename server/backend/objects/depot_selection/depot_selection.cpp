/*
 * Answers two kinds of calls about client agents. For the depot choice it reads the selection mode
 * from the config's default values and maps it to one of four embedded scripts, whose text is the
 * reply. For the WAN switch it walks a table of event settings and writes config states for each
 * client. Both go through the method registry with the caller's context instead of touching the
 * database themselves.
 */
#include "server/backend/objects/depot_selection/depot_selection.hpp"

#include <optional>
#include <utility>

#include "common/logging/logger.hpp"
#include "common/objects/transport.hpp"
#include "common/types/force.hpp"
#include "server/backend/framework/backend_protocol.hpp"
#include "server/backend/framework/registry.hpp"
#include "server/backend/objects/depot_selection/selection_scripts.hpp"

namespace vozarerid::backend::depot_selection {
namespace {

using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;
using rpc::BoundArgs;
using rpc::ObjectValue;

// The agent event settings of each mode, in the order they are written; "not written" is none.
struct WanSetting {
  const char* config_id;
  // None leaves the client's present state alone when WAN is switched on.
  std::optional<bool> wan_on;
  bool wan_off;
};
// Switching on writes three states per client, switching off all four. The net connection state is
// thus written as false on the way off and stays so when WAN is switched on again.
constexpr WanSetting kWanSettings[] = {
    {"kelmclientd.event_gui_startup.active", false, true},
    {"kelmclientd.event_gui_startup{user_logged_in}.active", false, true},
    {"kelmclientd.event_timer.active", true, false},
    {"kelmclientd.event_net_connection.active", std::nullopt, false},
};

// Empty when the config is unknown or has no default value. Only the config's default is read, so
// a state set for a single client has no effect on the script.
std::string selection_mode(rpc::BackendProtocol& backend, const acl::CallContext& context) {
  const kelm::objects::ObjectList configs =
      backend.registry()
          .call(context, "config_getObjects", List{}, Map{{"id", "clientconfig.depot.selection_mode"}})
          .objects();
  if (configs.empty()) return {};
  const Value defaults = configs.front()->get("defaultValues");
  if (!defaults.is_list() || defaults.as_list().empty()) return {};
  const Value& first = defaults.as_list().front();
  // A value that is no string is turned into text, so that it can be matched and, if unknown,
  // shown in the error log.
  return first.is_string() ? first.as_string() : kelm::types::repr(first);
}

void register_dynamic_depot_methods(rpc::BackendProtocol& backend, rpc::MethodRegistry& registry) {
  registry.add({.name = "getDepotSelectionAlgorithm", .check_acl = false, .handler = [&backend](BoundArgs& args) {
                  return ObjectValue(Value(std::string(depot_selection_script(selection_mode(backend, args.context())))));
                }});
}

void register_wan_methods(rpc::BackendProtocol& backend, rpc::MethodRegistry& registry) {
  registry.add({.name = "changeWANConfig",
                .params = {{"boolean"}, {"clientIds"}},
                .check_acl = false,
                .handler = [&backend](BoundArgs& args) {
                  // Forced, so the text "true" works as well as a boolean.
                  const bool wan = kelm::types::forceBool(args[0]);
                  // Every id is checked before the first write.
                  const auto client_ids = kelm::types::forceHostIdList(args[1]);
                  for (const auto& client_id : client_ids) {
                    for (const auto& setting : kWanSettings) {
                      const std::optional<bool> value = wan ? setting.wan_on : std::optional<bool>(setting.wan_off);
                      if (!value) continue;
                      // The value is wrapped in a list because a config state holds a list of
                      // values. A second call for the same client and config replaces the earlier
                      // state.
                      backend.registry().call(args.context(), "configState_create",
                                              List{Value(setting.config_id), Value(client_id), Value(List{Value(*value)})});
                    }
                  }
                  return ObjectValue();
                }});
}

}  // namespace

// Both network address modes and the empty one reach the last return without a log entry; a mode
// such as "fastest" gets the same script, but with an error logged.
std::string_view depot_selection_script(std::string_view mode) {
  if (mode == "master_and_latency") return scripts::kMasterAndLatency;
  if (mode == "latency") return scripts::kLatency;
  if (mode == "random") return scripts::kRandom;
  if (!mode.empty() && mode != "network_address" && mode != "network_address_best_match") {
    kelm::logging::get_logger("vozarerid.backend.depot_selection")
        .error("Invalid 'clientconfig.depot.selection_mode': '{}'", mode);
  }
  return scripts::kNetworkAddress;
}

// constinit has the group initialised at compile time, so code that runs during start-up never
// sees it half built.
constinit const rpc::MethodGroup kDynamicDepotGroup{.name = "RPCExtDynamicDepotMixin",
                                                    .register_methods = &register_dynamic_depot_methods};
constinit const rpc::MethodGroup kWanGroup{.name = "RPCExtWANMixin", .register_methods = &register_wan_methods};

}  // namespace vozarerid::backend::depot_selection
