#pragma once
// What config states and product property states share in their effective values: a client
// inherits the states of its depot, named by the first value of its "clientconfig.depot.id"
// state, or of the configuration server when it has none. Depots never inherit. The assignments
// of any number of clients are read with one query.

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/types/force.hpp"
#include "common/types/value.hpp"
#include "server/backend/acl/call_context.hpp"

namespace vozarerid::backend::mysql {
class MySQLConnection;
}

namespace vozarerid::backend::rpc {

class BackendProtocol;
class MethodRegistry;

// The config whose first value names the depot of a client.
inline constexpr std::string_view kDepotIdConfig = "clientconfig.depot.id";

struct DepotAssignments {
  std::string configserver_id;
  // Clients with an assigned depot.
  std::unordered_map<std::string, std::string> depot_of;
  // The distinct assigned depots and the configuration server, sorted.
  kelm::types::StringList depots;

  const std::string& depot_for(const std::string& client) const;
};

// The assignments of `clients` (of every object when null).
DepotAssignments read_depot_assignments(mysql::MySQLConnection& db, const kelm::types::StringList* clients,
                                        std::string configserver_id);

// The ids of `object_ids` that are no depot (nor the configuration server): the clients that may
// inherit.
kelm::types::StringList ids_of_no_depot(const acl::CallContext& context, const BackendProtocol& backend,
                                        const kelm::types::StringList& object_ids);

// The host ids ("str") that `host_getIdents` answers for the filter, read under the caller's
// entries of `host_getObjects` without a call through the registry.
kelm::types::StringList host_idents(const acl::CallContext& context, const BackendProtocol& backend,
                                    const kelm::types::Map& filter);

// The values of a state from their stored JSON text: a list; anything undecodable reads as empty.
kelm::types::Value decode_state_values(const kelm::types::Value& text);

// The idents ("str") that `<type>_getIdents` answers for the filter.
kelm::types::StringList registry_idents(const acl::CallContext& context, const MethodRegistry& registry,
                                        std::string_view method, kelm::types::Map filter);

// The effective values under construction, in the order the objects were added: object id to
// its map (config id to values, or product id to property id to values).
struct StateValueTable {
  std::vector<std::string> order;
  std::unordered_map<std::string, kelm::types::Map> entries;

  kelm::types::Map* find(const std::string& id);
  kelm::types::Map& add(const std::string& id, const kelm::types::Map& initial);
  kelm::types::Value to_value();
};

kelm::types::Value text_list_value(const kelm::types::StringList& texts);

}  // namespace vozarerid::backend::rpc
