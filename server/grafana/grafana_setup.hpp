#pragma once
// Grafana's set-up on the daemon's host and the daemon's sessions to Grafana's HTTP API.
//
// The set-up (blocking, in the setup run) points a local Grafana's root URL at the daemon's
// "/grafana" path, installs or upgrades the JSON data-source plugin through grafana-cli, and makes
// sure of the service user, written straight into Grafana's user database when the API does not
// know it, with its new credentials stored in option grafana-internal-url. The API sessions carry
// those credentials; the asynchronous calls (dashboard user, data-source installation) run their
// requests in the pool.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/client/http_session.hpp"
#include "common/types/value.hpp"
#include "server/grafana/grafana_settings.hpp"
#include "server/utils/http_session.hpp"

namespace vozarerid::config {
class Config;
}

namespace vozarerid::grafana {

// Fixed paths (below the fixed-path root) and values.
inline constexpr std::string_view kGrafanaCli = "/usr/sbin/grafana-cli";
inline constexpr std::string_view kGrafanaDb = "/var/lib/grafana/grafana.db";
inline constexpr std::string_view kGrafanaIni = "/etc/grafana/grafana.ini";
inline constexpr std::string_view kGrafanaPluginDir = "/var/lib/grafana/plugins";
inline constexpr std::string_view kGrafanaPluginId = "simpod-json-datasource";
inline constexpr std::string_view kGrafanaPluginMinVersion = "0.6.3";
inline constexpr std::string_view kGrafanaRootUrl = "%(protocol)s://%(domain)s:%(http_port)s/grafana";
inline constexpr std::string_view kGrafanaServiceUser = "vozarerid";
inline constexpr std::string_view kGrafanaDashboardUser = "kelmdashboard";
inline constexpr std::string_view kGrafanaUserSalt = "qarnevtul";

// What option grafana-internal-url gives the API calls: "<scheme>://<host>[:<port>]" and the
// credentials of its user information (the password percent-decoded).
struct GrafanaAddress {
  std::string base_url;
  std::string host;
  std::optional<std::string> user;
  std::optional<std::string> password;
};
// std::invalid_argument for a text that is no http or https URL.
GrafanaAddress grafana_address(std::string_view internal_url);

// A session to Grafana's HTTP API: its base URL, the client and the authentication header (basic
// for a user with a password, bearer for a user alone, none without a user). Requests block.
struct GrafanaApiSession {
  std::string base_url;
  utils::HttpClientSession http;
  std::optional<std::string> authorization;

  // `path` (with its query) below the base URL; `json` as the body when given. The answer whatever
  // its status; kelm::client::HttpFailure when none came.
  kelm::client::HttpAnswer request(std::string method, const std::string& path,
                                   const kelm::types::Value* json = nullptr, double timeout = 10.0) const;
};

GrafanaApiSession grafana_session(const GrafanaOptions& options, std::optional<std::string> user,
                                  std::optional<std::string> password);
// With the credentials of grafana-internal-url.
GrafanaApiSession grafana_admin_session(const GrafanaOptions& options);

bool grafana_is_local(const GrafanaOptions& options);

// The lower-case hex of PBKDF2-HMAC-SHA256 (10000 rounds, 50 bytes) of the password with the salt.
std::string grafana_password_hash(std::string_view password, std::string_view salt = kGrafanaUserSalt);
// Whether release version `version` is lower than `minimum` ("0.6.2" < "0.6.3" < "0.10").
bool version_lower(std::string_view version, std::string_view minimum);

// Puts the root URL into grafana.ini, keeping the rest of the file; restarts a running Grafana.
void set_grafana_root_url();
// Writes the service user into Grafana's user database with a new password and stores its
// credentials in option grafana-internal-url (reload on change).
void create_vozarerid_user(config::Config& config, bool recreate = false);
// The whole set-up (a no-op when Grafana is not local).
void setup_grafana(config::Config& config);

// The dashboard user with a fresh password: (login, password). std::runtime_error when Grafana
// cannot be reached or refuses.
boost::asio::awaitable<std::pair<std::string, std::string>> create_dashboard_user(const GrafanaSettings& settings);
// Installs the data-source record and the dashboard into Grafana. Connection errors raise.
boost::asio::awaitable<void> create_grafana_datasource(const GrafanaSettings& settings);

}  // namespace vozarerid::grafana
