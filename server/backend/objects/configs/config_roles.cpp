/*
 * Adds config_createRole beside the config methods in one registry. Its handler gives
 * auth::make_role, auth::get_users and auth::create_user_roles the same callback, through which
 * their backend calls re-enter the registry.
 */
#include "server/backend/objects/configs/config_roles.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "common/exceptions/errors.hpp"
#include "common/objects/transport.hpp"
#include "server/auth/rights/user_rights.hpp"
#include "server/backend/objects/configs/configs.hpp"

namespace vozarerid::backend::rpc {

void register_config_group(BackendProtocol& backend, MethodRegistry& registry) {
  register_config_methods(backend, registry);
  registry.add({.name = "config_createRole", .params = {{.name = "name", .annotation = "str"}},
                .handler = [&backend](BoundArgs& args) {
                  const Value& name = args[0];
                  // The type test comes first because as_string needs a string; a list such as
                  // ["x"] and an empty name both end here, before an inner call is made.
                  if (!name.is_string() || name.as_string().empty()) {
                    throw kelm::exceptions::ValueError(
                        fmt::format("Invalid role name: {}", kelm::types::repr(name)));
                  }
                  // Holds `args` by reference, so `call` must not outlive this handler run.
                  const auth::BackendCall call = [&backend, &args](std::string_view method, List positional,
                                                            Map keywords) {
                    return kelm::objects::to_value(
                        backend.registry().call(args.context(), method, std::move(positional), std::move(keywords)));
                  };
                  (void)auth::make_role(call, name.as_string());
                  // The user list is fetched once, after make_role has returned.
                  for (const std::string& user : auth::get_users(call)) auth::create_user_roles(call, user);
                  return ObjectValue();
                }});
}

constinit const MethodGroup kConfigGroup{.name = "RPCConfigMixin", .register_methods = &register_config_group};

}  // namespace vozarerid::backend::rpc
