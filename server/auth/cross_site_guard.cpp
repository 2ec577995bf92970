/*
 * Parses URLs and Host headers into comparable origins and judges each request by them before it
 * reaches the next endpoint. judge_cross_site first lets reading methods and SAML paths through,
 * then compares origins where a browser added the credentials, then checks the body type on JSON
 * routes; the first refusal wins. Both sides of a comparison go through origin_at, so case and
 * default ports cannot make equal origins differ. The middleware turns a refusal into an HttpError
 * and otherwise awaits the next endpoint.
 */
#include "server/auth/cross_site_guard.hpp"

#include <array>
#include <utility>

#include "common/exceptions/http_error.hpp"
#include "common/logging/logger.hpp"
#include "common/utils/text.hpp"
#include "server/auth/session_middleware.hpp"

namespace vozarerid::auth {
namespace {

using application::Headers;

kelm::logging::KELMLogger& guard_log() { return kelm::logging::get_logger("vozarerid.session"); }

// Methods that only read: a foreign page may have a browser send them, they change nothing.
constexpr std::array<std::string_view, 4> kReadingMethods = {"GET", "HEAD", "OPTIONS", "PROPFIND"};

// The identity provider posts its answer from its own site, and the assertion is the proof.
constexpr std::string_view kSamlPaths = "/auth/saml";

// The scheme and authority of a URL ("<scheme>://<authority>..."), lower-cased, the authority
// without user information; none when the value does not begin with a scheme and a non-empty
// authority.
std::optional<std::pair<std::string, std::string>> scheme_and_authority(std::string_view value) {
  const std::size_t separator = value.find("://");
  if (separator == std::string_view::npos || separator == 0) return std::nullopt;
  const std::string_view scheme = value.substr(0, separator);
  const auto scheme_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
  };
  for (const char c : scheme) {
    if (!scheme_char(c)) return std::nullopt;
  }
  std::string_view authority = value.substr(separator + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return std::nullopt;
  return std::pair{kelm::utils::to_lower(scheme), kelm::utils::to_lower(authority)};
}

// An unknown scheme gets an empty port, so its origin can equal only one of the same scheme that
// names no port either.
std::string_view default_port(std::string_view scheme) {
  if (scheme == "https") return "443";
  if (scheme == "http") return "80";
  return {};
}

// The origin of an authority "<host>[:<port>]" (an IPv6 address in brackets) under `scheme`; none
// without host or with a port that is no number up to 65535.
std::optional<SiteOrigin> origin_at(std::string scheme, std::string_view authority) {
  std::string_view host = authority;
  std::string_view rest;
  // The brackets are handled first because an IPv6 address contains colons itself: "[::1]:4447"
  // splits into host "[::1]" and rest ":4447".
  if (authority.starts_with('[')) {
    const std::size_t end = authority.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, end + 1);
    rest = authority.substr(end + 1);
  } else if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    rest = authority.substr(colon);
  }
  // What follows the host must be empty or start with a colon, so "[::1]x" is refused.
  if (host.empty() || (!rest.empty() && rest.front() != ':')) return std::nullopt;
  std::string port;
  if (rest.size() > 1) {
    const std::string_view digits = rest.substr(1);
    unsigned long number = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      number = number * 10 + static_cast<unsigned long>(c - '0');
      // Checking after every digit keeps the number from overflowing, however many digits the
      // value has.
      if (number > 65535) return std::nullopt;
    }
    // Written back from the number, so leading zeros vanish: "0443" becomes "443" and equals the
    // default port of https.
    port = std::to_string(number);
  } else {
    // No port, or an empty one: the scheme's own.
    port = std::string(default_port(scheme));
  }
  return SiteOrigin{std::move(scheme), kelm::utils::to_lower(host), std::move(port)};
}

// The comparison is exact, so an unknown method, or a reading one in lower case, counts as
// changing state.
bool changes_state(std::string_view method) {
  for (const std::string_view reading : kReadingMethods) {
    if (method == reading) return false;
  }
  return true;
}

// Credentials that a browser sends of its own accord: our session cookie, cached Basic credentials.
bool carries_browser_credentials(const Headers& headers) {
  if (get_session_id_from_headers(headers)) return true;
  const auto authorization = headers.get("Authorization");
  return authorization && kelm::utils::to_lower(authorization->substr(0, 6)) == "basic ";
}

bool json_route(std::string_view path) {
  // This route takes an upload form, so it is exempted before the "/admin/" prefix below would
  // claim it.
  if (path == "/admin/addons/install") return false;
  return path == "/admin" || path.starts_with("/admin/") || path.starts_with("/redis-interface") ||
         path == "/auth/login";
}

// "application/json" or a "+json" type, parameters aside.
bool json_content(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  const std::string type = kelm::utils::to_lower(
      kelm::utils::trim(content_type->substr(0, content_type->find(';')), kelm::utils::kSpaceAndTab));
  return type == "application/json" || (type.starts_with("application/") && type.ends_with("+json"));
}

}  // namespace

std::optional<SiteOrigin> named_origin(std::string_view value) {
  auto found = scheme_and_authority(value);
  if (!found) return std::nullopt;
  return origin_at(std::move(found->first), found->second);
}

std::optional<SiteOrigin> own_origin(std::string_view host_header, bool tls) {
  return origin_at(tls ? "https" : "http", kelm::utils::to_lower(kelm::utils::trim(host_header, kelm::utils::kSpaceAndTab)));
}

CrossSiteVerdict judge_cross_site(const application::Request& request, const std::optional<std::string>& cors_origin) {
  const Headers& headers = request.headers;
  if ((!changes_state(request.method) && !request.websocket) || request.path.starts_with(kSamlPaths)) {
    return CrossSiteVerdict::pass;
  }
  if (carries_browser_credentials(headers)) {
    // Referer is consulted only when Origin is absent. An Origin of "null" still counts as a
    // source; it parses to no origin and the request is refused.
    std::optional<std::string_view> source = headers.get("Origin");
    if (!source) source = headers.get("Referer");
    if (source) {
      const auto origin = named_origin(*source);
      const auto host = headers.get("Host");
      const auto own = host ? own_origin(*host, request.scope.tls) : std::nullopt;
      const auto allowed = cors_origin ? named_origin(kelm::utils::trim(*cors_origin, kelm::utils::kSpaceAndTab))
                                       : std::nullopt;
      // A value that cannot be parsed matches nothing: without a usable Host header, only the
      // configured cors-origin can still let the request through.
      const bool ours = origin && own && *origin == *own;
      const bool permitted = origin && allowed && *origin == *allowed;
      if (!ours && !permitted) return CrossSiteVerdict::foreign_site;
    }
  }
  // This check does not depend on credentials, so it also covers a login that carries none yet.
  if (json_route(request.path)) {
    const auto length = headers.get("Content-Length");
    // With neither header there is no body, and a length of "0" is none too; such requests need no
    // Content-Type.
    const bool body = headers.contains("Transfer-Encoding") || (length && kelm::utils::trim(*length, " \t") != "0");
    if (body && !json_content(headers.get("Content-Type"))) return CrossSiteVerdict::not_json;
  }
  return CrossSiteVerdict::pass;
}

application::Middleware cross_site_guard(std::function<std::optional<std::string>()> cors_origin) {
  return [cors_origin = std::move(cors_origin)](application::Request& request, application::Responder& responder,
                                                const application::Endpoint& next) -> boost::asio::awaitable<void> {
    // An empty getter means no extra origin is allowed.
    const std::optional<std::string> allowed = cors_origin ? cors_origin() : std::nullopt;
    switch (judge_cross_site(request, allowed)) {
      case CrossSiteVerdict::foreign_site:
        guard_log().warning("Refused {} {} from client {}: sent for a page of another site", request.method,
                            request.path, request.scope.client.host);
        // Throwing here, before next is awaited, keeps the endpoint from running at all.
        throw kelm::exceptions::HttpError(403, "Cross-site request refused");
      case CrossSiteVerdict::not_json:
        throw kelm::exceptions::HttpError(415, "Request body must be JSON (Content-Type: application/json)");
      case CrossSiteVerdict::pass:
        break;
    }
    co_await next(request, responder);
  };
}

}  // namespace vozarerid::auth
