// The option view, the route list and the way to Grafana of the administration interface.
#include <algorithm>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/url/parse.hpp>

#include "common/logging/logger.hpp"
#include "common/utils/text.hpp"
#include "server/admin/routes.hpp"
#include "server/config/config.hpp"
#include "server/config/constants.hpp"

namespace vozarerid::admin {
namespace {

namespace asio = boost::asio;
using application::Request;
using kelm::types::Map;
using kelm::types::Value;
using rest::RestResult;

bool true_text(const std::optional<std::string>& text) {
  if (!text) return false;
  const std::string lower = kelm::utils::to_lower(*text);
  return lower == "true" || lower == "1" || lower == "yes" || lower == "on";
}

std::string_view kind_name(application::RouteKind kind) {
  switch (kind) {
    case application::RouteKind::http: return "endpoint";
    case application::RouteKind::websocket: return "websocket";
    case application::RouteKind::mount: return "mount";
  }
  return "route";
}

application::Response redirect(std::string location) {
  application::Response response{307, {}, {}};
  response.headers.set("Location", std::move(location));
  return response;
}

// Where GET "/admin/grafana" sends the browser.
application::Response grafana_redirect(const Request& request, const std::string& external_url) {
  const auto parsed = boost::urls::parse_uri_reference(external_url);
  const auto host_header = request.headers.get("Host");
  if (parsed && parsed->has_scheme() && !parsed->host().empty() && host_header) {
    const std::string_view host_port = *host_header;
    const std::string request_host(host_port.substr(0, host_port.rfind(':') == std::string_view::npos
                                                            ? host_port.size()
                                                            : host_port.rfind(':')));
    const std::string url_host = kelm::utils::to_lower(std::string(parsed->host()));
    const bool local = url_host == "127.0.0.1" || url_host == "::1" || url_host == "[::1]" || url_host == "localhost" ||
                       url_host == kelm::utils::to_lower(config::FQDN());
    if (local && url_host != kelm::utils::to_lower(request_host)) {
      const auto colon = host_port.rfind(':');
      const std::string port = colon == std::string_view::npos ? "" : std::string(host_port.substr(colon));
      std::string location = fmt::format("https://{}{}{}", url_host, port, request.path);
      kelm::logging::get_logger("vozarerid.admin").info("Redirecting {} to {} ({})", request_host, url_host, location);
      return redirect(std::move(location));
    }
  }
  std::string base = external_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return redirect(base + "/d/vozarerid_main/vozarerid-main-dashboard?kiosk=tv");
}

}  // namespace

void add_setting_routes(RouteAdder& add, const std::shared_ptr<const AdminSettings>& settings,
                        const application::VozareridApp& app) {
  add.rest("/config", {"GET"}, "get_confd_conf", [settings](Request& request, const rest::Commons&) -> asio::awaitable<RestResult> {
    const bool all = true_text(query_value(request, "all"));
    co_return Value(Map{{"config", masked_options(settings->config.items(), all)}});
  });
  add.rest("/routes", {"GET"}, "get_routes", [settings, &app](Request&, const rest::Commons&) -> asio::awaitable<RestResult> {
    std::vector<std::pair<std::string, std::string>> routes;
    for (const auto& route : app.routes) {
      const auto named = settings->route_names->find(route.path);
      routes.emplace_back(route.path, named != settings->route_names->end() ? named->second : std::string(kind_name(route.kind)));
    }
    std::stable_sort(routes.begin(), routes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Map map;
    for (auto& [path, name] : routes) map.insert_or_assign(std::move(path), std::move(name));
    co_return Value(std::move(map));
  });
  add.endpoint("/grafana", {"GET"}, "open_grafana",
               [settings](Request& request, application::Responder& responder) -> asio::awaitable<void> {
                 co_await responder.send(grafana_redirect(request, settings->config.get_string("grafana_external_url")));
               });
}

}  // namespace vozarerid::admin
