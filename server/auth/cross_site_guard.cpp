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

// "<scheme>://<authority>" of a URL, lower-cased and without user information; none when the
// value does not begin with a scheme and a non-empty authority.
std::optional<std::string> origin_of(std::string_view value) {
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
  return kelm::utils::to_lower(scheme) + "://" + kelm::utils::to_lower(authority);
}

// The host of an authority: up to the port, an IPv6 address with its brackets.
std::string authority_host(std::string_view authority) {
  if (authority.starts_with('[')) {
    const std::size_t end = authority.find(']');
    return kelm::utils::to_lower(end == std::string_view::npos ? authority : authority.substr(0, end + 1));
  }
  return kelm::utils::to_lower(authority.substr(0, authority.find(':')));
}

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

std::optional<std::string> named_host(std::string_view origin) {
  const auto found = origin_of(origin);
  if (!found) return std::nullopt;
  const std::string host = authority_host(std::string_view(*found).substr(found->find("://") + 3));
  if (host.empty()) return std::nullopt;
  return host;
}

std::string host_header_host(std::string_view host) {
  return authority_host(kelm::utils::trim(host, kelm::utils::kSpaceAndTab));
}

CrossSiteVerdict judge_cross_site(std::string_view method, std::string_view path, const Headers& headers,
                                  const std::optional<std::string>& cors_origin) {
  if (!changes_state(method) || path.starts_with(kSamlPaths)) return CrossSiteVerdict::pass;
  if (carries_browser_credentials(headers)) {
    std::optional<std::string_view> source = headers.get("Origin");
    if (!source) source = headers.get("Referer");
    if (source) {
      const auto origin = origin_of(*source);
      const auto host = named_host(*source);
      const auto own = headers.get("Host");
      std::string allowed;
      if (cors_origin) allowed = kelm::utils::to_lower(kelm::utils::trim(*cors_origin, "/ \t"));
      const bool ours = host && own && *host == host_header_host(*own);
      const bool permitted = origin && !allowed.empty() && *origin == allowed;
      if (!ours && !permitted) return CrossSiteVerdict::foreign_site;
    }
  }
  if (json_route(path)) {
    const auto length = headers.get("Content-Length");
    const bool body = headers.contains("Transfer-Encoding") || (length && kelm::utils::trim(*length, " \t") != "0");
    if (body && !json_content(headers.get("Content-Type"))) return CrossSiteVerdict::not_json;
  }
  return CrossSiteVerdict::pass;
}

application::Middleware cross_site_guard(std::function<std::optional<std::string>()> cors_origin) {
  return [cors_origin = std::move(cors_origin)](application::Request& request, application::Responder& responder,
                                                const application::Endpoint& next) -> boost::asio::awaitable<void> {
    const std::optional<std::string> allowed = cors_origin ? cors_origin() : std::nullopt;
    switch (judge_cross_site(request.method, request.path, request.headers, allowed)) {
      case CrossSiteVerdict::foreign_site:
        guard_log().warning("Refused {} {} from client {}: sent for a page of another site", request.method,
                            request.path, request.scope.client.host);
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
