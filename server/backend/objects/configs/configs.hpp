#pragma once
// The method group of configs (prefix "config"). A config spans two tables: its row in CONFIG and
// one CONFIG_VALUE row per possible value (flagged when it is also a default value). Writes keep
// both under a table lock; reads fold the value rows back into `possibleValues` and
// `defaultValues`, and the value-row columns (`configId`, `value`, `isDefault`,
// `config_value_id`) work as filters on the rows before they are folded.
//
// Besides the family: config_updateMessageOfTheDay, which stores the message-of-the-day configs
// and tells the connected client agents in a background task.

#include <functional>
#include <string>
#include <vector>

#include "server/backend/framework/object_family.hpp"
#include "server/backend/framework/value_rows.hpp"

namespace vozarerid::backend::rpc {

ObjectTypeDescriptor config_type();
// The tables of configs and their value rows.
const ValueRowTables& config_value_rows();

void register_config_methods(BackendProtocol& backend, MethodRegistry& registry);

// The host ids of the clients connected to the message bus now. The message bus installs it; until
// then the message-of-the-day notification is logged and skipped.
using ConnectedClientsSource = std::function<std::vector<std::string>()>;
void set_connected_clients_source(ConnectedClientsSource source);

}  // namespace vozarerid::backend::rpc
