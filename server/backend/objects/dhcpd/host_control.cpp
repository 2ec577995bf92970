/*
 * Keeps the host declarations in the DHCP server's configuration file in step with the clients in
 * the database. Changes of hosts and of depot assignments come in through the `dhcpd_control_...`
 * functions, which do nothing when control is absent or inactive, and choose between writing here,
 * forwarding to a depot and removing. `dhcpd_update_host` and `dhcpd_delete_host` do the work on
 * the file under the shared lock and then trigger a reload. The two registered methods lead
 * straight to these, which is where forwarded requests arrive.
 */
#include "server/backend/objects/dhcpd/host_control.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/objects/force_object.hpp"
#include "common/objects/object_registry.hpp"
#include "common/types/force.hpp"
#include "common/types/ip_address.hpp"
#include "server/backend/acl/call_context.hpp"
#include "server/backend/framework/group_services.hpp"
#include "server/backend/framework/registry.hpp"
#include "common/utils/dhcpd_conf_syntax.hpp"
#include "server/dhcpd/dhcpd_conf.hpp"
#include "server/dhcpd/dhcpd_control.hpp"

namespace vozarerid::backend::rpc {
namespace {

using kelm::objects::BaseObject;
using kelm::objects::ObjectList;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

kelm::logging::KELMLogger& host_control_logger() { return kelm::logging::get_logger("vozarerid.dhcpd"); }

// A missing field, a null and a value that is not text all become an empty string, so callers need
// to test for empty only.
std::string text_of(const BaseObject& object, std::string_view field) {
  if (!object.hasField(field)) return {};
  const Value& value = object.get(field);
  return value.is_string() ? value.as_string() : std::string();
}

// The part before the first dot names the declaration in the file, "c1" for "c1.test.local".
// Without a dot `find` returns npos and the whole id is kept.
std::string short_name(const std::string& host_id) { return host_id.substr(0, host_id.find('.')); }

// Asked by the event functions alone. The registered methods go past it, so a direct request is
// carried out even when events are off.
bool active(BackendProtocol& backend, dhcpd::DhcpdControl& control) {
  return backend.events_enabled() && control.config()->enabled;
}

// Reads with the internal context, independent of the rights of whoever caused the change. `ids`
// may be one id or a list, and an empty `type` leaves the type open.
ObjectList hosts_by_id(BackendProtocol& backend, const Value& ids, std::string_view type) {
  Map filter{{"id", ids}};
  if (!type.empty()) filter.insert_or_assign("type", std::string(type));
  return backend.registry().call(acl::CallContext::internal(), "host_getObjects", {}, std::move(filter)).objects();
}

std::string joined(const std::vector<std::string>& ids) { return fmt::format("{}", fmt::join(ids, ", ")); }

// Called in a catch block: the caller learns that the declaration was not written (the file is as
// it was) and why, instead of a bare lock time-out or disk error, or of a success.
[[noreturn]] void rethrow_not_written(const std::string& failure) {
  try {
    // Raises the exception being handled once more to get at its text. Outside a catch block there
    // is none, and the process would end in `std::terminate`.
    throw;
  } catch (const std::exception& error) {
    host_control_logger().log_exception(kelm::logging::ERROR, std::current_exception(), "{}", failure);
    throw kelm::exceptions::BackendIOError(fmt::format("{}: {}", failure, error.what()));
  }
}

std::string update_failed(const std::string& id) {
  return fmt::format("Failed to update dhcpd configuration for client {}", id);
}

// For the registered methods, where a missing control is an error the caller must see; the event
// functions pass over it silently.
dhcpd::DhcpdControl& control_of(BackendProtocol& backend) {
  const auto& control = backend.group_services().dhcpd;
  if (!control) throw std::runtime_error("DHCP control is not available in this process");
  return *control;
}

}  // namespace

void dhcpd_control_hosts_updated(BackendProtocol& backend, dhcpd::DhcpdControl& control,
                                 const std::vector<std::string>& host_ids) {
  if (!active(backend, control)) return;
  host_control_logger().debug("dhcpd_control_hosts_updated: {}", joined(host_ids));
  const auto config = control.config();
  std::vector<std::string> removals;
  // The type filter drops depots, config servers and ids that no longer exist.
  for (const auto& client : hosts_by_id(backend, Value(List(host_ids.begin(), host_ids.end())), "KelmClient")) {
    const std::string id = text_of(*client, "id");
    // Without a hardware address there can be no valid declaration, so an existing one has to go.
    // The ids are gathered and removed together after the loop, which reads the list of depots
    // just once.
    if (text_of(*client, "hardwareAddress").empty()) {
      removals.push_back(id);
      continue;
    }
    if (config->dhcpd_on_depot) {
      const auto depot = backend.get_responsible_depot_id(acl::CallContext::internal(), id);
      // Without a responsible depot, or when it is this one, the client is handled locally below.
      if (depot && *depot != backend.depot_id()) {
        host_control_logger().info("Not responsible for client '{}', forwarding request to depot '{}'", id, *depot);
        // The full object is sent, so the other side need not read the client again.
        backend.execute_rpc_on_depot(*depot, "dhcpd_updateHost",
                                     kelm::objects::ObjectValue(kelm::objects::ObjectValue::List{client}));
        continue;
      }
    }
    dhcpd_update_host(backend, control, *client);
  }
  if (!removals.empty()) dhcpd_control_hosts_deleted(backend, control, removals);
}

void dhcpd_control_hosts_deleted(BackendProtocol& backend, dhcpd::DhcpdControl& control,
                                 const std::vector<std::string>& host_ids) {
  if (!active(backend, control)) return;
  const auto config = control.config();
  // Every depot server but this one keeps its own declarations of the clients.
  std::vector<std::string> depots;
  if (config->dhcpd_on_depot) {
    const Value idents = kelm::objects::to_value(backend.registry().call(
        acl::CallContext::internal(), "host_getIdents", {}, Map{{"returnType", "str"}, {"type", "KelmDepotserver"}}));
    for (const Value& depot : idents.as_list()) {
      // This server is left out because its own file is changed directly below; otherwise it would
      // send a request to itself.
      if (depot.is_string() && depot.as_string() != backend.depot_id()) depots.push_back(depot.as_string());
    }
  }
  for (const std::string& host_id : host_ids) {
    const std::string id = kelm::types::forceHostId(host_id);
    if (config->dhcpd_on_depot) {
      host_control_logger().info("Forwarding request to depots: {}", joined(depots));
      for (const auto& depot : depots) {
        backend.execute_rpc_on_depot(depot, "dhcpd_deleteHost", kelm::objects::ObjectValue(Value(List{id})));
      }
    }
    // Done with or without forwarding, since this server may hold a declaration as well.
    dhcpd_delete_host(control, id);
  }
}

void dhcpd_control_config_states_updated(BackendProtocol& backend, dhcpd::DhcpdControl& control,
                                         const ObjectList& states) {
  if (!active(backend, control)) return;
  std::vector<std::string> ids;
  for (const auto& state : states) {
    // Of all config states this one alone counts here, because it determines the responsible depot
    // and with it the server or the `next-server` of a client.
    if (text_of(*state, "configId") != "clientconfig.depot.id") continue;
    std::string id = text_of(*state, "objectId");
    // Several states of one client lead to a single update. The order of first appearance is kept.
    if (!id.empty() && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
  }
  if (!ids.empty()) dhcpd_control_hosts_updated(backend, control, ids);
}

// Works in four steps: read the current declaration, settle the address, build the wanted
// parameters, and write only if something differs. Throws `BackendIOError` when the file cannot be
// read or written or no address can be found.
void dhcpd_update_host(BackendProtocol& backend, dhcpd::DhcpdControl& control, const BaseObject& host) {
  const std::string id = text_of(host, "id");
  const std::string hardware_address =
      kelm::types::forceHardwareAddress(Value(text_of(host, "hardwareAddress")));
  // The event path has already sorted out such clients; this covers a host passed in directly. It
  // is a warning and not an error, and the file stays as it is.
  if (hardware_address.empty()) {
    host_control_logger().warning("Cannot update dhcpd configuration for client {}: hardware address unknown", id);
    return;
  }
  const auto config = control.config();
  const std::string name = short_name(id);
  std::optional<Map> current;
  try {
    // Held for the read alone. Resolving a name and asking for the depot may take long and happen
    // without the lock.
    auto hold = control.lock().hold("config_read");
    dhcpd::DHCPDConfFile file(config->dhcpd_config_file);
    file.parse();
    current = file.get_host(name, "global");
  } catch (const std::exception&) {
    rethrow_not_written(update_failed(id));
  }

  std::string ip_address = text_of(host, "ipAddress");
  // Sources are tried in order: the address stored with the host, the name lookup, and last the
  // address already in the file. The last one lets a client keep its declaration while its name
  // cannot be resolved.
  if (ip_address.empty()) {
    host_control_logger().info("IP addess of client {} unknown, trying to get host by name", id);
    if (auto resolved = control.resolve_ipv4(id)) {
      ip_address = *resolved;
      host_control_logger().info("Client fqdn resolved to {}", ip_address);
    } else if (current) {
      const Value* fixed = current->find("fixed-address");
      if (fixed == nullptr) {
        throw kelm::exceptions::BackendIOError(fmt::format(
            "Cannot update dhcpd configuration for client {}: ip address unknown and failed to get ip address from "
            "DHCP configuration file.",
            id));
      }
      ip_address = kelm::types::forceString(*fixed);
    } else {
      throw kelm::exceptions::BackendIOError(fmt::format(
          "Cannot update dhcpd configuration for client {}: ip address unknown and failed to get host by name", id));
    }
  }

  std::string fixed_address;
  // With "FQDN" the declaration carries the host id and the address is not parsed. Otherwise the
  // address itself is written.
  if (config->fixed_address_format == "FQDN") {
    fixed_address = id;
  } else {
    const kelm::types::IpAddress address = kelm::types::parse_ip_address(ip_address);
    // An IPv4 address wrapped in IPv6 form is unwrapped and used. A true IPv6 address ends the
    // update without an error, and a declaration already present remains.
    if (address.unmapped().is_v6()) {
      host_control_logger().debug("Not updating dhcpd configuration for client '{}', got IPv6 address {}", id,
                                  ip_address);
      return;
    }
    fixed_address = address.unmapped().text();
  }

  // A copy, so the `next-server` set below does not end up in the shared defaults.
  Map parameters = config->default_client_parameters;
  // When the depots run no DHCP server of their own, clients of different depots are declared
  // here, and each must be pointed to its own depot. Failing to find that depot is only logged;
  // the declaration is then written with the defaults.
  if (!config->dhcpd_on_depot) {
    try {
      const auto depot_id = backend.get_responsible_depot_id(acl::CallContext::internal(), id);
      if (depot_id) {
        const ObjectList depots = hosts_by_id(backend, Value(*depot_id), {});
        if (!depots.empty()) {
          const std::string depot_ip = text_of(*depots.front(), "ipAddress");
          // Replaces a `next-server` from the defaults. A depot without a stored address leaves
          // the default in force.
          if (!depot_ip.empty()) parameters.insert_or_assign("next-server", depot_ip);
        }
      }
    } catch (const std::exception& error) {
      host_control_logger().log_exception(kelm::logging::ERROR, std::current_exception(), "Failed to get depot info: {}",
                                          error.what());
    }
  }

  if (current) {
    const Value* hardware = current->find("hardware");
    std::string current_hardware;
    if (hardware != nullptr && hardware->is_string()) {
      const auto words = kelm::utils::split_dhcpd_words(hardware->as_string());
      // The value consists of the hardware type and the address, as in "ethernet" followed by the
      // address, so the second word is the one to compare. With fewer words it stays empty and
      // counts as changed.
      if (words.size() > 1) current_hardware = words[1];
    }
    const Value* current_fixed = current->find("fixed-address");
    const Value* current_next = current->find("next-server");
    const Value* wanted_next = parameters.find("next-server");
    // Equal when both are absent or both are present with the same value; one alone is a change.
    // The other parameters are not compared, so a new default among them does not cause a rewrite
    // by itself.
    const bool same_next = (current_next == nullptr && wanted_next == nullptr) ||
                           (current_next != nullptr && wanted_next != nullptr && *current_next == *wanted_next);
    if (current_hardware == hardware_address && current_fixed != nullptr && *current_fixed == Value(fixed_address) &&
        same_next) {
      host_control_logger().debug("DHCPD config of host '{}' unchanged, no need to update config file", id);
      // Leaves before the write and the reload, so saving a host without relevant changes does not
      // disturb the DHCP server.
      return;
    }
    host_control_logger().info("DHCPD config of host '{}' changed, updating config file ({}, '{}', '{}', {})", id,
                               kelm::types::repr(Value(*current)), hardware_address, fixed_address,
                               kelm::types::repr(Value(parameters)));
  } else {
    host_control_logger().info("Adding host '{}' to DHCP config file ('{}', '{}', {})", id, hardware_address,
                               fixed_address, kelm::types::repr(Value(parameters)));
  }

  try {
    auto hold = control.lock().hold("config_update");
    // Parsed anew instead of reusing the first read: the lock was free in between, and another
    // writer may have changed the file.
    dhcpd::DHCPDConfFile file(config->dhcpd_config_file);
    file.parse();
    file.add_host(name, hardware_address, ip_address, fixed_address, parameters);
    file.generate();
  } catch (const std::exception&) {
    rethrow_not_written(update_failed(id));
  }
  // After the lock is released: the restart waits for nobody's write and keeps no writer waiting.
  control.trigger_reload();
}

void dhcpd_delete_host(dhcpd::DhcpdControl& control, const std::string& host_id) {
  const auto config = control.config();
  try {
    auto hold = control.lock().hold("config_update");
    dhcpd::DHCPDConfFile file(config->dhcpd_config_file);
    file.parse();
    const std::string name = short_name(host_id);
    const auto parameters = file.get_host(name);
    // Nothing to remove, so there is neither a write nor a reload. Leaving the block releases the
    // lock.
    if (!parameters || parameters->empty()) return;
    file.delete_host(name);
    file.generate();
  } catch (const std::exception&) {
    rethrow_not_written(fmt::format("Failed to remove client {} from the dhcpd configuration", host_id));
  }
  control.trigger_reload();
}

// The overloads without a control take it from the backend's services and do nothing in a process
// that has none, so callers need not ask first.
void dhcpd_control_hosts_updated(BackendProtocol& backend, const std::vector<std::string>& host_ids) {
  if (const auto& control = backend.group_services().dhcpd) dhcpd_control_hosts_updated(backend, *control, host_ids);
}

void dhcpd_control_hosts_deleted(BackendProtocol& backend, const std::vector<std::string>& host_ids) {
  if (const auto& control = backend.group_services().dhcpd) dhcpd_control_hosts_deleted(backend, *control, host_ids);
}

void dhcpd_control_config_states_updated(BackendProtocol& backend, const ObjectList& states) {
  if (const auto& control = backend.group_services().dhcpd) {
    dhcpd_control_config_states_updated(backend, *control, states);
  }
}

namespace {

void register_dhcpd_control_methods(BackendProtocol& backend, MethodRegistry& registry) {
  // Neither this method nor `dhcpd_update_host` looks at which depot is responsible, so a
  // forwarded request is not forwarded again.
  registry.add({.name = "dhcpd_updateHost", .params = {{"host"}}, .handler = [&backend](BoundArgs& args) {
                  const auto host =
                      kelm::objects::forceObjectClass(args.params[0], kelm::objects::get_object_type("Host"));
                  dhcpd_update_host(backend, control_of(backend), *host);
                  return kelm::objects::ObjectValue();
                }});
  registry.add({.name = "dhcpd_deleteHost", .params = {{"host_id"}}, .handler = [&backend](BoundArgs& args) {
                  // Removes from the local file only; the spreading to other depots is done by
                  // `dhcpd_control_hosts_deleted`.
                  dhcpd_delete_host(control_of(backend), kelm::types::forceHostId(args.params[0]));
                  return kelm::objects::ObjectValue();
                }});
}

void init_dhcpd_control(BackendProtocol& backend) {
  // The result is dropped on purpose; the configuration is merely asked for once at start.
  if (const auto& control = backend.group_services().dhcpd) (void)control->config();
}

void reload_dhcpd_control(BackendProtocol& backend) {
  if (const auto& control = backend.group_services().dhcpd) control->reload_config();
}

void shutdown_dhcpd_control(BackendProtocol& backend) {
  // Waits for a reload that `trigger_reload` may have started, so the shutdown does not overtake
  // it.
  if (const auto& control = backend.group_services().dhcpd) control->wait_for_reload();
}

}  // namespace

// The hooks above have internal linkage, so this table is how the framework reaches them.
constinit const MethodGroup kDhcpdControlGroup{.name = "RPCDHCPDControlMixin",
                                               .register_methods = &register_dhcpd_control_methods,
                                               .init = &init_dhcpd_control,
                                               .reload = &reload_dhcpd_control,
                                               .shutdown = &shutdown_dhcpd_control};

}  // namespace vozarerid::backend::rpc
