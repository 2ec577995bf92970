#pragma once
// The objects a boot reads besides config and property states: the client, and in one statement
// the depot with the client's netboot product action, that product on the depot and the product
// of the depot's version. Each object comes out as the object reads of its family build it
// (all fields), read without access entries: for boot_getConfig, which checked its caller.

#include <optional>
#include <string>
#include <string_view>

#include "common/objects/base_object.hpp"
#include "server/backend/framework/backend_protocol.hpp"

namespace vozarerid::backend::boot {

// The first client (a host of type "KelmClient") whose `field` is `value`; null when none.
kelm::objects::ObjectPtr read_client(rpc::BackendProtocol& backend, std::string_view field, const std::string& value);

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
};

// `client_id`: the client whose action is read; none reads the depot alone.
BootObjects read_boot_objects(rpc::BackendProtocol& backend, const std::string& depot_id,
                              const std::optional<std::string>& client_id);

}  // namespace vozarerid::backend::boot
