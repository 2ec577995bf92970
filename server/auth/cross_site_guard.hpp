#pragma once
// The guard against requests that a page of another site makes a browser send to us. A browser
// adds the session cookie and Basic credentials it cached to any request for our address, whoever
// asked for it; so a request that changes state and carries either is taken only when its Origin
// (or, without one, its Referer) names this server's origin (scheme, host and port) or the origin of
// option cors-origin. WebSocket upgrades are such requests too, whatever their method. Callers
// that name no origin at all (agents, consoles, scripts) are not browsers acting for a page and
// pass. Requests that carry no credentials a browser adds on its own (none, a bearer token) pass
// as well: a foreign page gains nothing by them. The JSON routes besides take JSON bodies only, so
// that a form or a text body, which a browser sends to any site without asking it first, never
// reaches them.
//
// The guard is a middleware inside the session middleware, whose error answers it uses. It keeps
// no state; the cors-origin getter is read for each request (a reload may change it).

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/application/app.hpp"
#include "server/application/http_types.hpp"

namespace vozarerid::auth {

inline constexpr std::string_view kCrossSiteGuard = "cross-site";

// The origin of a site: scheme, host and port, lower-cased, IPv6 addresses in brackets, the port
// always given (443 for "https", 80 for "http" when the value names none).
struct SiteOrigin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const SiteOrigin&) const = default;
};

// The origin that an Origin or Referer value names ("<scheme>://<host>[:<port>][/...]"); none for
// "null", a relative reference, a value that names no host or a port that is no port number.
std::optional<SiteOrigin> named_origin(std::string_view value);
// This server's origin as a request reaches it: the host and port of its Host header
// ("<host>[:<port>]") under "https" for a TLS connection, else "http"; none when the header names
// no host or no readable port.
std::optional<SiteOrigin> own_origin(std::string_view host_header, bool tls);

enum class CrossSiteVerdict { pass, foreign_site, not_json };

// What the guard decides for a request; `cors_origin` is the value of option cors-origin. A
// WebSocket upgrade is judged as a request that changes state: the connection it opens acts for
// whoever its credentials name.
CrossSiteVerdict judge_cross_site(const application::Request& request, const std::optional<std::string>& cors_origin);

// The middleware: HttpError 403 for a foreign site, 415 for a body that is no JSON on a JSON route.
application::Middleware cross_site_guard(std::function<std::optional<std::string>()> cors_origin);

}  // namespace vozarerid::auth
