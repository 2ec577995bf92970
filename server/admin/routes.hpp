#pragma once
// What the route groups of the administration interface share: the router they fill, the REST
// form of their handlers and the readers of request bodies.

#include <optional>
#include <string>
#include <vector>

#include "server/admin/admin.hpp"
#include "server/rest/rest.hpp"

namespace vozarerid::admin {

// Adds routes to a router whose prefix is `prefix`, each with the name of its handler.
class RouteAdder {
 public:
  RouteAdder(application::Router& router, RouteNames& names, std::string prefix)
      : router_(router), names_(names), prefix_(std::move(prefix)) {}

  void endpoint(std::string path, std::vector<std::string> methods, std::string_view handler,
                application::Endpoint endpoint);
  // A mounted handler: the path and everything below it.
  void mount(std::string path, std::string_view handler, application::Endpoint endpoint);
  // A handler in the REST answer form; failures other than KelmApiException and request
  // validation answer `error_status`, else the common error status.
  void rest(std::string path, std::vector<std::string> methods, std::string_view handler, rest::RestHandler run,
            std::optional<int> error_status = std::nullopt);

 private:
  application::Router& router_;
  RouteNames& names_;
  std::string prefix_;
};

// The body as JSON; the parser's error (500) for anything else.
kelm::types::Value json_body(const application::Request& request);
// The body as JSON map; null and an empty body give an empty map, other non-maps the error
// "Invalid request body".
kelm::types::Map json_body_map(const application::Request& request);
// The text under `key`, none when absent, null or empty.
std::optional<std::string> text_field(const kelm::types::Map& map, std::string_view key);

// A backend method run with the rights of the server itself (blocking); objects in plain form.
kelm::types::Value backend_call(const backend::Backend& backend, std::string_view method, kelm::types::List args = {},
                                kelm::types::Map kwargs = {});

// A handled failure with status and message; the error text goes to "details".
[[noreturn]] void fail(int status, std::string message, std::string details = {});

// The query parameters of a request.
std::vector<std::pair<std::string, std::string>> query_params(const application::Request& request);
std::optional<std::string> query_value(const application::Request& request, std::string_view name);

// The route groups.
void add_state_routes(RouteAdder& add, const std::shared_ptr<const AdminSettings>& settings);
void add_client_routes(RouteAdder& add, const std::shared_ptr<const AdminSettings>& settings);
void add_depot_routes(RouteAdder& add, const std::shared_ptr<const AdminSettings>& settings,
                      const AdminBackends& backends);
void add_user_routes(RouteAdder& add, const std::shared_ptr<const AdminSettings>& settings,
                     const AdminBackends& backends);
void add_setting_routes(RouteAdder& add, const std::shared_ptr<const AdminSettings>& settings,
                        const application::VozareridApp& app);
void add_memory_routes(RouteAdder& add, const std::shared_ptr<const AdminSettings>& settings);
void add_page_routes(RouteAdder& admin, RouteAdder& welcome, const std::shared_ptr<const AdminSettings>& settings,
                     const AdminBackends& backends);

}  // namespace vozarerid::admin
