#pragma once
// Two small groups that steer client agents. The dynamic-depot group (`RPCExtDynamicDepotMixin`)
// hands an agent the procedure by which it chooses the depot to fetch packages from: a Python
// script (data/depot_selection), chosen by the first default value of the config
// "clientconfig.depot.selection_mode", that the agent runs; the server never runs it. The WAN
// group (`RPCExtWANMixin`) switches clients between the agent event settings for the local
// network and for computers outside it.

#include <string>
#include <string_view>

#include "server/backend/framework/method_group.hpp"

namespace vozarerid::backend::depot_selection {

// The script of a selection mode; the best-network-match script for an unknown mode (logged
// unless `mode` is empty, which stands for a missing value).
std::string_view depot_selection_script(std::string_view mode);

extern const rpc::MethodGroup kDynamicDepotGroup;
extern const rpc::MethodGroup kWanGroup;

}  // namespace vozarerid::backend::depot_selection
