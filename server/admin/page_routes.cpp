// The administration page "/admin/" and the public welcome page "/welcome/".
#include <fstream>
#include <iterator>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "common/async/run_blocking.hpp"
#include "common/exceptions/errors.hpp"
#include "common/objects/transport.hpp"
#include "common/system/platform.hpp"
#include "common/utils/jinja_template.hpp"
#include "server/admin/routes.hpp"
#include "server/auth/login_guards.hpp"
#include "server/backend/core/backend.hpp"
#include "server/config/config.hpp"

namespace vozarerid::admin {
namespace {

namespace asio = boost::asio;
using application::Request;
using application::Responder;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

// Serves the administration page and the welcome page by filling HTML templates with values
// gathered per request, and offers a route that switches the welcome page off. Handlers copy what
// they need from the request and hand the work to the pool in the settings, because template
// files, backend calls and network checks block. The render functions build one map of values,
// load the template from the static directory and return the finished text, which the handler
// wraps as an HTML response. The welcome routes pass the network check before anything else, and
// it refuses by throwing.
std::string read_template(const AdminSettings& settings, std::string_view name) {
  const std::filesystem::path file = std::filesystem::path(settings.config.get_string("static_dir")) / "templates" / name;
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error(fmt::format("Failed to read template '{}'", file.string()));
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

application::Response html(std::string body) {
  application::Response response{200, {}, std::move(body)};
  response.headers.set("Content-Type", "text/html; charset=utf-8");
  return response;
}

Map request_value(const Request& request) { return Map{{"method", request.method}, {"path", request.path}}; }

// Refuses a caller outside option admin-networks (blocking: names may be resolved).
void check_admin_network(const AdminSettings& settings, const std::string& client, const std::string& path) {
  // A caller without a known address is refused even when no networks are configured, so this test
  // comes before the list is read.
  if (client.empty()) {
    throw kelm::exceptions::KelmServicePermissionError(fmt::format("No permissions to access {}", path), 403);
  }
  const std::vector<std::string> networks = settings.config.get_string_list("admin_networks");
  // An empty list admits every known address; the test for it comes first so that no lookup is
  // made in that case.
  if (!networks.empty() && !auth::ip_address_in_networks_or_domains(client, networks)) {
    throw kelm::exceptions::KelmServicePermissionError(
        fmt::format("No permissions to access {} from '{}'", path, client), 403);
  }
}

// "<attribute> = <value>, ..." of the non-empty attributes of a name map.
std::string name_text(const Value* name) {
  std::string text;
  // A null pointer is what a failed find gives, so certificates without an issuer or subject end
  // here with an empty text.
  if (name == nullptr || !name->is_map()) return text;
  for (const auto& [attribute, value] : name->as_map()) {
    const std::string shown = kelm::types::to_text(value);
    if (value.is_null() || shown.empty()) continue;
    // The separator goes in front of every attribute but the first one shown, so skipped
    // attributes leave no stray comma: CN "a", OU null, O "b" in that order give "CN = a, O = b".
    if (!text.empty()) text += ", ";
    text += fmt::format("{} = {}", attribute, shown);
  }
  return text;
}

// Works on its own copy of the certificate facts. Both text keys are always set, with an empty
// text where the name is absent or no map.
Map with_name_texts(Map info) {
  const std::string issuer = name_text(info.find("issuer"));
  const std::string subject = name_text(info.find("subject"));
  info.insert_or_assign("issuer_txt", issuer);
  info.insert_or_assign("subject_txt", subject);
  return info;
}

// Blank lines collapse into one, then line breaks, tabs and double quotes for the page.
std::string page_doc(const std::string& doc) {
  std::string collapsed;
  std::size_t i = 0;
  // Each pass takes either one visible character or a whole run of white space, and i moves
  // forward in both cases, so the loop ends.
  while (i < doc.size()) {
    // The cast is needed because isspace is undefined for negative values, which bytes of
    // non-ASCII UTF-8 text have where char is signed.
    if (std::isspace(static_cast<unsigned char>(doc[i])) == 0) {
      collapsed += doc[i++];
      continue;
    }
    std::size_t end = i;
    while (end < doc.size() && std::isspace(static_cast<unsigned char>(doc[end])) != 0) ++end;
    const std::string_view run(doc.data() + i, end - i);
    const auto breaks = std::count(run.begin(), run.end(), '\n');
    // Two or more line breaks in one run mean at least one blank line. "a\n \n\n  b" has three and
    // becomes "a\n\n  b"; a run with a single break is kept as it is.
    if (breaks >= 2) {
      collapsed += "\n\n";
      // What follows the last break is the indentation of the next line, which is kept while the
      // white space between the breaks is dropped.
      collapsed += run.substr(run.rfind('\n') + 1);
    } else {
      collapsed += run;
    }
    i = end;
  }
  std::string out;
  for (const char c : collapsed) {
    if (c == '\n') out += "<br />";
    else if (c == '\t') out += "&nbsp;&nbsp;&nbsp;";
    else if (c == '"') out += "\\u0022";
    else out += c;
  }
  return out;
}

// Lists the backend's methods for the page. Each description is copied first, so the rewriting
// below changes only the copy.
List page_interface(const backend::Backend& backend) {
  List methods;
  for (const Value& description : backend.get_interface()) {
    Map method = description.as_map();
    if (Value* annotations = method.find("annotations"); annotations != nullptr && annotations->is_map()) {
      for (auto& [name, value] : annotations->as_map()) {
        std::string text = kelm::types::to_text(value);
        std::string escaped;
        for (const char c : text) {
          if (c == '\'') escaped += "\\u0027";
          else if (c == '"') escaped += "\\u0022";
          else escaped += c;
        }
        value = Value(std::move(escaped));
      }
    }
    // A doc that is missing, not a string or empty stays untouched.
    if (Value* doc = method.find("doc"); doc != nullptr && doc->is_string() && !doc->as_string().empty()) {
      *doc = Value(page_doc(doc->as_string()));
    }
    methods.emplace_back(std::move(method));
  }
  return methods;
}

// Counts hosts of one type by the length of their ident list. The call runs in the internal
// context, not as the user viewing the page; a result that is no list counts as 0.
std::int64_t count_hosts(const backend::Backend& backend, std::string_view type) {
  const auto idents = backend.registry().call(backend::acl::CallContext::internal(), "host_getIdents", {"str"},
                                              Map{{"type", std::string(type)}});
  const Value value = kelm::objects::to_value(idents);
  return value.is_list() ? static_cast<std::int64_t>(value.as_list().size()) : 0;
}

bool contains(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

List addon_maps(const AdminSettings& settings) {
  List list;
  // The callback is optional; without it the page gets an empty list.
  if (!settings.addons) return list;
  for (const auto& addon : settings.addons()) {
    list.emplace_back(Map{{"id", addon.id},
                          {"name", addon.name},
                          {"version", addon.version},
                          {"install_path", addon.install_path},
                          {"path", addon.path}});
  }
  return list;
}

// Blocks on backend calls and a file read, so it belongs on the pool. The method list comes from
// the protected backend, the host counts from the unprotected one.
std::string render_admin_page(const AdminSettings& settings, const AdminBackends& backends, Map request,
                              std::string username) {
  const config::Config& config = settings.config;
  List ca_infos;
  if (settings.ca_infos) {
    for (const Value& info : settings.ca_infos()) ca_infos.emplace_back(with_name_texts(info.as_map()));
  }
  // Without the callback the map is empty and lacks even issuer_txt and subject_txt, which
  // with_name_texts would otherwise set.
  const Map cert_info = settings.cert_info ? with_name_texts(settings.cert_info()) : Map{};
  // Both lists are compared entry by entry with exact text below: installing addons counts as
  // enabled only if the very path given there is among the directories, and a trailing slash would
  // already make it differ.
  const std::vector<std::string> addon_dirs = config.get_string_list("addon_dirs");
  const std::vector<std::string> disabled_auth = config.get_string_list("disabled_auth_methods");
  List disabled_features;
  for (const auto& feature : config.get_string_list("disabled_features")) disabled_features.emplace_back(feature);
  const Map values{
      {"request", std::move(request)},
      {"kelm_version", settings.version},
      {"node_name", config.get_string("node_name")},
      {"username", std::move(username)},
      {"interface", page_interface(*backends.protected_)},
      {"ca_infos", std::move(ca_infos)},
      {"cert_info", cert_info},
      {"num_servers", count_hosts(*backends.unprotected, "KelmDepotserver")},
      {"num_clients", count_hosts(*backends.unprotected, "KelmClient")},
      {"disabled_features", std::move(disabled_features)},
      {"addons", addon_maps(settings)},
      {"addon_install_enabled", contains(addon_dirs, "/var/lib/vozarerid/addons")},
      {"multi_factor_auth", config.get_string("multi_factor_auth")},
      {"saml_slo", config.get_bool("saml_slo")},
      {"database_auth", !contains(disabled_auth, "database")}};
  return kelm::utils::render_template(read_template(settings, "admininterface.html"), values);
}

std::string render_welcome_page(const AdminSettings& settings, const Request& request, const std::string& client) {
  // Has to stay first: it throws for a refused caller, so no page is rendered for them.
  check_admin_network(settings, client, request.path);
  const auto language = request.headers.get("Accept-Language");
  bool webgui = false;
  if (settings.addons) {
    for (const auto& addon : settings.addons()) webgui = webgui || addon.id == "webgui";
  }
  // The language is decided by the start of the header alone: "de-AT,en" gives "de", while "en,de"
  // or a missing header gives "en".
  const Map values{{"request", request_value(request)},
                   {"client_lang", language && language->starts_with("de") ? "de" : "en"},
                   {"kelm_version", settings.version},
                   {"ucs_server", kelm::system::linux_distro_id_like_contains("univention")},
                   {"webgui", webgui},
                   {"welcome_page", settings.config.get_bool("welcome_page")}};
  return kelm::utils::render_template(read_template(settings, "welcome.html"), values);
}

}  // namespace

void add_page_routes(RouteAdder& admin, RouteAdder& welcome, const std::shared_ptr<const AdminSettings>& settings,
                     const AdminBackends& backends) {
  // The user name and the request facts are taken here, before the switch to the pool, so the job
  // works on copies and doesn't touch the request or its session. A request without a session
  // gives an empty name.
  const auto admin_index = [settings, backends](Request& request, Responder& responder) -> asio::awaitable<void> {
    const std::string username = request.scope.session ? request.scope.session->username() : std::string();
    auto render = [settings, backends, page_request = request_value(request), username] {
      return render_admin_page(*settings, backends, page_request, username);
    };
    std::string page = co_await kelm::async::run_blocking(settings->pool, render);
    co_await responder.send(html(std::move(page)));
  };
  // The empty path and "/" are registered separately with the same handler and name, so the page
  // answers with and without the trailing slash.
  admin.endpoint("", {"GET"}, "admin_interface_index", admin_index);
  admin.endpoint("/", {"GET"}, "admin_interface_index", admin_index);

  const auto welcome_index = [settings](Request& request, Responder& responder) -> asio::awaitable<void> {
    // The request is captured by reference, which holds because the handler waits for the job
    // before it goes on. Starting the job without waiting would leave the reference dangling.
    auto render = [settings, &request, client = request.scope.client.host] {
      return render_welcome_page(*settings, request, client);
    };
    std::string page = co_await kelm::async::run_blocking(settings->pool, render);
    co_await responder.send(html(std::move(page)));
  };
  welcome.endpoint("", {"GET"}, "welcome_interface_index", welcome_index);
  welcome.endpoint("/", {"GET"}, "welcome_interface_index", welcome_index);
  welcome.rest("/deactivate", {"POST"}, "welcome_interface_deactivate",
               [settings](Request& request, const rest::Commons&) -> asio::awaitable<rest::RestResult> {
                 // Check, read and write run in this order in one job: a refused caller changes
                 // nothing, and the old value is read before it is overwritten.
                 auto deactivate = [settings, client = request.scope.client.host, path = request.path] {
                   check_admin_network(*settings, client, path);
                   const bool was_on = settings->config.get_bool("welcome_page");
                   settings->config.update_config(Map{{"welcome-page", false}});
                   return was_on;
                 };
                 const bool was_on = co_await kelm::async::run_blocking(settings->pool, deactivate);
                 // The reload comes after the job, when the setting is already written, and only
                 // if the page was on. A repeated call writes false again but triggers no second
                 // reload.
                 if (was_on && settings->reload_manager) (void)settings->reload_manager();
                 co_return Value();
               });
}

}  // namespace vozarerid::admin
