/*
 * Turns changes to hosts and config states into "update" and "remove" jobs for the PXE daemon, one
 * client at a time. The exported hooks do nothing unless the process has a control, events are on
 * and the settings enable it. They then queue the job in this process or send it to another depot
 * by RPC. The two registered methods are the receiving end: they queue directly and never forward,
 * so a request cannot travel on from depot to depot.
 */
#include "server/backend/objects/pxe/pxeconfd_control.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/logging/logger.hpp"
#include "common/types/force.hpp"
#include "server/backend/framework/registry.hpp"
#include "server/backend/objects/pxe/pxeconfd_notifier.hpp"

namespace vozarerid::backend::pxe {
namespace {

using kelm::objects::ObjectValue;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

kelm::logging::KELMLogger& control_log() { return kelm::logging::get_logger("vozarerid.pxe"); }

// Used both to register the methods and to call them on other depots, so the two sides cannot
// drift apart.
constexpr std::string_view kUpdateMethod = "kelmpxeconfd_updatePXEBootConfiguration";
constexpr std::string_view kDeleteMethod = "kelmpxeconfd_deletePXEBootConfiguration";

// The process's control when the hooks may act.
PxeControl* active_control(const rpc::BackendProtocol& backend) {
  // The control is tested before its settings are read, since it may be absent. The returned
  // pointer does not own the control; the backend's group services do.
  const auto& control = backend.group_services().pxe;
  if (!control || !backend.events_enabled() || !control->settings()->enabled) return nullptr;
  return control.get();
}

// Looks the depot up in the internal call context, not that of the session that made the change.
// When there is none, the error is logged and the caller skips this client only.
std::optional<std::string> responsible_depot(rpc::BackendProtocol& backend, const std::string& client_id) {
  auto depot = backend.get_responsible_depot_id(acl::CallContext::internal(), client_id);
  if (!depot) control_log().error("Failed to get responsible depot for client '{}'", client_id);
  return depot;
}

// The client id travels as a one-element list, matching the single client_id parameter of both
// methods.
void send_to_depot(rpc::BackendProtocol& backend, const std::string& depot_id, std::string_view method,
                   const std::string& client_id) {
  backend.execute_rpc_on_depot(depot_id, method, ObjectValue(Value(List{client_id})));
}

void update_boot_configuration(rpc::BackendProtocol& backend, PxeControl& control, const std::string& client_id) {
  const auto depot = responsible_depot(backend, client_id);
  if (!depot) return;
  // Example: this backend is d1 and the client belongs to d2. With on_depot set the update goes to
  // d2 and nothing is queued here; with it unset the job is queued here whichever depot is
  // responsible.
  if (control.settings()->on_depot && *depot != backend.depot_id()) {
    control_log().info("Not responsible for client '{}', forwarding request to depot {}", client_id, *depot);
    send_to_depot(backend, *depot, kUpdateMethod, client_id);
    return;
  }
  control.queue(client_id, "update");
}

// Reads the current depots on each call, so added or removed depots count at once.
std::vector<std::string> depot_ids(rpc::BackendProtocol& backend) {
  const kelm::objects::ObjectList depots =
      backend.registry()
          .call(acl::CallContext::internal(), "host_getObjects", List{Value(List{"id"})}, Map{{"type", "KelmDepotserver"}})
          .objects();
  std::vector<std::string> ids;
  for (const auto& depot : depots) ids.push_back(depot->get("id").as_string());
  return ids;
}

// The removal on every depot but this one, and here.
void delete_boot_configuration_everywhere(rpc::BackendProtocol& backend, PxeControl& control,
                                          const std::string& client_id) {
  if (control.settings()->on_depot) {
    std::vector<std::string> targets = depot_ids(backend);
    // Without this the backend would send the request to itself by RPC, on top of the job queued
    // below.
    std::erase(targets, backend.depot_id());
    control_log().info("Forwarding request to depots: {}", fmt::join(targets, ", "));
    for (const auto& depot : targets) send_to_depot(backend, depot, kDeleteMethod, client_id);
  }
  // Runs whether or not requests were forwarded, whereas an update goes to one place only.
  control.queue(client_id, "remove");
}

// The objects of "clientconfig.depot.id" states that exist as clients, each once.
std::vector<std::string> reassigned_clients(rpc::BackendProtocol& backend, const kelm::objects::ObjectList& states) {
  List object_ids;
  for (const auto& state : states) {
    const Value& config = state->get("configId");
    const Value& object = state->get("objectId");
    // The type is tested first because as_string is only meant for string values.
    if (!config.is_string() || config.as_string() != "clientconfig.depot.id") continue;
    if (!object.is_string() || object.as_string().empty()) continue;
    // A client named by several states gets one removal and one update. The search is linear, so
    // its cost grows with the square of the number of distinct objects.
    if (std::find(object_ids.begin(), object_ids.end(), object) == object_ids.end()) object_ids.push_back(object);
  }
  // Avoids a host lookup whose id filter is an empty list.
  if (object_ids.empty()) return {};
  // A config state can belong to an object that is not a client; the type filter drops those.
  const kelm::objects::ObjectList clients =
      backend.registry()
          .call(acl::CallContext::internal(), "host_getObjects", List{Value(List{"id"})},
                Map{{"type", "KelmClient"}, {"id", Value(std::move(object_ids))}})
          .objects();
  std::vector<std::string> ids;
  for (const auto& client : clients) ids.push_back(client->get("id").as_string());
  return ids;
}

// Serves both changed and deleted states. It takes only the client ids from them; the depot is
// looked up afresh for each update, so a deleted state leads to whichever depot is responsible
// then.
void config_states_changed(rpc::BackendProtocol& backend, const kelm::objects::ObjectList& states) {
  PxeControl* control = active_control(backend);
  if (control == nullptr) return;
  const std::vector<std::string> clients = reassigned_clients(backend, states);
  // Every removal first, so that the new depot gets "remove" before "update".
  for (const auto& client_id : clients) delete_boot_configuration_everywhere(backend, *control, client_id);
  // For c1 and c2 the order is remove c1, remove c2, update c1, update c2.
  for (const auto& client_id : clients) update_boot_configuration(backend, *control, client_id);
}

// Unlike the hooks, which return quietly, a direct method call without a control ends in an error
// the caller sees.
PxeControl& control_of(const rpc::BackendProtocol& backend) {
  const auto& control = backend.group_services().pxe;
  if (!control) throw std::runtime_error("The PXE daemon control is not available in this process");
  return *control;
}

// The handlers hold a reference to the backend, which must outlive the registry. The control is
// fetched on each call, not at registration.
void register_pxe_methods(rpc::BackendProtocol& backend, rpc::MethodRegistry& registry) {
  registry.add({.name = std::string(kUpdateMethod), .params = {{"client_id"}}, .handler = [&backend](rpc::BoundArgs& args) {
                  const std::string client_id = kelm::types::forceHostId(args[0]);
                  control_log().debug("Updating PXE boot config of {}", client_id);
                  // Does not consult the enabled setting or the events switch, and does not check
                  // which depot is responsible; that was decided by the sender.
                  control_of(backend).queue(client_id, "update");
                  return ObjectValue();
                }});
  registry.add({.name = std::string(kDeleteMethod), .params = {{"client_id"}}, .handler = [&backend](rpc::BoundArgs& args) {
                  const std::string client_id = kelm::types::forceHostId(args[0]);
                  control_log().debug("Deleting PXE boot config of {}", client_id);
                  control_of(backend).queue(client_id, "remove");
                  return ObjectValue();
                }});
}

// Serves as both init and reload step, and does nothing in a process without a control.
void read_settings(rpc::BackendProtocol& backend) {
  if (const auto& control = backend.group_services().pxe) control->read_settings();
}

void wait_for_senders(rpc::BackendProtocol& backend) {
  if (const auto& control = backend.group_services().pxe) control->shutdown();
}

}  // namespace

void kelmpxeconfd_hosts_updated(rpc::BackendProtocol& backend, const std::vector<std::string>& host_ids) {
  PxeControl* control = active_control(backend);
  if (control == nullptr) return;
  for (const auto& id : host_ids) update_boot_configuration(backend, *control, kelm::types::forceHostId(Value(id)));
}

// Needs no responsible depot, which may no longer be known for a deleted host: the removal goes to
// every depot when on_depot is set.
void kelmpxeconfd_hosts_deleted(rpc::BackendProtocol& backend, const std::vector<std::string>& host_ids) {
  PxeControl* control = active_control(backend);
  if (control == nullptr) return;
  for (const auto& id : host_ids) {
    delete_boot_configuration_everywhere(backend, *control, kelm::types::forceHostId(Value(id)));
  }
}

void kelmpxeconfd_config_states_updated(rpc::BackendProtocol& backend, const kelm::objects::ObjectList& states) {
  config_states_changed(backend, states);
}

// Losing the assignment can move a client to another depot just as setting it can, so both hooks
// share one path.
void kelmpxeconfd_config_states_deleted(rpc::BackendProtocol& backend, const kelm::objects::ObjectList& states) {
  config_states_changed(backend, states);
}

// constinit guarantees initialisation at compile time, so a list in another source file can refer
// to the group during static initialisation.
constinit const rpc::MethodGroup kPxeConfdControlGroup{.name = "RPCKelmPXEConfdControlMixin",
                                                        .register_methods = &register_pxe_methods,
                                                        .init = &read_settings,
                                                        .reload = &read_settings,
                                                        .shutdown = &wait_for_senders};

}  // namespace vozarerid::backend::pxe
