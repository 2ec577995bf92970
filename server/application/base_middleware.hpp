#pragma once
// The base middleware: the outermost entry of the application's middleware list. For every HTTP
// request and WebSocket connection it gives the request an id, rewrites a few legacy paths and
// settles the client address (normalised, and taken from X-Forwarded-For behind a trusted proxy).
// Its response-start hook adds the CORS and security headers to HTTP answers, and the date and
// the daemon's default headers to every answer and WebSocket acceptance, whole or streamed.
//
// The middleware object is shared by the requests of one worker and used on its event-loop
// thread only: the default headers are fixed at construction, the options are taken again when
// the configuration's values were replaced, and the date texts are cached per second per thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/types/ip_address.hpp"
#include "server/application/app.hpp"
#include "server/application/http_types.hpp"

namespace vozarerid::config {
class Config;
class OptionValues;
}

namespace vozarerid::application {

inline constexpr std::string_view kBaseMiddleware = "base";
// Traces request and response headers at level trace.
inline constexpr std::string_view kHeaderLogger = "vozarerid.headers";

// What the middleware reads from the options.
struct BaseOptions {
  // trusted-proxies
  std::vector<kelm::types::IpNetwork> trusted_proxies;
  // cors-origin; none: derived from the request's Host and Origin.
  std::optional<std::string> cors_origin;
  // http-security-headers
  bool http_security_headers = true;

  static BaseOptions from_values(const config::OptionValues& values);
};

struct BaseMiddlewareSettings {
  // The daemon's version, in the Server header.
  std::string version;
  // "configserver" or "depotserver".
  std::string server_role;
  // "<node name>:<worker number>".
  std::string worker_id;
  // Option saml-idp-sso-url is set: "saml" joins the announced login methods.
  bool saml_login = false;
  // The options for each request; unset: read from `values`, again whenever those were replaced.
  std::function<std::shared_ptr<const BaseOptions>()> options;
  // The configuration's values in force. One of the two sources is needed (std::invalid_argument).
  std::function<std::shared_ptr<const config::OptionValues>()> values;

  // Role and login methods from `config`, whose values the middleware then follows.
  static BaseMiddlewareSettings from_config(const config::Config& config, std::string worker_id, std::string version);
};

class BaseMiddleware {
 public:
  explicit BaseMiddleware(BaseMiddlewareSettings settings);

  boost::asio::awaitable<void> operator()(Request& request, Responder& responder, const Endpoint& next) const;
  // On a head: the client's address as the request will have it (behind a trusted proxy, the one
  // the proxy forwards); no say on the access itself.
  boost::asio::awaitable<HeadAccess> check_head(Request& head) const;

  // Server, X-kelm-server-role, X-kelm-worker-id and X-kelm-auth-methods.
  const Headers& default_headers() const { return default_headers_; }

 private:
  std::shared_ptr<const BaseOptions> options() const;
  // The client behind a trusted proxy: the last X-Forwarded-For entry, when it is an address.
  static ClientAddress forwarded_client(ClientAddress client, const Headers& headers, const BaseOptions& opts, bool log);
  void add_response_headers(const Request& request, const BaseOptions& options, const std::string& cors_origin,
                            Response& head) const;

  BaseMiddlewareSettings settings_;
  Headers default_headers_;
  mutable std::shared_ptr<const void> options_source_;
  mutable std::shared_ptr<const BaseOptions> options_;
};

// The new path for a legacy one ("/depot" → "/depot/", "/session/login" → "/auth/login", below
// "/grafana/api/datasources/proxy" → "/metrics/grafana/<last segment>"); none when it stays.
std::optional<std::string> rewritten_path(std::string_view path);

// An IPv4-mapped IPv6 address as IPv4, other addresses compressed; text that is no address stays.
std::string normalize_client_address(std::string_view address);

// The client of the scope with its address normalised; ("", 0) when the scope has none.
ClientAddress get_client_address(const Scope& scope);

// The Access-Control-Allow-Origin value without option cors-origin: "<scheme>://<host>:<port>",
// host from the Host header (up to its first ":", "localhost" without one), scheme and port from
// the Origin header ("https" and 4447 without a readable Origin, 4447 when it names no port).
std::string cors_origin_from_request(const Headers& headers);

struct ServerDate {
  std::int64_t second = 0;
  // The second in decimal.
  std::string timestamp;
  // "Sun, 13 Dec 2026 14:21:11 UTC".
  std::string date;
};
// The date texts of the current second, formatted once per second per thread.
const ServerDate& get_server_date();
// The HTTP date layout with "UTC" for GMT.
std::string server_date_text(std::int64_t unix_second);

}  // namespace vozarerid::application
