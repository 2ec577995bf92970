/*
 * Wraps the handling of a request: on the way in it settles the id, the path and the client
 * address, and on the way out it completes the response head. The outgoing part is a hook
 * registered before the next endpoint runs, so it works the same for whole, streamed and WebSocket
 * answers. The options come through a small cache that is renewed when the configuration hands out
 * a new values object. The free functions hold the rules for paths, addresses, origins and dates
 * and keep no state, apart from the date texts cached per thread.
 */
#include "server/application/base_middleware.hpp"

#include <ctime>

#include <array>
#include <chrono>
#include <stdexcept>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "common/logging/levels.hpp"
#include "common/logging/logger.hpp"
#include "common/utils/network.hpp"
#include "common/utils/text.hpp"
#include "server/application/request_context.hpp"
#include "server/config/config.hpp"
#include "server/session/kelm_session.hpp"

namespace vozarerid::application {
namespace {

struct PathMapping {
  std::string_view path;
  std::string_view becomes;
};

// Compared as whole paths: "/depot" is changed, while "/depot/" and anything below it stay as they
// are.
constexpr std::array<PathMapping, 8> kPathMappings = {{
    {"/dav", "/dav/"},
    {"/depot", "/depot/"},
    {"/public", "/public/"},
    {"/repository", "/repository/"},
    {"/workbench", "/workbench/"},
    {"/session/login", "/auth/login"},
    {"/session/logout", "/auth/logout"},
    {"/session/authenticated", "/auth/authenticated"},
}};

constexpr std::string_view kGrafanaProxyPrefix = "/grafana/api/datasources/proxy";
// The daemon's usual port; the CORS origin names it when the Origin header does not say.
constexpr std::string_view kDefaultCorsPort = "4447";
constexpr std::string_view kHttpServerName = "Boost.Beast";

// Fixed for all requests. The allowed origin is missing here because it can depend on the request
// and is added separately.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kCorsHeaders = {{
    {"Access-Control-Allow-Methods", "*"},
    {"Access-Control-Allow-Headers",
     "Accept,Accept-Encoding,Authorization,Connection,Content-Type,Encoding,Host,Origin,X-kelm-session-lifetime,"
     "X-Requested-With"},
    {"Access-Control-Allow-Credentials", "true"},
    {"Access-Control-Expose-Headers",
     "X-Total-Count,X-kelm-user-id,X-kelm-server-role,x-kelm-worker-id,x-kelm-auth-methods"},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kSecurityHeaders = {{
    {"Strict-Transport-Security", "max-age=600; includeSubDomains"},
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
}};

kelm::logging::KELMLogger& base_log() { return kelm::logging::get_logger("vozarerid.application"); }
kelm::logging::KELMLogger& header_log() { return kelm::logging::get_logger(kHeaderLogger); }

// Looks for the exact pair: the name in any case, the value letter by letter. A field with the
// same name but another value does not count, so the default is then added next to it.
bool carries(const Headers& headers, std::string_view name, std::string_view value) {
  for (const auto& [field, text] : headers.fields()) {
    if (text == value && header_name_equal(field, name)) return true;
  }
  return false;
}

// The entry the nearest proxy added: the last one of the last X-Forwarded-For field.
std::optional<std::string_view> last_forwarded_entry(const Headers& headers) {
  // Views into the headers, valid only while those fields are not changed. Later fields overwrite
  // earlier ones, so the last field wins.
  std::optional<std::string_view> last;
  for (const auto& [name, value] : headers.fields()) {
    if (header_name_equal(name, "X-Forwarded-For")) last = value;
  }
  if (!last) return std::nullopt;
  // For "a, b" this gives "b" without the blank; a field without a comma is taken whole. Entries
  // further left were written before the nearest proxy saw the request, so they are not
  // considered.
  const auto comma = last->rfind(',');
  return kelm::utils::trim(comma == std::string_view::npos ? *last : last->substr(comma + 1), kelm::utils::kSpaceAndTab);
}

// Credentials in traced headers: Authorization and Cookie whole, the session id of a session
// cookie.
std::string traced_value(std::string_view name, std::string_view value, bool request) {
  if (request && (header_name_equal(name, "Authorization") || header_name_equal(name, "Cookie"))) {
    return std::string(kelm::logging::SECRET_REPLACEMENT_STRING);
  }
  if (!request && header_name_equal(name, "Set-Cookie")) {
    const std::string prefix = fmt::format("{}=", session::kSessionCookieName);
    if (value.starts_with(prefix)) {
      // Only the value up to the first ";" is replaced. Attributes such as the path or the
      // lifetime stay readable, and a cookie without attributes simply ends after the replacement.
      const auto end = value.find(';');
      return fmt::format("{}{}{}", prefix, kelm::logging::SECRET_REPLACEMENT_STRING,
                         end == std::string_view::npos ? std::string_view() : value.substr(end));
    }
  }
  return std::string(value);
}

void trace_headers(const Request& request, const Response& head) {
  auto& log = header_log();
  // Credentials appear in clear only when the logger is enabled for the SECRET level; at trace
  // level alone they are masked.
  const bool mask = !log.is_enabled_for(kelm::logging::SECRET);
  // Runs when the answer starts, so the path shown is the one after rewriting and not necessarily
  // the one the client sent.
  log.trace("<<< HTTP/{} {} {}", request.http_version, request.method, request.path);
  for (const auto& [name, value] : request.headers.fields()) {
    log.trace("<<< {}: {}", name, mask ? traced_value(name, value, true) : value);
  }
  log.trace(">>> HTTP/{} {}", request.http_version, head.status);
  for (const auto& [name, value] : head.headers.fields()) {
    log.trace(">>> {}: {}", name, mask ? traced_value(name, value, false) : value);
  }
}

}  // namespace

BaseOptions BaseOptions::from_values(const config::OptionValues& values) {
  BaseOptions options;
  for (const auto& network : values.get_string_list("trusted_proxies")) {
    options.trusted_proxies.push_back(kelm::types::parse_ip_network(network, false));
  }
  options.cors_origin = values.get_optional_string("cors_origin");
  // An empty option counts as unset. Otherwise the middleware would send an empty origin instead
  // of deriving one from the request.
  if (options.cors_origin && options.cors_origin->empty()) options.cors_origin.reset();
  options.http_security_headers = values.get_bool("http_security_headers");
  return options;
}

BaseMiddlewareSettings BaseMiddlewareSettings::from_config(const config::Config& config, std::string worker_id,
                                                           std::string version) {
  BaseMiddlewareSettings settings;
  settings.version = std::move(version);
  settings.worker_id = std::move(worker_id);
  settings.server_role = config.get_server_role();
  const auto saml = config.get_optional_string("saml_idp_sso_url");
  // Set but empty counts as not configured, so "saml" is not announced in that case.
  settings.saml_login = saml && !saml->empty();
  // Keeps a reference to the configuration, which must outlive these settings and any middleware
  // built from them. Asking for a snapshot each time is what lets changed values take effect
  // without a restart.
  settings.values = [&config] { return config.snapshot(); };
  return settings;
}

std::optional<std::string> rewritten_path(std::string_view path) {
  if (path.starts_with(kGrafanaProxyPrefix)) {
    // Everything between the prefix and the last segment is dropped:
    // "/grafana/api/datasources/proxy/1/query" becomes "/metrics/grafana/query". The prefix itself
    // contains slashes, so rfind always finds one.
    return fmt::format("/metrics/grafana/{}", path.substr(path.rfind('/') + 1));
  }
  for (const auto& mapping : kPathMappings) {
    if (mapping.path == path) return std::string(mapping.becomes);
  }
  return std::nullopt;
}

std::string normalize_client_address(std::string_view address) {
  const auto parsed = kelm::types::try_parse_ip_address(address);
  // Unmapping makes a client look the same whether it came in over an IPv4 or a dual-stack IPv6
  // socket. Text that does not parse is kept, so the result is not guaranteed to be an address.
  return parsed ? parsed->unmapped().text() : std::string(address);
}

ClientAddress get_client_address(const Scope& scope) {
  if (scope.client.host.empty()) return ClientAddress{};
  return ClientAddress{normalize_client_address(scope.client.host), scope.client.port};
}

std::string cors_origin_from_request(const Headers& headers) {
  std::string host = "localhost";
  // The port in the Host header is dropped; only the Origin header can supply one. Host "box:8080"
  // with an Origin of scheme http and port 3000 gives scheme http, host box and port 3000.
  if (const auto value = headers.get("Host")) host = std::string(value->substr(0, value->find(':')));
  std::string scheme = "https";
  std::string port(kDefaultCorsPort);
  if (const auto origin = headers.get("Origin")) {
    // An Origin that cannot be parsed leaves the defaults for scheme and port in place and is not
    // an error.
    if (const auto url = boost::urls::parse_uri_reference(*origin)) {
      scheme = std::string(url->scheme());
      if (url->has_port()) port = std::string(url->port());
    }
  }
  return fmt::format("{}://{}:{}", scheme, host, port);
}

std::string server_date_text(std::int64_t unix_second) {
  // Fixed English names keep the text independent of the process locale, which strftime would
  // follow. The order matters: tm_wday counts from Sunday as 0 and tm_mon from January as 0.
  static constexpr std::array<std::string_view, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto time = static_cast<std::time_t>(unix_second);
  std::tm tm{};
  ::gmtime_r(&time, &tm);
  // tm_year counts from 1900, hence the addition. Second 0 gives "Thu, 01 Jan 1970 00:00:00 UTC".
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} UTC", kWeekdays.at(static_cast<std::size_t>(tm.tm_wday)),
                     tm.tm_mday, kMonths.at(static_cast<std::size_t>(tm.tm_mon)), tm.tm_year + 1900, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

const ServerDate& get_server_date() {
  // One copy per thread needs no lock. The returned reference stays valid for the life of the
  // thread, but a later call may change the texts behind it, so a caller that keeps them needs a
  // copy.
  thread_local ServerDate cached;
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The test for an empty date covers the first call on a thread, where the stored second is still
  // the initial 0.
  if (now != cached.second || cached.date.empty()) {
    cached = ServerDate{now, std::to_string(now), server_date_text(now)};
  }
  return cached;
}

BaseMiddleware::BaseMiddleware(BaseMiddlewareSettings settings) : settings_(std::move(settings)) {
  // Checked here, because options() calls values without looking whenever options is unset.
  if (!settings_.options && !settings_.values) {
    throw std::invalid_argument("The base middleware needs its options or the configuration's values");
  }
  // From here on only settings_ may be read; the parameter has been moved from. The text has the
  // form "vozarerid <version> (Boost.Beast)".
  default_headers_.add("Server", fmt::format("vozarerid {} ({})", settings_.version, kHttpServerName));
  default_headers_.add("X-kelm-server-role", settings_.server_role);
  default_headers_.add("X-kelm-worker-id", settings_.worker_id);
  default_headers_.add("X-kelm-auth-methods", settings_.saml_login ? "password,saml" : "password");
}

std::shared_ptr<const BaseOptions> BaseMiddleware::options() const {
  // A direct source of options takes precedence and bypasses the cache below.
  if (settings_.options) return settings_.options();
  // The parsed networks are kept until the configuration's values are replaced.
  auto values = settings_.values();
  // Compares the pointers, not the contents. Holding on to the old values object also means that a
  // new one cannot appear at the same address and be taken for it.
  if (values != options_source_ || !options_) {
    // The options are parsed before the source is recorded. If parsing throws, the old pair stays
    // in place and the next call tries again. Requests already running keep the options they hold
    // through their own shared pointer.
    options_ = std::make_shared<const BaseOptions>(BaseOptions::from_values(*values));
    options_source_ = std::move(values);
  }
  return options_;
}

ClientAddress BaseMiddleware::forwarded_client(ClientAddress client, const Headers& headers, const BaseOptions& opts,
                                               bool log) {
  // Without configured proxies the X-Forwarded-For header has no effect, whatever it says.
  if (opts.trusted_proxies.empty() || client.host.empty()) return client;
  const auto address = kelm::types::try_parse_ip_address(client.host);
  const auto forwarded = last_forwarded_entry(headers);
  if (!address || !forwarded) return client;
  bool trusted = false;
  for (const auto& network : opts.trusted_proxies) {
    if (kelm::utils::ip_address_in_network(*address, network)) trusted = true;
  }
  // The header counts only when the direct peer lies in one of the trusted networks; otherwise any
  // client could choose its own address.
  if (!trusted) return client;
  // The entry names Redis keys, session records and log files: only an address is taken.
  if (const auto entry = kelm::types::try_parse_ip_address(*forwarded)) {
    if (log) base_log().debug("Accepting x-forwarded-for header (host={}) from trusted proxy {}", *forwarded, client.host);
    // The header entry has been parsed as a bare address, so the client's port is unknown and is
    // set to 0.
    return ClientAddress{entry->unmapped().text(), 0};
  }
  if (log) {
    base_log().warning("Ignoring x-forwarded-for header (host={}) from trusted proxy {}: not an IP address", *forwarded,
                       client.host);
  }
  return client;
}

boost::asio::awaitable<HeadAccess> BaseMiddleware::check_head(Request& head) const {
  // Logging is off here because the same decision is made again, with logging, when the request
  // itself runs.
  head.scope.client = forwarded_client(get_client_address(head.scope), head.headers, *options(), false);
  co_return HeadAccess::authenticated;
}

boost::asio::awaitable<void> BaseMiddleware::operator()(Request& request, Responder& responder,
                                                        const Endpoint& next) const {
  Scope& scope = request.scope;
  // An id of 0 means that none was given. The mask clears the top bit, so the value stays
  // non-negative when it is cast to a signed integer below. Such an id is unique only among scopes
  // alive at the same time.
  if (scope.request_id == 0) {
    // Requests not numbered by the server are told apart by their scope's address.
    scope.request_id = reinterpret_cast<std::uintptr_t>(&scope) & static_cast<std::uintptr_t>(INT64_MAX);
  }
  if (!request.path.empty()) {
    if (auto path = rewritten_path(request.path)) {
      request.path = std::move(*path);
      // The target has to follow the path, with the query kept: "/depot" with query "a=1" becomes
      // "/depot/?a=1". This happens before next, so routing already sees the new path.
      request.target = request.query.empty() ? request.path : fmt::format("{}?{}", request.path, request.query);
    }
  }

  // Still the address of the direct peer, so behind a proxy the version warning below names the
  // proxy.
  ClientAddress client = get_client_address(scope);
  if (request.http_version != "1.1") {
    const auto agent = request.headers.get("User-Agent");
    base_log().warning("Client '{}' ('{}') is using http version {}", client.host, agent.value_or(""),
                       request.http_version);
  }
  // Taken once and used for the whole request, so a configuration change in the middle cannot mix
  // old and new options in one answer.
  const auto opts = options();
  client = forwarded_client(std::move(client), request.headers, *opts, true);
  scope.client = std::move(client);
  // Code deep inside the request (and work it hands to the pool) reads these; they end with it.
  const RequestScope request_context(static_cast<std::int64_t>(scope.request_id),
                                     scope.client.host.empty() ? std::nullopt
                                                               : std::optional<std::string>(scope.client.host));

  // Worked out before next runs, so the origin comes from the headers as they arrived, whatever
  // later endpoints do to the request.
  const std::string cors_origin = opts->cors_origin ? *opts->cors_origin : cors_origin_from_request(request.headers);
  // Has to be registered before next, since the answer may start inside it. The request is
  // captured by reference and must live until the head is sent, while the options and the origin
  // are copies held by the hook. Hooks run in reverse order, so this one, registered first, sees
  // what inner hooks have added.
  responder.on_start([this, &request, opts, cors_origin](Response& head) {
    add_response_headers(request, *opts, cors_origin, head);
  });
  // Awaited rather than returned, so that the request context above stays alive until everything
  // inside has finished.
  co_await next(request, responder);
}

void BaseMiddleware::add_response_headers(const Request& request, const BaseOptions& options,
                                          const std::string& cors_origin, Response& head) const {
  // A WebSocket acceptance carries only the date and default headers.
  if (head.status != 101) {
    head.headers.add("Access-Control-Allow-Origin", cors_origin);
    for (const auto& [name, value] : kCorsHeaders) head.headers.add(std::string(name), std::string(value));
    if (options.http_security_headers) {
      // A route that sets one itself (downloads send nosniff whatever the options say) keeps its own.
      for (const auto& [name, value] : kSecurityHeaders) {
        if (!head.headers.contains(name)) head.headers.add(std::string(name), std::string(value));
      }
    }
    // Comes before the date and default headers are added, so the trace does not show them;
    // WebSocket acceptances are not traced at all. The level is tested first to spare the loops
    // over all fields when tracing is off.
    if (header_log().is_enabled_for(kelm::logging::TRACE)) trace_headers(request, head);
  }
  // The reference is used at once and no co_await lies in between, so both fields describe the
  // same second.
  const ServerDate& date = get_server_date();
  head.headers.add("date", date.date);
  head.headers.add("x-date-unix-timestamp", date.timestamp);
  for (const auto& [name, value] : default_headers_.fields()) {
    // A default is left out when the head already carries the same name and value, which avoids
    // sending an identical field twice.
    if (!carries(head.headers, name, value)) head.headers.add(name, value);
  }
}

}  // namespace vozarerid::application
