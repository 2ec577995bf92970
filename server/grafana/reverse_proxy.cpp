/*
 * Forwards HTTP requests and WebSocket connections below a mount path to one upstream base URL.
 * The constructor turns the URL and settings into a Rules object, which the two handlers
 * registered with the app share and no longer change. An HTTP request has its path mapped and its
 * headers filtered, then streams over an upstream connection of its own; the answer's headers are
 * filtered and its body streamed back. A failure before the upstream's head arrives becomes a 502.
 * A WebSocket is accepted first and then relayed by two coroutines, one for each direction, that
 * end each other by closing connections.
 */
#include "server/grafana/reverse_proxy.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "common/logging/logger.hpp"
#include "common/utils/text.hpp"
#include "server/http/http_client.hpp"
#include "server/session/kelm_session.hpp"

namespace vozarerid::grafana {

namespace asio = boost::asio;
using application::Headers;
using application::Request;
using application::Responder;
using application::Response;
using application::WebSocket;

namespace {

kelm::logging::KELMLogger& proxy_log() { return kelm::logging::get_logger("vozarerid.reverse_proxy"); }

bool contains_name(const std::vector<std::string>& names, std::string_view name) {
  return std::any_of(names.begin(), names.end(),
                     [name](const std::string& entry) { return application::header_name_equal(entry, name); });
}

// Body-less answers go out whole: their head's length (a HEAD answer's) describes no body.
bool answer_without_body(std::string_view method, int status) {
  return method == "HEAD" || status == 204 || status == 304 || (status >= 100 && status < 200);
}

void trace_headers(std::string_view direction, const Headers& headers) {
  auto& log = proxy_log();
  for (const auto& [name, value] : headers.fields()) {
    // Cookie values hold sessions, so only the header's name goes to the log.
    if (application::header_name_equal(name, "cookie") || application::header_name_equal(name, "set-cookie")) {
      log.trace("{} {}: ...", direction, name);
    } else {
      log.trace("{} {}: {}", direction, name, value);
    }
  }
}

void trace_message(std::string_view direction, const application::WebSocketMessage& message) {
  auto& log = proxy_log();
  // Checked first, so that no printable copy of each message is built while tracing is off.
  if (!log.is_enabled_for(kelm::logging::TRACE)) return;
  log.trace("{} {}: {}", direction, message.binary ? "binary" : "text", kelm::types::repr(kelm::types::Value(message.data)));
}

// The cookie of a Set-Cookie value set again for the client: value and the Expires, Max-Age and
// Path that the upstream gave, SameSite Lax, neither HttpOnly nor Secure.
std::optional<std::string> forwarded_set_cookie(std::string_view set_cookie, const std::vector<std::string>& names) {
  // The first part is the name and value pair, the others are attributes.
  const std::vector<std::string> parts = kelm::utils::split(set_cookie, ';');
  if (parts.empty()) return std::nullopt;
  const std::string_view pair = kelm::utils::trim(parts[0]);
  const std::size_t equals = pair.find('=');
  // A cookie without a '=' has no name to check against the list, so it is dropped.
  if (equals == std::string_view::npos) return std::nullopt;
  const std::string_view name = kelm::utils::trim(pair.substr(0, equals));
  const bool every = std::find(names.begin(), names.end(), "*") != names.end();
  // Cookie names must match exactly, case included; "*" in the list lets any name through.
  if (!every && std::find(names.begin(), names.end(), name) == names.end()) return std::nullopt;
  std::string cookie(pair);
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const std::string_view attribute = kelm::utils::trim(parts[i]);
    // An attribute without '=' is its own key, since substr with npos takes all of it. Lower case
    // makes "Max-Age" and "max-age" equal.
    const std::string key = kelm::utils::to_lower(kelm::utils::trim(attribute.substr(0, attribute.find('='))));
    // Domain is among the attributes left out, which ties the cookie to the host that the client
    // itself used.
    if (key == "expires" || key == "max-age" || key == "path") {
      cookie += "; ";
      cookie += attribute;
    }
  }
  // "grafana_session=fresh; Path=/; Max-Age=600; HttpOnly; Secure; SameSite=Strict" thus becomes
  // "grafana_session=fresh; Path=/; Max-Age=600; SameSite=Lax".
  cookie += "; SameSite=Lax";
  return cookie;
}

}  // namespace

// Owned jointly by the ReverseProxy and the handlers stored in the app, so requests are served
// even after the ReverseProxy is gone. Concurrent requests share it, which works because its
// methods are const.
struct ReverseProxy::Rules {
  // Has no trailing slash, except when it is just "/".
  std::string mount_path;
  // Scheme, host and any port, without a path or a slash at the end.
  std::string base_url;
  // Empty or starting with a slash, and never ending with one; map_path relies on this when it
  // appends "/".
  std::string base_path;
  ReverseProxySettings settings;
  std::vector<std::string> response_header_names;
  http::ClientEndpoint endpoint;

  // Gives the upstream path for a request path, or nothing when it does not parse or leaves the
  // base path. With mount "/grafana" and base path "/grafana", "/grafana/api/health" keeps
  // "api/health" and becomes "/grafana/api/health".
  std::optional<std::string> map_path(std::string_view request_path) const {
    // The mount path is cut off by length and not compared, so callers pass paths below the mount.
    // The min keeps substr from throwing on a shorter path.
    std::string_view rest = request_path.substr(std::min(mount_path.size(), request_path.size()));
    while (rest.starts_with('/')) rest.remove_prefix(1);
    // The leading slashes had to go first: with an empty base path, "//name" would parse as a host
    // and not as a path.
    std::string target = base_path + "/";
    // An encoded dot is a dot to the upstream: dot segments are resolved here, whatever their form.
    for (std::size_t i = 0; i < rest.size(); ++i) {
      // "a/%2E%2e/b" becomes "a/../b", which resolve() then shortens; other escapes stay encoded.
      if (rest[i] == '%' && i + 2 < rest.size() && rest[i + 1] == '2' && (rest[i + 2] == 'e' || rest[i + 2] == 'E')) {
        target += '.';
        i += 2;
      } else {
        target += rest[i];
      }
    }
    const std::string base_text = base_url + base_path + "/";
    const auto base = boost::urls::parse_uri(base_text);
    const auto reference = boost::urls::parse_relative_ref(target);
    // A stray '%' or a character not allowed in a URL ends here, and the callers turn it into a
    // 404 or a close with 1008.
    if (!base || !reference) return std::nullopt;
    boost::urls::url resolved;
    if (!boost::urls::resolve(*base, *reference, resolved)) return std::nullopt;
    // Dot segments must not lead out of the base path, nor above the root.
    std::string path(resolved.encoded_path());
    // The slash in the prefix test matters: for base path "/grafana" it refuses "/grafana2".
    // "/grafana/../x" resolves to "/x" and is refused as well.
    if (!resolved.buffer().starts_with(base_url) || !(path == base_path || path.starts_with(base_path + "/")) ||
        path.find("/../") != std::string::npos || path.ends_with("/..")) {
      return std::nullopt;
    }
    // Possible only with an empty base path; a request line needs at least "/".
    if (path.empty()) path = "/";
    return path;
  }

  Headers request_headers(const Request& request) const {
    Headers headers;
    for (const auto& [name, value] : request.headers.fields()) {
      // Only the first of several headers with the same name goes on.
      if (!headers.contains(name)) headers.add(name, value);
    }
    const std::string host(request.headers.get("host").value_or(""));
    // Cuts off the port: "example.org:8443" gives "example.org".
    const std::string forwarded_host = host.substr(0, host.find(':'));
    // set() replaces, so whatever the client sent under the forwarding names below does not reach
    // the upstream.
    headers.set("x-forwarded-proto", "https");
    headers.set("x-forwarded-host", forwarded_host);
    headers.set("x-forwarded-server", forwarded_host);
    headers.set("x-forwarded-for", request.scope.client.host);
    headers.set("x-real-ip", request.scope.client.host);
    if (!settings.preserve_host) {
      // HTTP/1.1 needs a Host: the upstream's own then.
      headers.set("host", base_url.substr(base_url.find("://") + 3));
    }
    if (!settings.forward_authorization) headers.erase("authorization");
    if (const auto cookie_header = headers.get("cookie")) {
      const bool every = std::find(settings.forward_cookies.begin(), settings.forward_cookies.end(), "*") !=
                         settings.forward_cookies.end();
      std::string kept;
      for (const std::string& entry : kelm::utils::split(*cookie_header, ';')) {
        const std::string_view cookie = kelm::utils::trim(entry);
        const std::string_view name = kelm::utils::trim(cookie.substr(0, cookie.find('=')));
        // The daemon's own session cookie stays here even when "*" forwards all others.
        if (cookie.empty() || name == session::kSessionCookieName) continue;
        if (!every &&
            std::find(settings.forward_cookies.begin(), settings.forward_cookies.end(), name) ==
                settings.forward_cookies.end()) {
          continue;
        }
        if (!kept.empty()) kept += "; ";
        kept += cookie;
      }
      // Without a cookie left the header goes altogether, instead of being sent empty.
      if (kept.empty()) {
        headers.erase("cookie");
      } else {
        headers.set("cookie", std::move(kept));
      }
    }
    return headers;
  }

  Headers response_headers(const Headers& upstream) const {
    Headers headers;
    for (const auto& [name, value] : upstream.fields()) {
      // Tested before the list of names, so a Set-Cookie is always rewritten or dropped, even if
      // the settings list that header.
      if (application::header_name_equal(name, "set-cookie")) {
        if (auto cookie = forwarded_set_cookie(value, settings.forward_cookies)) headers.add("Set-Cookie", std::move(*cookie));
      } else if (contains_name(response_header_names, name)) {
        headers.add(name, value);
      }
    }
    return headers;
  }

  asio::awaitable<void> serve_http(Request& request, Responder& responder) const {
    auto& log = proxy_log();
    // An unmappable path is answered here, before any connection to the upstream is opened.
    std::optional<std::string> target = map_path(request.path);
    if (!target) {
      log.error("Invalid path: {}", request.path);
      Response not_found = application::text_response(404, "Not found");
      co_await responder.send(std::move(not_found));
      co_return;
    }
    // Added after the mapping, so the query passes unchanged and dots in it are not resolved.
    if (!request.query.empty()) *target += "?" + request.query;
    const Headers headers = request_headers(request);
    if (log.is_enabled_for(kelm::logging::TRACE)) {
      log.trace(">>> {} {}", request.method, *target);
      trace_headers(">>>", headers);
    }
    request.scope.reverse_proxied = true;
    // Stays null unless the upstream's head has been read; the test after the try relies on that.
    std::unique_ptr<http::HttpClientExchange> exchange;
    http::ClientResponseHead head;
    std::string failure;
    // Nothing has gone to the client up to the end of this block, so a system_error can still
    // become a 502. Other exceptions leave the function.
    try {
      exchange = co_await http::HttpClientExchange::open(endpoint);
      const bool has_body = request.body_stream != nullptr || !request.body.empty();
      std::optional<std::uint64_t> length;
      if (request.body_stream) {
        // A streamed body counts as a body even if it turns out empty; its length is whatever the
        // stream declares.
        length = request.body_stream->declared_length();
      } else if (has_body) {
        length = request.body.size();
      }
      co_await exchange->send_head(request.method, *target, headers, has_body, length);
      if (request.body_stream) {
        for (;;) {
          // Read and sent piece by piece, so a large upload is never held whole; an empty piece
          // ends it.
          const std::string piece = co_await request.body_stream->read();
          if (piece.empty()) break;
          co_await exchange->send_body(piece);
        }
      } else if (has_body) {
        co_await exchange->send_body(request.body);
      }
      if (has_body) co_await exchange->end_body();
      // The flag tells the reader that a HEAD answer has no body, whatever length its head gives.
      head = co_await exchange->read_head(request.method == "HEAD");
    } catch (const boost::system::system_error& error) {
      // Only kept here, because C++ allows no co_await inside a catch handler; the 502 goes out
      // below.
      failure = error.what();
      log.error("Failed to reach '{}{}': {}", base_url, *target, failure);
      if (exchange) exchange->close();
      exchange.reset();
    }
    if (!exchange) {
      Response bad_gateway = application::text_response(502, std::move(failure));
      co_await responder.send(std::move(bad_gateway));
      co_return;
    }
    Response answer{head.status, response_headers(head.headers), {}};
    if (log.is_enabled_for(kelm::logging::TRACE)) {
      log.trace("<<< {}", answer.status);
      trace_headers("<<<", answer.headers);
    }
    if (answer_without_body(request.method, head.status)) {
      answer.headers.erase("content-length");
      exchange->close();
      co_await responder.send(std::move(answer));
      co_return;
    }
    // From here on the client has its status, so a later failure can no longer turn into a 502 and
    // leaves as an exception.
    co_await responder.start(std::move(answer));
    for (;;) {
      // An empty piece is the end of the upstream's body.
      std::string piece = co_await exchange->read_body();
      if (piece.empty()) break;
      co_await responder.write(std::move(piece));
    }
    exchange->close();
    co_await responder.end();
  }

  asio::awaitable<void> serve_websocket(Request& request, Responder& responder) const {
    auto& log = proxy_log();
    const std::optional<std::string> target = map_path(request.path);
    if (!target) {
      log.error("Invalid path: {}", request.path);
      // Accepted only to be closed, so that the client sees code 1008, policy violation, and not
      // just a failed handshake.
      auto client = co_await responder.accept_websocket();
      co_await client->close(1008);
      co_return;
    }
    const Headers headers = request_headers(request);
    // Accepted before the upstream is tried, so an unreachable upstream shows to the client as
    // close code 1014, bad gateway.
    auto client = co_await responder.accept_websocket();
    std::shared_ptr<WebSocket> upstream;
    try {
      upstream = co_await http::connect_websocket(endpoint, *target, headers);
    } catch (const std::exception& error) {
      log.error("Failed to connect WebSocket to '{}{}': {}", base_url, *target, error.what());
    }
    if (!upstream) {
      co_await client->close(1014);
      co_return;
    }
    const std::string peer = fmt::format("{} {}", request.scope.client.host, request.path);
    using namespace asio::experimental::awaitable_operators;
    // Runs both directions at once and goes on when both have ended. Each catches its own
    // std::exceptions, so a broken connection on one side does not cancel the other halfway.
    co_await (upstream_to_client(upstream, client, peer) && client_to_upstream(client, upstream, peer));
    // Still connected mainly when upstream_to_client ended by an exception; its other exits find
    // the client gone or close it.
    if (client->connected()) co_await client->close(1000);
    co_await upstream->close(1000);
  }

  // Each direction ends the other by closing the connection that the other reads: a closed
  // upstream closes the client with 1000, a client that left closes the upstream.
  static asio::awaitable<void> upstream_to_client(std::shared_ptr<WebSocket> upstream, std::shared_ptr<WebSocket> client,
                                                  std::string peer) {
    auto& log = proxy_log();
    bool client_gone = false;
    try {
      for (;;) {
        if (!client->connected()) {
          log.info("Client disconnect: {}", peer);
          break;
        }
        // A client that leaves during this wait is noticed because client_to_upstream then closes
        // the upstream, which ends the receive.
        auto message = co_await upstream->receive();
        if (!message) {
          log.info("Server disconnect: {}", peer);
          co_await client->close(1000);
          break;
        }
        trace_message("<<<", *message);
        co_await client->send(std::move(message->data), message->binary);
      }
    } catch (const std::exception& error) {
      log.info("Client disconnect: {} ({})", peer, error.what());
      // Noted for the close after the block, as a catch handler cannot co_await.
      client_gone = true;
    }
    if (client_gone) co_await upstream->close(1000);
  }

  static asio::awaitable<void> client_to_upstream(std::shared_ptr<WebSocket> client, std::shared_ptr<WebSocket> upstream,
                                                  std::string peer) {
    auto& log = proxy_log();
    try {
      for (;;) {
        auto message = co_await client->receive();
        if (!message) break;
        trace_message(">>>", *message);
        co_await upstream->send(std::move(message->data), message->binary);
      }
      log.info("Client disconnect: {}", peer);
    } catch (const std::exception& error) {
      log.info("Client disconnect: {} ({})", peer, error.what());
    }
    // Reached after a normal end and after an exception alike; it is what wakes upstream_to_client
    // from its receive.
    co_await upstream->close(1000);
  }
};

ReverseProxy::ReverseProxy(application::VozareridApp& app, std::string mount_path, std::string_view base_url,
                           ReverseProxySettings settings) {
  // The result only refers to the characters of base_url, so everything kept from it below is
  // copied into strings.
  const auto url = boost::urls::parse_uri(base_url);
  if (!url || (url->scheme() != "http" && url->scheme() != "https") || !url->has_authority()) {
    // Thrown before anything is registered, so a bad URL leaves the app unchanged. The message
    // gives just the scheme, as a full URL may contain a password.
    throw std::invalid_argument(fmt::format("Invalid proxy base URL '{}'", url ? std::string(url->scheme()) : ""));
  }
  auto rules = std::make_shared<Rules>();
  rules->mount_path = std::move(mount_path);
  while (rules->mount_path.size() > 1 && rules->mount_path.ends_with('/')) rules->mount_path.pop_back();
  const bool tls = url->scheme() == "https";
  rules->base_url = fmt::format("{}://{}", url->scheme(), std::string_view(url->encoded_host_and_port()));
  rules->base_path = std::string(url->encoded_path());
  while (rules->base_path.ends_with('/')) rules->base_path.pop_back();
  for (const std::string& name : settings.forward_response_headers) rules->response_header_names.push_back(kelm::utils::to_lower(name));
  rules->endpoint.tls = tls;
  rules->endpoint.host = std::string(url->host_address());
  // An IPv6 address is connected to without its brackets: "[::1]" becomes "::1".
  if (rules->endpoint.host.starts_with('[')) rules->endpoint.host = rules->endpoint.host.substr(1, rules->endpoint.host.size() - 2);
  rules->endpoint.port = url->has_port() ? url->port_number() : (tls ? 443 : 80);
  rules->endpoint.verify = settings.verify_cert;
  rules->endpoint.ca_file = settings.ca_file;
  // Must come after the reads of settings above, since the move empties it.
  rules->settings = std::move(settings);
  rules_ = rules;

  application::Route route(application::RouteKind::mount, rules->mount_path, rules->settings.methods,
                           [rules](Request& request, Responder& responder) { return rules->serve_http(request, responder); });
  // Lets serve_http pass the body on while it is still arriving.
  route.streamed_body = true;
  app.routes.push_back(std::move(route));
  app.add_websocket_mount(rules->mount_path, [rules](Request& request, Responder& responder) {
    return rules->serve_websocket(request, responder);
  });
}

// This and the methods below read the same Rules as the handlers, so they show exactly what a
// request would meet.
const std::string& ReverseProxy::base_url() const { return rules_->base_url; }
const std::string& ReverseProxy::base_path() const { return rules_->base_path; }
std::optional<std::string> ReverseProxy::map_path(std::string_view request_path) const {
  return rules_->map_path(request_path);
}
Headers ReverseProxy::request_headers(const Request& request) const { return rules_->request_headers(request); }
Headers ReverseProxy::response_headers(const Headers& upstream) const { return rules_->response_headers(upstream); }

void reverse_proxy_setup(application::VozareridApp& app, const GrafanaSettings& settings) {
  // Taken once: later changes of the settings do not reach a proxy already set up.
  const GrafanaOptions options = settings.options();
  ReverseProxySettings proxy;
  proxy.methods = {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "HEAD"};
  // The one list serves both directions: the cookies sent to Grafana and the Set-Cookie headers
  // let back to the browser.
  proxy.forward_cookies = {"grafana_session", "grafana_session_expiry"};
  // Grafana sees the Host that the browser used, not that of the internal URL.
  proxy.preserve_host = true;
  proxy.verify_cert = true;
  proxy.ca_file = options.trusted_certs;
  // Any other header of Grafana's is dropped. Set-Cookie needs no entry, as response_headers
  // treats it apart.
  proxy.forward_response_headers = {"Content-Type", "Content-Length", "Content-Encoding", "Last-Modified", "Location"};
  // The temporary ends with this statement, but the handlers now in the app keep its Rules alive.
  // An internal URL that is not http or https throws std::invalid_argument from here.
  ReverseProxy(app, "/grafana", options.internal_url, std::move(proxy));
}

}  // namespace vozarerid::grafana
