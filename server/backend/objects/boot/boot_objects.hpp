#pragma once
// The objects a boot reads besides config states and the client (read with its config states): in
// one statement the depot with the client's netboot product action, that product on the depot, the
// product of the depot's version and the product's property states. Each object comes out as the
// object reads of its family build it (all fields), read without access entries: for
// boot_getConfig, which checked its caller.

#include <optional>
#include <string>
#include <vector>

#include "common/objects/base_object.hpp"
#include "common/types/value.hpp"
#include "server/backend/framework/backend_protocol.hpp"

namespace vozarerid::backend::boot {

struct BootObjects {
  // The depot or configuration server of the id; null when there is none.
  kelm::objects::ObjectPtr depot;
  // The client's netboot product with one of the pending action requests (the first by product
  // id); null without client or action.
  kelm::objects::ObjectPtr action;
  // The action's product on the depot; null when the depot lacks it.
  kelm::objects::ObjectPtr product_on_depot;
  // The netboot product of the versions on the depot; null when it is missing.
  kelm::objects::ObjectPtr product;
  // The property states of the action's product of the objects asked for, in the order of their
  // property and object ids.
  struct PropertyState {
    std::string object;
    std::string product;
    std::string property;
    // Decoded as the states' own reads decode them.
    kelm::types::Value values;
  };
  std::vector<PropertyState> property_states;
};

// `client_id`: the client whose action is read; none reads the depot alone. `property_objects`:
// the objects whose property states of the action's product are read.
BootObjects read_boot_objects(rpc::BackendProtocol& backend, const std::string& depot_id,
                              const std::optional<std::string>& client_id,
                              const kelm::types::StringList& property_objects);

}  // namespace vozarerid::backend::boot
