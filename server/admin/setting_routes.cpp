// The option view, the route list and the way to Grafana of the administration interface.
#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "common/async/run_blocking.hpp"
#include "common/logging/logger.hpp"
#include "common/utils/text.hpp"
#include "server/admin/routes.hpp"
#include "server/config/config.hpp"
#include "server/config/constants.hpp"
#include "server/grafana/grafana_setup.hpp"

namespace vozarerid::admin {
namespace {

namespace asio = boost::asio;
using application::Request;
using kelm::types::Map;
using kelm::types::Value;
using rest::RestResult;

// Accepts four words in any letter case, so "Yes" and "ON" count as true. A missing parameter, an
// empty text or any other word, such as "2", is false and raises no error.
bool true_text(const std::optional<std::string>& text) {
  if (!text) return false;
  const std::string lower = kelm::utils::to_lower(*text);
  return lower == "true" || lower == "1" || lower == "yes" || lower == "on";
}

// Gives the text that the route list shows when a path has no registered name. The last return
// covers a value outside the three enumerators, which the switch would otherwise leave without a
// result.
std::string_view kind_name(application::RouteKind kind) {
  switch (kind) {
    case application::RouteKind::http: return "endpoint";
    case application::RouteKind::websocket: return "websocket";
    case application::RouteKind::mount: return "mount";
  }
  return "route";
}

// Status 307 is temporary and makes the browser repeat the same method at the new place.
application::Response redirect(std::string location) {
  application::Response response{307, {}, {}};
  response.headers.set("Location", std::move(location));
  return response;
}

kelm::logging::KELMLogger& setting_log() { return kelm::logging::get_logger("vozarerid.admin"); }

// GET "/admin/grafana" asked for under another name than the local Grafana's host name: the same
// request under that name, so that Grafana's cookie belongs to it.
std::optional<application::Response> grafana_host_redirect(const Request& request, const std::string& external_url) {
  // A URI reference may also be relative, such as "/grafana", so a successful parse is not enough.
  // Without a scheme and a host there is no name to compare, and the request stays where it is.
  const auto parsed = boost::urls::parse_uri_reference(external_url);
  const auto host_header = request.headers.get("Host");
  if (!parsed || !parsed->has_scheme() || parsed->host().empty() || !host_header) return std::nullopt;
  const std::string_view host_port = *host_header;
  // Splits the header at the last colon: "admin.example:4447" gives the host "admin.example" and,
  // further down, the port text ":4447". Without a colon the whole header is the host.
  const auto colon = host_port.rfind(':');
  const std::string request_host(host_port.substr(0, colon == std::string_view::npos ? host_port.size() : colon));
  const std::string url_host = kelm::utils::to_lower(std::string(parsed->host()));
  // The location built below keeps the port of this request, so it leads back to this server. That
  // works only if the external URL names this very machine, by a loopback name or by its own FQDN.
  const bool local = url_host == "127.0.0.1" || url_host == "::1" || url_host == "[::1]" || url_host == "localhost" ||
                     url_host == kelm::utils::to_lower(config::FQDN());
  // Equal names end the redirect. The browser comes back with the new name in its Host header, so
  // this test also keeps the redirect from going round in a loop.
  if (!local || url_host == kelm::utils::to_lower(request_host)) return std::nullopt;
  // The colon stays part of the text, so the format string needs none of its own and an absent
  // port leaves nothing behind.
  const std::string port = colon == std::string_view::npos ? "" : std::string(host_port.substr(colon));
  std::string location = fmt::format("https://{}{}{}", url_host, port, request.path);
  setting_log().info("Redirecting {} to {} ({})", request_host, url_host, location);
  return redirect(std::move(location));
}

// The main dashboard in kiosk mode below grafana-external-url.
application::Response grafana_dashboard_redirect(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return redirect(base + "/d/vozarerid_main/vozarerid-main-dashboard?kiosk=tv");
}

// Brings Grafana's data source and dashboard up to date and logs the dashboard user in, as a best
// effort: the value of the session cookie that Grafana gave, none after any failure (logged).
asio::awaitable<std::optional<std::string>> grafana_login(const grafana::GrafanaSettings& grafana) {
  // The whole exchange lies in one try block, because the caller can send its redirect without a
  // cookie. An exception in any step therefore costs only the automatic login.
  try {
    co_await grafana::create_grafana_datasource(grafana);
    const auto [user, password] = co_await grafana::create_dashboard_user(grafana);
    const grafana::GrafanaApiSession session = grafana::grafana_session(grafana.options(), user, password);
    const Value credentials(Map{{"password", password}, {"user", user}});
    // Both captures are references to locals of this coroutine. They remain valid because the
    // coroutine waits for the blocking call before these locals go out of scope.
    auto log_in = [&session, &credentials] { return session.request("POST", "/login", &credentials); };
    const kelm::client::HttpAnswer answer = co_await kelm::async::run_blocking(grafana.pool, std::move(log_in));
    if (answer.status != 200) {
      setting_log().error("Grafana login failed: {} - {}", answer.status, answer.body);
      co_return std::nullopt;
    }
    std::vector<std::string> set_cookies;
    // An answer may carry several Set-Cookie headers, and header names ignore case. All of them
    // are collected in order, and the search for the right one is left to grafana_session_cookie.
    for (const auto& [name, value] : answer.headers.fields()) {
      if (kelm::utils::to_lower(name) == "set-cookie") set_cookies.push_back(value);
    }
    if (auto cookie = grafana_session_cookie(set_cookies)) co_return cookie;
    setting_log().error("Failed to get grafana_session cookie");
  } catch (const std::exception& error) {
    setting_log().error("Failed to log in to Grafana: {}", error.what());
  }
  co_return std::nullopt;
}

}  // namespace

// Searches every text for the name and returns the hexadecimal digits after it:
// "grafana_session=ab12; Path=/" gives "ab12". The "=" is part of the searched name, so
// "grafana_session_expiry=5" does not match. The first cookie with at least one digit wins.
std::optional<std::string> grafana_session_cookie(const std::vector<std::string>& set_cookies) {
  constexpr std::string_view kName = "grafana_session=";
  for (const std::string& text : set_cookies) {
    // A rejected hit does not end the search of this text, since several cookies may be joined in
    // one header. The next search starts one character further on.
    for (std::size_t at = text.find(kName); at != std::string::npos; at = text.find(kName, at + 1)) {
      // Only a cookie of that name: not the end of a longer name.
      if (at > 0 && text[at - 1] != ' ' && text[at - 1] != ';' && text[at - 1] != ',') continue;
      const std::size_t start = at + kName.size();
      // The value ends at the first character that is no hexadecimal digit. The cast to unsigned
      // char is needed because isxdigit is undefined for negative char values.
      std::size_t end = start;
      while (end < text.size() && std::isxdigit(static_cast<unsigned char>(text[end]))) ++end;
      // A cookie with an empty value, as in "grafana_session=; Max-Age=0", leaves end equal to
      // start and is passed over.
      if (end > start) return text.substr(start, end - start);
    }
  }
  return std::nullopt;
}

// Each handler holds its own share of the settings, but the application is captured by reference
// and must outlive the registered routes.
void add_setting_routes(RouteAdder& add, const std::shared_ptr<const AdminSettings>& settings,
                        const application::VozareridApp& app) {
  add.rest("/config", {"GET"}, "get_confd_conf", [settings](Request& request, const rest::Commons&) -> asio::awaitable<RestResult> {
    const bool all = true_text(query_value(request, "all"));
    co_return Value(Map{{"config", masked_options(settings->config.items(), all)}});
  });
  add.rest("/routes", {"GET"}, "get_routes", [settings, &app](Request&, const rest::Commons&) -> asio::awaitable<RestResult> {
    std::vector<std::pair<std::string, std::string>> routes;
    // The routes are read at each request, not at registration, so routes added to the application
    // later appear too.
    for (const auto& route : app.routes) {
      const auto named = settings->route_names->find(route.path);
      routes.emplace_back(route.path, named != settings->route_names->end() ? named->second : std::string(kind_name(route.kind)));
    }
    // The stable sort keeps routes with equal paths in their registered order. The
    // insert_or_assign below then lets the last registered one give the name.
    std::stable_sort(routes.begin(), routes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Map map;
    for (auto& [path, name] : routes) map.insert_or_assign(std::move(path), std::move(name));
    co_return Value(std::move(map));
  });
  add.endpoint("/grafana", {"GET"}, "open_grafana",
               [settings](Request& request, application::Responder& responder) -> asio::awaitable<void> {
                 const std::string external_url = settings->config.get_string("grafana_external_url");
                 // This comes before the login, because a cookie set under the wrong host name
                 // would not reach Grafana under the right one.
                 if (auto elsewhere = grafana_host_redirect(request, external_url)) {
                   co_await responder.send(std::move(*elsewhere));
                   co_return;
                 }
                 // Built before the login, so that the browser is sent to the dashboard whether or
                 // not a cookie can be added.
                 application::Response response = grafana_dashboard_redirect(external_url);
                 if (settings->grafana) {
                   if (const auto cookie = co_await grafana_login(*settings->grafana)) {
                     // The path limits the cookie to requests below /grafana, and HttpOnly hides
                     // it from scripts. Secure is added only with "ssl" on, since browsers
                     // withhold such a cookie from plain HTTP.
                     response.headers.add("Set-Cookie", fmt::format("grafana_session={}; Path=/grafana; HttpOnly; SameSite=Lax{}",
                                                                    *cookie, settings->config.get_bool("ssl") ? "; Secure" : ""));
                   }
                 }
                 co_await responder.send(std::move(response));
               });
}

}  // namespace vozarerid::admin
