#pragma once
// The method group of config states (prefix "configState") and the two reads built on them:
//
// - configState_getValues: the effective config values of hosts. Weakest to strongest: the
//   config's default values, the state of the client's depot (clients only: a client without a
//   "clientconfig.depot.id" state belongs to the configuration server; depots never inherit),
//   the host's own state. A fixed number of queries answers for any number of hosts; the
//   inheritance is computed in memory. A client's session only ever gets its own entry.
// - configState_getClientToDepotserver: clients with their depot and, on request, the other depots
//   holding exactly the same products (same product, product and package versions).
//
// Multi-object writes drop states whose values are exactly [null]; writes run the PXE and DHCP
// config-state hooks, deletes the PXE hook.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/objects/base_object.hpp"
#include "server/backend/framework/object_family.hpp"
#include "server/backend/framework/state_inheritance.hpp"

namespace vozarerid::backend::rpc {

ObjectTypeDescriptor config_state_type();

// The config values of one host as configState_getValues gives them with defaults, with those of
// the depots beside them, read in one statement: the configs' defaults and the states of the host,
// of the configuration server and of every depot (a depot config naming a host that is no depot
// costs a second read). For in-process callers that checked their caller: nothing is read under
// access entries. `config_ids` may hold "*" wildcards; the depot config is always added.
class HostConfigValues {
 public:
  // `client`: the host is a client, which inherits; depots never do.
  HostConfigValues(BackendProtocol& backend, kelm::types::StringList config_ids, const std::string& host_id,
                   bool client);
  // The first client by id (a host of type "KelmClient") whose `field` is `value`, read in the
  // same statement as its values; none when there is no such client.
  static std::optional<HostConfigValues> of_client(BackendProtocol& backend, kelm::types::StringList config_ids,
                                                   std::string_view field, const std::string& value);
  ~HostConfigValues();
  HostConfigValues(HostConfigValues&&) noexcept;
  HostConfigValues& operator=(HostConfigValues&&) noexcept;

  // configState_getValues(config_ids, [host]), the host's entry.
  const kelm::types::Map& values() const;
  // The host's own states only, as without defaults.
  kelm::types::Map own_values() const;
  // configState_getValues(config_ids, [depot]) of a depot or the configuration server.
  kelm::types::Map depot_values(const std::string& depot_id) const;
  // The depot whose states a client takes (config states and product property states alike): the
  // one its own depot config names, else the configuration server.
  const std::string& inherited_depot() const;
  // The client that of_client found, as the host reads build it; null for the other reads.
  const kelm::objects::ObjectPtr& client() const;

 private:
  struct Rows;
  HostConfigValues();
  // `key`: the host id, or with `client_field` the value that finds the client.
  void read(BackendProtocol& backend, kelm::types::StringList config_ids, const std::string& key,
            std::string_view client_field, bool client);
  std::unique_ptr<Rows> rows_;
};

void register_config_state_methods(BackendProtocol& backend, MethodRegistry& registry);

// The method group of this library, for the composition root's list.
extern const MethodGroup kConfigStateGroup;

}  // namespace vozarerid::backend::rpc
