#include "server/admin/admin.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/objects/transport.hpp"
#include "common/types/json.hpp"
#include "common/types/patterns.hpp"
#include "server/admin/routes.hpp"
#include "server/application/websocket_endpoint.hpp"
#include "server/backend/acl/call_context.hpp"
#include "server/backend/core/backend.hpp"
#include "server/config/config.hpp"
#include "server/config/options.hpp"

namespace vozarerid::admin {
namespace {

using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

std::string qualified(std::string_view handler) { return fmt::format("vozarerid.admin.{}", handler); }

}  // namespace

void RouteAdder::endpoint(std::string path, std::vector<std::string> methods, std::string_view handler,
                          application::Endpoint endpoint) {
  const auto same = std::find_if(router_.routes.begin(), router_.routes.end(), [&path](const application::Route& route) {
    return route.kind == application::RouteKind::http && route.path == path;
  });
  if (same == router_.routes.end()) {
    names_.insert_or_assign(prefix_ + path, qualified(handler));
    router_.routes.emplace_back(application::RouteKind::http, std::move(path), std::move(methods), std::move(endpoint));
    return;
  }
  // One route per path (the application answers 405 at the first route of a path): the handlers
  // of its methods share it.
  same->handler = [first_methods = same->methods, first = std::move(same->handler), second = std::move(endpoint)](
                      application::Request& request, application::Responder& responder) {
    const bool first_serves = std::find(first_methods.begin(), first_methods.end(), request.method) != first_methods.end();
    return first_serves ? first(request, responder) : second(request, responder);
  };
  same->methods.insert(same->methods.end(), methods.begin(), methods.end());
}

void RouteAdder::mount(std::string path, std::string_view handler, application::Endpoint endpoint) {
  names_.insert_or_assign(prefix_ + path, qualified(handler));
  router_.routes.emplace_back(application::RouteKind::mount, std::move(path), std::vector<std::string>{},
                              std::move(endpoint));
}

void RouteAdder::rest(std::string path, std::vector<std::string> methods, std::string_view handler,
                      rest::RestHandler run, std::optional<int> error_status) {
  rest::RestOptions options{std::string(handler), error_status, rest::CommonsSource::none};
  endpoint(std::move(path), std::move(methods), handler, rest::rest_api(std::move(options), std::move(run)));
}

Value json_body(const application::Request& request) { return kelm::types::json_decode(request.body); }

Map json_body_map(const application::Request& request) {
  if (request.body.find_first_not_of(" \t\r\n") == std::string::npos) return {};
  Value body = json_body(request);
  if (body.is_null()) return {};
  if (!body.is_map()) fail(400, "Invalid request body");
  return std::move(body.as_map());
}

std::optional<std::string> text_field(const Map& map, std::string_view key) {
  const Value* value = map.find(key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  std::string text = value->is_string() ? value->as_string() : kelm::types::to_text(*value);
  if (text.empty()) return std::nullopt;
  return text;
}

Value backend_call(const backend::Backend& backend, std::string_view method, List args, Map kwargs) {
  return kelm::objects::to_value(
      backend.registry().call(backend::acl::CallContext::internal(), method, std::move(args), std::move(kwargs)));
}

void fail(int status, std::string message, std::string details) {
  if (details.empty()) throw rest::KelmApiException(std::move(message), status);
  throw rest::KelmApiException(std::move(message), status, std::nullopt, std::move(details));
}

std::vector<std::pair<std::string, std::string>> query_params(const application::Request& request) {
  return application::parse_query(request.query);
}

std::optional<std::string> query_value(const application::Request& request, std::string_view name) {
  for (auto& [key, value] : query_params(request)) {
    if (key == name) return value;
  }
  return std::nullopt;
}

void admin_interface_setup(application::VozareridApp& app, std::shared_ptr<const AdminSettings> settings,
                           AdminBackends backends) {
  application::Router admin;
  application::Router memory;
  application::Router welcome;
  RouteAdder add_admin(admin, *settings->route_names, "/admin");
  RouteAdder add_memory(memory, *settings->route_names, "/admin/memory");
  RouteAdder add_welcome(welcome, *settings->route_names, "/welcome");
  add_page_routes(add_admin, add_welcome, settings, backends);
  add_state_routes(add_admin, settings);
  add_client_routes(add_admin, settings);
  add_depot_routes(add_admin, settings, backends);
  add_user_routes(add_admin, settings, backends);
  add_setting_routes(add_admin, settings, app);
  add_memory_routes(add_memory, settings);
  // The memory routes first: "/admin/products" is a mount below "/admin".
  app.include_router(memory, "/admin/memory");
  app.include_router(admin, "/admin");
  app.include_router(welcome, "/welcome");
}

std::optional<std::string> password_strength_error(std::string_view password) {
  // Characters, not bytes: every byte that does not continue a UTF-8 sequence starts one.
  const auto characters = std::count_if(password.begin(), password.end(),
                                        [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
  if (characters < 8) return "Password must be at least 8 characters long";
  const auto any = [password](auto predicate) { return std::any_of(password.begin(), password.end(), predicate); };
  if (!any([](char c) { return c >= 'A' && c <= 'Z'; })) return "Password must contain at least one uppercase letter";
  if (!any([](char c) { return c >= 'a' && c <= 'z'; })) return "Password must contain at least one lowercase letter";
  // Unicode-aware: every decimal digit of any script counts.
  static const kelm::types::Pattern digit(R"(\d)", kelm::types::PatternMode::search);
  if (!digit.matches(password)) return "Password must contain at least one digit";
  const auto special = [](char c) {
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60 && c != 0x5F) ||
           (c >= 0x7B && c <= 0x7E);
  };
  if (!any(special)) return "Password must contain at least one special character";
  return std::nullopt;
}

std::string convert_bytes(double value) {
  static constexpr std::array<std::string_view, 4> kUnits = {"B", "KB", "MB", "GB"};
  std::size_t unit = 0;
  while (std::fabs(value) >= 1024 && unit + 1 < kUnits.size()) {
    value /= 1024;
    ++unit;
  }
  return fmt::format("{:.2f} {}", value, kUnits[unit]);
}

namespace {

// Options the default view leaves out.
const std::set<std::string, std::less<>>& hidden_options() {
  static const std::set<std::string, std::less<>> hidden = {
      "version", "setup", "action", "ex-help", "log-max-msg-len", "profiler", "node-name", "executor-workers",
      "log-slow-async-callbacks", "ssl-ca-key-passphrase", "ssl-server-key-passphrase", "database-encryption-keys",
      "admin-user", "admin-password"};
  return hidden;
}

// "scheme://user:*****@host": everything from after the first "//" up to the last "@".
std::string mask_url_credentials(const std::string& text) {
  const auto slashes = text.find("//");
  if (slashes == std::string::npos) return text;
  const auto at = text.rfind('@');
  if (at == std::string::npos || at < slashes) return text;
  const auto colon = text.find(':', slashes + 2);
  if (colon == std::string::npos || colon > at) return text;
  return text.substr(0, slashes + 2) + "user:*****" + text.substr(at);
}

Value masked_value(const Value& value) {
  if (value.is_string()) return mask_url_credentials(value.as_string());
  if (value.is_list()) {
    List list;
    for (const Value& entry : value.as_list()) list.push_back(masked_value(entry));
    return list;
  }
  return value;
}

}  // namespace

Map masked_options(const Map& items, bool all) {
  const config::OptionTable table = config::build_option_table();
  std::vector<std::pair<std::string, Value>> shown;
  for (const auto& [attribute, value] : items) {
    std::string name = attribute;
    std::replace(name.begin(), name.end(), '_', '-');
    if (!all && hidden_options().contains(name)) continue;
    const config::OptionDef* option = table.find(attribute);
    // Secrets of every kind are hidden whole; the URL passwords of other options are masked.
    const bool secret = option != nullptr && option->secret != config::SecretKind::none &&
                        option->secret != config::SecretKind::url_password;
    if (secret) {
      shown.emplace_back(std::move(name), Value("********"));
    } else {
      shown.emplace_back(std::move(name), masked_value(value));
    }
  }
  std::sort(shown.begin(), shown.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Map result;
  for (auto& [name, value] : shown) result.append_unique(std::move(name), std::move(value));
  return result;
}

}  // namespace vozarerid::admin
