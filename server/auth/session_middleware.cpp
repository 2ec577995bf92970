/*
 * Decides for each request whether it may reach its endpoint, and turns failures into answers.
 * operator() runs handle_request, which goes from maintenance and network checks through session
 * and login to the permission checks and then the endpoint; an exception on that path goes to
 * handle_request_exception. check_head judges a request by its head alone and may already log it
 * in; the session remembered by the Authenticator carries that login over to handle_request.
 * install_session_middleware wires up the session manager, the authenticator and the middleware,
 * which refer to each other by raw pointers and therefore live together in a SessionLayer.
 */
#include "server/auth/session_middleware.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/async/background_tasks.hpp"
#include "common/async/run_blocking.hpp"
#include "common/exceptions/error_answer.hpp"
#include "common/exceptions/errors.hpp"
#include "common/exceptions/http_error.hpp"
#include "common/logging/context.hpp"
#include "common/logging/logger.hpp"
#include "common/logging/secret_filter.hpp"
#include "common/types/json.hpp"
#include "common/utils/base64.hpp"
#include "common/utils/network.hpp"
#include "common/utils/text.hpp"
#include "server/application/request_context.hpp"
#include "server/auth/request_access.hpp"
#include "server/session/session_manager.hpp"

namespace vozarerid::auth {
namespace {

namespace asio = boost::asio;
using application::Headers;
using application::Request;
using application::Responder;
using application::Response;
using kelm::exceptions::HttpError;
using kelm::exceptions::KelmServiceAuthenticationError;
using kelm::exceptions::KelmServicePermissionError;
using kelm::types::Map;
using kelm::types::Value;

kelm::logging::KELMLogger& session_log() { return kelm::logging::get_logger("vozarerid.session"); }

constexpr std::size_t kErrorHeaderChars = 64;
// A WebSocket control frame carries at most 125 bytes, and the close code takes two of them. The
// limit is in bytes, whereas the header and retry limits count characters.
constexpr std::size_t kCloseReasonBytes = 123;
constexpr std::size_t kRetryReasonChars = 100;
constexpr double kSlowSessionHandlingMs = 1000.0;

bool is_xhr(const Headers& headers) {
  const auto requested_with = headers.get("X-Requested-With");
  return requested_with && kelm::utils::to_lower(*requested_with) == "xmlhttprequest";
}

// The challenge header makes a browser open its own password dialog. A script's XMLHttpRequest is
// to handle the 401 itself, so it gets the answer without the challenge.
HttpError unauthorized(const Headers& headers, std::string detail) {
  HttpError::HeaderList extra;
  if (!is_xhr(headers)) {
    for (const auto& field : auth_headers().fields()) extra.push_back(field);
  }
  return HttpError(401, std::move(detail), std::move(extra));
}

// Length of the UTF-8 sequence that starts with this byte; 0 for a byte that starts none.
std::size_t sequence_length(unsigned char byte) {
  // The leading bits give the length: 0xxxxxxx is one byte, 110xxxxx two, 1110xxxx three, 11110xxx
  // four. A continuation byte (10xxxxxx) matches none of them.
  if (byte < 0x80) return 1;
  if ((byte & 0xE0) == 0xC0) return 2;
  if ((byte & 0xF0) == 0xE0) return 3;
  if ((byte & 0xF8) == 0xF0) return 4;
  return 0;
}

// Looks at the structure of the sequences: each first byte must be followed by its number of
// continuation bytes. E2 82 AC passes as one character; E2 82 alone fails, because the sequence
// would reach past the end.
bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = sequence_length(static_cast<unsigned char>(text[i]));
    if (length == 0 || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

// The first `count` characters (code points) of a UTF-8 text.
std::string_view first_characters(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < text.size(); ++n) {
    // A byte that starts no sequence counts as one character, so the loop always moves on. The min
    // below keeps a sequence that is cut off at the end within the text.
    const std::size_t length = std::max<std::size_t>(sequence_length(static_cast<unsigned char>(text[i])), 1);
    i = std::min(text.size(), i + length);
  }
  return text.substr(0, i);
}

// At most `bytes` bytes of a UTF-8 text, never splitting a character.
std::string_view first_bytes(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  // Moves back while the first byte left out is a continuation byte, so the cut falls in front of
  // a whole character. "ab" followed by E2 82 AC, cut to 4 bytes, goes from 4 over 3 to 2 and
  // leaves "ab".
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// Used for texts that go into a header or a close reason, where a line break would end the value
// or look like the start of another line. Tabs go as well; bytes from 0x80 stay, so UTF-8 text is
// kept whole.
std::string without_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // char may be signed; without the cast, bytes from 0x80 would be negative, count as below 0x20
    // and be dropped.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) continue;
    out += c;
  }
  return out;
}

// Returns the first match as it stands, without percent-decoding. A name without "=" is present
// but empty: in "a&b=1", a gives an empty string, b gives "1" and c gives none.
std::optional<std::string> query_parameter(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name) return std::string(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

bool in_maintenance_exceptions(const std::string& address, const std::vector<std::string>& networks) {
  for (const std::string& network : networks) {
    // The try sits inside the loop, so one entry that cannot be read does not keep the later ones
    // from being looked at.
    try {
      if (kelm::utils::ip_address_in_network(address, network)) return true;
    } catch (const std::exception&) {
      // An address that does not parse lies in no network.
    }
  }
  return false;
}

// The Basic credentials of the Authorization header; none for any other header or none at all.
// Only a lookup: credentials that cannot be read are judged (and counted) by the login.
std::optional<BasicAuth> readable_basic(const Headers& headers) {
  const auto authorization = headers.get("Authorization");
  if (!authorization || !authorization->starts_with("Basic ")) return std::nullopt;
  try {
    // This also registers the credentials as secrets of the current task, so they are masked in
    // its log from here on.
    HeaderAuth credentials = get_header_auth(headers);
    if (auto* basic = std::get_if<BasicAuth>(&credentials)) return std::move(*basic);
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// A remembered session: its id, the user it was logged in as, and whether it is left only for the
// request whose head logged it in (a login by a one-time secret, which no other call may reuse).
struct RememberedSession {
  std::string session_id;
  std::string username;
  bool for_one_request = false;
};

// Ends a remembered text, whose form is "id\nuser" or "id\nuser\nonce". The leading line break
// keeps a user name such as "bonce" from being taken for the mark.
constexpr std::string_view kForOneRequest = "\nonce";

std::optional<RememberedSession> remembered_session(Authenticator* authenticator, const std::string& client,
                                                    const BasicAuth& basic) {
  if (authenticator == nullptr) return std::nullopt;
  std::optional<std::string> text = authenticator->remembered_session(client, basic.username, basic.password);
  if (!text) return std::nullopt;
  RememberedSession remembered;
  // The mark has to come off before the split, or it would end up in the user name.
  // "s1\njane\nonce" gives the id "s1", the user "jane" and for_one_request.
  if (text->ends_with(kForOneRequest)) {
    remembered.for_one_request = true;
    text->resize(text->size() - kForOneRequest.size());
  }
  const auto newline = text->find('\n');
  // A text without a separator counts as nothing remembered, which merely leads to an ordinary
  // login.
  if (newline == std::string::npos) return std::nullopt;
  remembered.session_id = text->substr(0, newline);
  remembered.username = text->substr(newline + 1);
  return remembered;
}

// Whether a login may stand for later calls with the same credentials: not when a one-time
// password or a TOTP code was part of it.
bool reusable_login(const session::KELMSession& session) {
  const auto& methods = session.auth_methods();
  return !methods.contains(session::AuthenticationMethod::PASSWORD_ONETIME) &&
         !methods.contains(session::AuthenticationMethod::TOTP);
}

// Remembers the session that Basic credentials logged in: for later calls, or only for the
// request whose head logged in with a one-time secret.
void remember_login(Authenticator& authenticator, const std::string& client, const BasicAuth& basic,
                    const std::shared_ptr<session::KELMSession>& session, bool from_head) {
  if (!session || !session->authenticated() || !session->session_id) return;
  const bool reusable = reusable_login(*session);
  // A login with a one-time secret made by handle_request is not kept, as its request is already
  // being served. One made by check_head must be kept, or the same request would try the used-up
  // secret a second time.
  if (!reusable && !from_head) return;
  std::string text = *session->session_id + "\n" + session->username();
  if (!reusable) text += kForOneRequest;
  // Stored under the same client, user name and password that remembered_session passes when it
  // looks the session up.
  authenticator.remember_session(client, basic.username, basic.password, std::move(text));
}

// The path lower-cased, cut at "#" and without trailing "/".
std::string admin_page(std::string_view path) {
  // "/Admin/#/hosts" becomes "/admin", and "/" becomes an empty string.
  std::string page = kelm::utils::to_lower(path.substr(0, path.find('#')));
  while (!page.empty() && page.back() == '/') page.pop_back();
  return page;
}

}  // namespace

const Headers& auth_headers() {
  static const Headers headers{{std::string(kelm::exceptions::kAuthenticateHeader),
                                std::string(kelm::exceptions::kAuthenticateChallenge)}};
  return headers;
}

// Callers depend on the kind of exception: a missing header or an unknown scheme throws HttpError
// 401, while Basic credentials that cannot be read throw KelmServiceAuthenticationError, which
// handle_request passes on to be counted as a failed login. The scheme name must have this exact
// spelling.
HeaderAuth get_header_auth(const Headers& headers) {
  const auto authorization = headers.get("Authorization");
  if (!authorization) throw unauthorized(headers, "Authorization header missing");
  const std::string_view value = *authorization;
  if (value.starts_with("Basic ")) {
    const std::string_view encoded = value.substr(6);
    // A client's credentials are masked in what its own request logs, never kept process-wide.
    kelm::logging::add_task_secrets({encoded});
    const auto decoded = kelm::utils::base64_decode(encoded);
    if (!decoded) throw KelmServiceAuthenticationError("Invalid base64 in Basic credentials");
    if (!valid_utf8(*decoded)) throw KelmServiceAuthenticationError("Basic credentials are not valid UTF-8");
    // A hardware address as user name keeps its five colons.
    const bool six_colons = std::count(decoded->begin(), decoded->end(), ':') == 6;
    // "aa:bb:cc:dd:ee:ff:key" has six colons and is split at the last. Otherwise the first colon
    // splits, so that a password may contain colons: "jane:a:b" gives the user "jane" and the
    // password "a:b".
    const std::size_t split = six_colons ? decoded->rfind(':') : decoded->find(':');
    if (split == std::string::npos) throw KelmServiceAuthenticationError("Basic credentials without ':'");
    BasicAuth basic{decoded->substr(0, split), decoded->substr(split + 1)};
    // The encoded form was registered above, but the decoded password is a different text and
    // needs an entry of its own.
    kelm::logging::add_task_secrets({basic.password});
    return basic;
  }
  if (value.starts_with("Bearer ")) {
    BearerAuth bearer{std::string(value.substr(7))};
    kelm::logging::add_task_secrets({bearer.token});
    return bearer;
  }
  throw unauthorized(headers, "Authorization method unsupported");
}

// Returns the first cookie whose name matches, ignoring case. The value is lower-cased too and may
// be empty, so a result is not yet a usable id; check_head tests for that.
std::optional<std::string> get_session_id_from_headers(const Headers& headers) {
  const auto cookie = headers.get("Cookie");
  if (!cookie) return std::nullopt;
  std::string_view rest = *cookie;
  while (true) {
    const std::size_t semicolon = rest.find(';');
    const std::string_view piece = rest.substr(0, semicolon);
    const std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos &&
        kelm::utils::to_lower(kelm::utils::trim(piece.substr(0, eq), kelm::utils::kSpaceAndTab)) == session::kSessionCookieName) {
      return kelm::utils::to_lower(kelm::utils::trim(piece.substr(eq + 1), kelm::utils::kSpaceAndTab));
    }
    // Needed for the last piece: npos + 1 is 0, so remove_prefix would take nothing away and the
    // loop would never end.
    if (semicolon == std::string_view::npos) break;
    rest.remove_prefix(semicolon + 1);
  }
  return std::nullopt;
}

std::optional<std::string> session_id_from_query(std::string_view path, std::string_view query) {
  // Only the browser's leg of single sign-on is handed a session id in a link; accepted on any
  // path, a link would be enough to plant a known id in someone else's browser.
  if (path != kSamlLoginPath) return std::nullopt;
  return query_parameter(query, "session_id");
}

// The order of the tests decides. Public prefixes come first, which makes "/auth/login" public
// although "/auth" asks for a login. A path that matches nothing falls through to the
// administrator role, so a new endpoint stays closed until a rule opens it.
std::string_view required_access_role(std::string_view path, std::string_view method,
                                      const std::vector<std::string>& public_path) {
  if (path == "/" || std::any_of(public_path.begin(), public_path.end(),
                                 [&](const std::string& prefix) { return path.starts_with(prefix); })) {
    return ACCESS_ROLE_PUBLIC;
  }
  for (std::string_view prefix : {"/rpc", "/monitoring", "/messagebus", "/file-transfer", "/auth"}) {
    if (path.starts_with(prefix)) return ACCESS_ROLE_AUTHENTICATED;
  }
  // Reading the depot takes a login only; methods that write fall through to the administrator
  // role.
  if (path.starts_with("/depot") &&
      (method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "PROPFIND")) {
    return ACCESS_ROLE_AUTHENTICATED;
  }
  return ACCESS_ROLE_ADMIN;
}

// The entries act as prefixes in required_access_role. With "public-folder" disabled, both /public
// and /dav/public are left out, and these paths then need the administrator role like any other
// without a rule.
std::vector<std::string> default_public_paths(const std::vector<std::string>& disabled_features) {
  std::vector<std::string> paths{"/auth/login",   "/auth/logout",      "/auth/saml",       "/auth/saml/sp-meta.xml",
                                 "/auth/session_id", "/auth/wait_authenticated", "/favicon.ico", "/login",
                                 "/ssl/ca-certs.pem", "/ssl/kelm-ca-cert.pem", "/static", "/welcome"};
  auto disabled = [&](std::string_view feature) {
    return std::find(disabled_features.begin(), disabled_features.end(), feature) != disabled_features.end();
  };
  if (!disabled("status-page")) paths.emplace_back("/status");
  if (!disabled("public-folder")) {
    paths.emplace_back("/public");
    paths.emplace_back("/dav/public");
  }
  return paths;
}

// Control characters are removed before the cut, so they do not use up any of the 64 characters.
std::string error_header_value(std::string_view text) {
  return std::string(first_characters(without_controls(text), kErrorHeaderChars));
}

// Maps an HTTP status to a close code: 503 to 1013 (try again later), 500 to 1011 (internal error)
// and anything else to 1008 (policy violation).
WebSocketClose websocket_close_for(int status, std::string_view text, std::optional<std::string_view> retry_after) {
  WebSocketClose close;
  const std::string clean = without_controls(text);
  if (status == 503) {
    close.code = 1013;
    // The Retry-After line must survive the cut, so the error text gives way.
    const std::string line = "\nRetry-After: " + without_controls(retry_after.value_or(""));
    const std::string_view reason = first_characters(clean, kRetryReasonChars);
    // For a value of "60" the line has 16 bytes, which leaves 107 for the error text. The
    // comparison prevents an unsigned underflow when the line alone fills the frame; the text then
    // gets no room and the line itself is cut.
    const std::size_t room = line.size() < kCloseReasonBytes ? kCloseReasonBytes - line.size() : 0;
    close.reason = std::string(first_bytes(reason, room)) + std::string(first_bytes(line, kCloseReasonBytes));
    return close;
  }
  close.code = status == 500 ? 1011 : 1008;
  close.reason = std::string(first_bytes(clean, kCloseReasonBytes));
  return close;
}

kelm::exceptions::ErrorAnswer error_answer(const std::exception_ptr& error, const Request& request) {
  kelm::exceptions::ErrorContext context;
  context.xml_http_request = is_xhr(request.headers);
  context.routine_probe =
      (request.method == "MKCOL" && kelm::utils::to_lower(request.path).ends_with("/system volume information")) ||
      (request.method == "PROPFIND" && request.path == "/");
  return kelm::exceptions::error_answer(error, context);
}

SessionMiddleware::SessionMiddleware(SessionMiddlewareSettings settings) : settings_(std::move(settings)) {}

// The list is fetched through the function on each call, so a changed option counts from the next
// request on. A missing function is a mistake in the wiring, not in the request, hence
// logic_error.
std::vector<std::string> SessionMiddleware::networks() const {
  if (!settings_.networks) throw std::logic_error("Session middleware without networks");
  return settings_.networks();
}

asio::awaitable<void> SessionMiddleware::operator()(Request& request, Responder& responder,
                                                    const application::Endpoint& next) const {
  auto context = kelm::logging::set_context(Value(Map{{"client_address", request.scope.client.host}}), false);
  // co_await is not allowed inside a catch handler, so the exception is kept here and answered
  // once the handler has been left.
  std::exception_ptr failure;
  try {
    co_await handle_request(request, responder, next);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_await handle_request_exception(failure, request, responder);
  context.restore();
}

// Each check refuses by throwing, and operator() turns that into the answer. The session and the
// required role are put into request.scope on the way, where addons and the endpoint find them.
asio::awaitable<void> SessionMiddleware::handle_request(Request& request, Responder& responder,
                                                        const application::Endpoint& next) const {
  const std::string& client = request.scope.client.host;
  // Maintenance is tested first, so a refused request causes no session lookup and no login.
  // Clients in an excepted network go on as usual.
  if (settings_.app_state) {
    const auto state = settings_.app_state();
    if (state && state->type == application::AppStateType::maintenance &&
        !in_maintenance_exceptions(client, state->address_exceptions)) {
      throw HttpError(503, state->message, {{"Retry-After", std::to_string(state->retry_after)}});
    }
  }

  const auto started = std::chrono::steady_clock::now();
  // Held in an optional so that it can be ended at a chosen point, before the endpoint runs.
  std::optional<application::ServerTiming> timing;
  timing.emplace("session_handling");
  // Starts out empty: a login made by check_head is found through the remembered session, not
  // through the scope.
  request.scope.session = nullptr;

  // An empty list means no restriction. The lambda has copies of the address and the list, so it
  // depends on nothing in this coroutine while it runs in the pool.
  if (auto allowed = networks(); !allowed.empty()) {
    auto decision = [client, allowed]() { check_network(client, allowed); };
    if (settings_.pool) {
      co_await kelm::async::run_blocking(settings_.pool, std::move(decision));
    } else {
      decision();
    }
  }

  const RequestAccess access = request_access(request.path, request.method, request.headers, settings_.public_path);
  const std::string_view role = access.rule.role;
  request.scope.required_access_role = std::string(role);

  // An id in the query, accepted only on the SAML login path, takes precedence over the cookie.
  std::optional<std::string> session_id = session_id_from_query(request.path, request.query);
  if (!session_id) session_id = get_session_id_from_headers(request.headers);
  // Credentials are tried on public paths too, so that a known user is recognised there; a failure
  // is then only logged.
  const bool do_auth = role != ACCESS_ROLE_PUBLIC || request.headers.contains("Authorization");
  // Basic credentials without a session id go on in the session they logged in lately; while they
  // log in from this address, other requests with them wait for that login (the turn).
  std::optional<BasicAuth> basic = do_auth ? readable_basic(request.headers) : std::nullopt;
  std::optional<RememberedSession> remembered;
  std::unique_ptr<Authenticator::LoginTurn> turn;
  if (!session_id && basic && settings_.authenticator != nullptr) {
    remembered = remembered_session(settings_.authenticator, client, *basic);
    if (!remembered) {
      turn = co_await settings_.authenticator->login_turn(client, basic->username, basic->password);
      // Looked up a second time, because the login that this request waited for may have stored
      // its session in the meantime.
      remembered = remembered_session(settings_.authenticator, client, *basic);
    }
    if (remembered) {
      session_id = remembered->session_id;
      // No login is needed any more, so the turn is given back at once and other waiting requests
      // can go on.
      turn.reset();
      // An entry for one request is removed as soon as it is taken, so a second request with the
      // same secret does not find it.
      if (remembered->for_one_request) settings_.authenticator->forget_session(client, basic->username, basic->password);
    }
  }

  bool authenticated_before = false;
  // A request on a public path outside /auth, with neither a session id nor credentials, gets no
  // session; scope.session stays null for it, and the code below has to allow for that.
  if (session_id || do_auth || request.path.starts_with("/auth")) {
    if (settings_.sessions == nullptr) throw std::logic_error("Session middleware without session manager");
    auto found = co_await settings_.sessions->get_session(client, &request.headers.fields(), session_id);
    // The manager may hand back another session than the one asked for, so the id, the login and
    // the user name must all still match what was remembered.
    if (remembered && (found->session_id != remembered->session_id || !found->authenticated() ||
                       found->username() != remembered->username)) {
      // Ended, or logged in anew since: the credentials are checked again, in a session of their own.
      settings_.authenticator->forget_session(client, basic->username, basic->password);
      remembered.reset();
      // The earlier turn was never taken or has been given back, so a new one is needed before the
      // login below.
      turn = co_await settings_.authenticator->login_turn(client, basic->username, basic->password);
      found = co_await settings_.sessions->get_session(client, &request.headers.fields(), std::nullopt);
    }
    request.scope.session = found;
    authenticated_before = found->authenticated();
    // The remembered login stands for the secret only: this request's agent, console version and
    // address pass the checks of a login all the same (its lifetime header reached the session).
    if (remembered) co_await settings_.authenticator->recheck(request);
  }

  // An addon that returns true has dealt with the request completely: the login, the permission
  // checks and the endpoint below are skipped, so it must do whatever checks its paths need. With
  // false the request takes the normal way.
  if (request.path.starts_with("/addons") && settings_.addons) {
    if (auto addon = settings_.addons(request.path)) {
      if (co_await addon->handle_request(request, responder)) co_return;
    }
  }
  // Read from the scope only now, so that a role which the addon has set for this request counts.
  const std::string current_role = request.scope.required_access_role;
  const auto& session = request.scope.session;

  if (do_auth && session && (session->username().empty() || !session->authenticated())) {
    // Kept and not thrown on at once: the turn has to be given back first, and on a public path
    // the request goes on without a login.
    std::exception_ptr failure;
    try {
      std::optional<HeaderAuth> credentials;
      // Only the text leaves the inner handler, because refuse_credentials has to be awaited and a
      // catch handler cannot do that.
      std::string unreadable;
      try {
        credentials = get_header_auth(request.headers);
      } catch (const KelmServiceAuthenticationError& error) {
        unreadable = error.message();
      }
      if (settings_.authenticator == nullptr) throw std::logic_error("Session middleware without authenticator");
      if (!credentials) {
        // Unreadable credentials are a failed login like wrong ones: counted towards the block.
        co_await settings_.authenticator->refuse_credentials(request, std::move(unreadable));
      } else if (const auto* given = std::get_if<BasicAuth>(&*credentials)) {
        co_await settings_.authenticator->authenticate(request, given->username, given->password);
        // Stored while the turn is still held, so the requests waiting for it find this session on
        // their second lookup.
        remember_login(*settings_.authenticator, client, *given, request.scope.session, false);
      } else {
        // Bearer tokens are not remembered and take no turn; both exist for Basic credentials
        // only.
        co_await settings_.authenticator->authenticate(request, "", std::get<BearerAuth>(*credentials).token, true);
      }
    } catch (...) {
      failure = std::current_exception();
    }
    turn.reset();
    if (failure && current_role != ACCESS_ROLE_PUBLIC) std::rethrow_exception(failure);
    if (failure) session_log().debug("Authentication on a public path failed: {}", kelm::exceptions::exception_text(failure));
  }

  if (current_role == ACCESS_ROLE_ADMIN) {
    const auto& current = request.scope.session;
    if (!current) {
      throw KelmServicePermissionError(fmt::format("No admin permissions {} {}", request.method, request.path));
    }
    // The administrators' WebSocket endpoints forbid a known caller outright (403): a browser
    // cannot log in again on a WebSocket opening anyway. So does a COPY or MOVE: the known caller
    // may well read its source.
    std::optional<int> status;
    if ((request.path.starts_with("/ws/") || access.destination) && current->authenticated()) status = 403;
    if (!current->is_admin()) {
      throw KelmServicePermissionError(
          fmt::format("Not an admin user '{}' {} {}", current->username(), request.method, request.path), status);
    }
    // Read-only administrators only read, on every administrator path (JSON-RPC judges its calls
    // itself). Logging in again changes nothing: 403.
    if (access.changes && current->is_read_only()) {
      throw KelmServicePermissionError(
          fmt::format("Read-only admin user '{}' {} {}", current->username(), request.method, request.path), 403);
    }
    // A session with a non-empty host_id passes without the group. Any other administrator must
    // belong to the file-admin group, whose name is fetched anew for each request.
    if (access.rule.file_admin && (!current->host_id() || current->host_id()->empty())) {
      if (!settings_.file_admin_group) throw std::logic_error("Session middleware without file-admin group");
      const std::string group = settings_.file_admin_group();
      if (!current->user_groups().contains(group)) {
        throw KelmServicePermissionError(fmt::format("Not a file admin user '{}'", current->username()), status);
      }
    }
  }

  // Ended before the endpoint is called, so that its running time does not count as session
  // handling.
  timing.reset();
  const double elapsed =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  // Only requests that came with a logged-in session are reported, so the time a login takes does
  // not set off the warning.
  if (authenticated_before && elapsed > kSlowSessionHandlingMs) session_log().warning("Session handling took {:0.2f}ms", elapsed);

  // Runs when the head of the answer goes out and not now, so what the endpoint changes in the
  // session or in scope.response_headers is still included. Headers of the scope are set last and
  // replace those of the same name. The request is held by reference and must live until then.
  responder.on_start([&request](Response& head) {
    if (request.scope.session) request.scope.session->add_session_headers(head.headers);
    if (request.scope.response_headers) {
      for (const auto& [name, value] : request.scope.response_headers->fields()) head.headers.set(name, value);
    }
  });
  co_await next(request, responder);
}

asio::awaitable<void> SessionMiddleware::handle_request_exception(std::exception_ptr error, Request& request,
                                                                  Responder& responder) const {
  session_log().debug("Handle request exception {}", kelm::exceptions::exception_text(error));
  // The addon responsible for the path gets the first say; when it returns true, neither the
  // logging nor the answer below takes place.
  if (request.path.starts_with("/addons") && settings_.addons) {
    if (auto addon = settings_.addons(request.path)) {
      if (co_await addon->handle_request_exception(error, request, responder)) co_return;
    }
  }
  const kelm::exceptions::ErrorAnswer answer = error_answer(error, request);
  switch (answer.log_level) {
    case kelm::exceptions::ErrorLogLevel::debug:
      session_log().debug("{}", kelm::exceptions::exception_text(error));
      break;
    case kelm::exceptions::ErrorLogLevel::warning:
      session_log().warning("{}", kelm::exceptions::exception_text(error));
      break;
    case kelm::exceptions::ErrorLogLevel::error:
      session_log().log_exception(kelm::logging::ERROR, error, "Error while handling {} {}", request.method, request.path);
      break;
  }
  // Tested only after the logging above, so an error that can no longer be sent is still recorded.
  if (responder.started()) {
    // The answer has begun (or the WebSocket was accepted): nothing more can be said.
    session_log().debug("Answer of {} {} already started, error not sent", request.method, request.path);
    co_return;
  }
  Headers headers;
  for (const auto& [name, value] : answer.headers) headers.add(name, value);
  headers.set("x-kelm-error", error_header_value(answer.refusal));

  const auto upgrade = request.headers.get("Upgrade");
  if (request.websocket && upgrade && *upgrade == "websocket") {
    // The refusal is the HTTP answer to the upgrade; the connection ends with it, so no close
    // frame follows.
    Response refusal{answer.status, std::move(headers), "ERROR XYZ AAAA"};
    co_await responder.send(std::move(refusal));
    co_return;
  }

  Response response{answer.status, std::move(headers), {}};
  if (request.scope.session) request.scope.session->add_session_headers(response.headers);
  const auto accept = request.headers.get("Accept");
  // The first match decides: JSON-RPC paths get an answer of that shape whatever Accept says, then
  // come clients that ask for JSON, then the login redirect for the two administrator pages, and
  // plain text for the rest.
  if (request.path.starts_with("/rpc")) {
    response.headers.set("Content-Type", "application/json");
    // The id is null because the failure belongs to the HTTP request as a whole and not to one
    // call in it.
    response.body = kelm::types::json_encode(Value(Map{{"id", Value()}, {"result", Value()}, {"error", answer.refusal}}));
  } else if (accept && accept->find("application/json") != std::string_view::npos) {
    response.headers.set("Content-Type", "application/json");
    response.body = kelm::types::json_encode(Value(Map{{"error", answer.refusal}}));
  } else if (answer.status == 401 && (admin_page(request.path) == "/admin" || admin_page(request.path) == "/admin/grafana")) {
    // The browser goes to the login page and takes the wanted path along: "/admin" leads to
    // "/login?redirect=/admin". The path is used as requested; admin_page serves only for the
    // comparison.
    response.status = 307;
    response.headers.set("Location", "/login?redirect=" + request.path);
  } else {
    response.headers.set("Content-Type", "text/plain; charset=utf-8");
    response.body = answer.refusal;
  }
  co_await responder.send(std::move(response));
}

// Says whether the caller is logged in, before the request itself is handled. Refused credentials
// give `unauthenticated` and no error, since refusing the request is left to handle_request.
asio::awaitable<application::HeadAccess> SessionMiddleware::check_head(Request& head) const {
  using application::HeadAccess;
  const std::string client = head.scope.client.host;
  std::optional<std::string> session_id = session_id_from_query(head.path, head.query);
  if (!session_id) session_id = get_session_id_from_headers(head.headers);
  // No user name is asked for here: whoever holds the id of a logged-in session counts as its
  // user.
  if (session_id && !session_id->empty() && co_await session_logged_in(client, *session_id, std::nullopt)) {
    co_return HeadAccess::authenticated;
  }
  // Credentials count once verified: Basic credentials that logged a session in lately, while
  // that session stands, or that log one in now. Heads with the same credentials that come
  // together wait for the first one's login and then find its session.
  const auto basic = readable_basic(head.headers);
  if (!basic || settings_.authenticator == nullptr) co_return HeadAccess::unauthenticated;
  std::unique_ptr<Authenticator::LoginTurn> turn;
  auto remembered = remembered_session(settings_.authenticator, client, *basic);
  if (!remembered) {
    turn = co_await settings_.authenticator->login_turn(client, basic->username, basic->password);
    remembered = remembered_session(settings_.authenticator, client, *basic);
  }
  // The user name is compared as well, so a session that has since been logged in as somebody else
  // does not count.
  if (remembered && co_await session_logged_in(client, remembered->session_id, remembered->username)) {
    co_return HeadAccess::authenticated;
  }
  // A body of unknown length is read under the small limit and its credentials are checked with
  // the request, where a failure is counted: checked here as well, it would count twice.
  if (!head.headers.contains("Content-Length")) co_return HeadAccess::unauthenticated;
  // Emptied first, so that the session read after the login can only be one that this login has
  // put there.
  head.scope.session = nullptr;
  try {
    co_await settings_.authenticator->authenticate(head, basic->username, basic->password);
  } catch (const std::exception& error) {
    session_log().debug("Credentials on the head of {} {} refused: {}", head.method, head.path, error.what());
    co_return HeadAccess::unauthenticated;
  }
  const auto& logged_in = head.scope.session;
  // A session without an id could not be found again by handle_request, so it does not count as a
  // login.
  if (!logged_in || !logged_in->authenticated() || !logged_in->session_id) co_return HeadAccess::unauthenticated;
  // The request goes on in this session (handle_request finds it remembered).
  remember_login(*settings_.authenticator, client, *basic, logged_in, true);
  co_return HeadAccess::authenticated;
}

asio::awaitable<bool> SessionMiddleware::session_logged_in(const std::string& client, const std::string& session_id,
                                                           std::optional<std::string> username) const {
  if (settings_.sessions == nullptr) co_return false;
  // The user name was passed by value and lives in the coroutine's frame, so the captured
  // reference stays valid across the co_await below. client and session_id are references, which
  // the caller must keep alive until the result is there.
  auto matches = [&username](const session::KELMSession& session) {
    return session.authenticated() && (!username || session.username() == *username);
  };
  if (const auto it = settings_.sessions->sessions.find(session_id); it != settings_.sessions->sessions.end()) {
    // A session held by this worker settles the matter even if it does not match; the store is not
    // asked in that case.
    co_return matches(*it->second);
  }
  // A session of another worker: read, not taken into this worker's cache (the request may
  // still be refused).
  session::KELMSession stored(client, nullptr, session_id);
  const bool found = co_await settings_.sessions->load(stored);
  // A stored record is not enough: it must also be unexpired and logged in, as the given user if
  // one was named.
  co_return found && !stored.expired() && matches(stored);
}

// Defined here, where the session manager and the authenticator are complete types, as unique_ptr
// needs in order to delete them.
SessionLayer::~SessionLayer() = default;

// Creates the parts in the order in which they depend on each other: sessions, authenticator,
// middleware. The app's callbacks share ownership of the middleware, but not of the session
// manager and authenticator it points to, so the caller must keep the returned layer for as long
// as the app can run.
std::shared_ptr<SessionLayer> install_session_middleware(application::VozareridApp& app, SessionLayerSettings settings) {
  if (!settings.options || !settings.redis) throw std::invalid_argument("Session layer without options or Redis");
  // Copied into the lambdas below, which call get() each time they are used, so changed options
  // reach the running middleware without a new installation.
  const AuthOptionsSource options = *settings.options;
  if (options.get()->recover_clients) {
    session_log().warning("Option recover-clients is on: any peer with a kelmclientd user agent that names an unused host id "
                  "becomes a client with the key it sends");
  }
  auto layer = std::make_shared<SessionLayer>();
  session::SessionManagerSettings session_settings;
  session_settings.redis = *settings.redis;
  session_settings.options = std::move(settings.session_options);
  session_settings.cache_versions = settings.cache_session_versions;
  // The block check of calls with remembered Basic credentials reads the same cache.
  session_settings.tracked_prefixes = {blocked_keys_prefix(*settings.redis)};
  session_settings.publish = [](const std::shared_ptr<session::KELMSession>& session) {
    application::contextvar_client_session.set(session);
  };
  layer->sessions = std::make_unique<session::SessionManager>(std::move(session_settings));

  AuthenticatorParts parts;
  parts.backend = settings.backend;
  parts.options = [options] { return *options.get(); };
  parts.redis = settings.redis;
  parts.pool = settings.pool;
  parts.sessions = layer->sessions.get();
  layer->authenticator = std::make_unique<Authenticator>(std::move(parts));

  SessionMiddlewareSettings middleware;
  middleware.public_path = std::move(settings.public_path);
  middleware.networks = [options] { return options.get()->guards.networks; };
  middleware.file_admin_group = [options] { return options.get()->file_admin_group; };
  middleware.app_state = std::move(settings.app_state);
  middleware.sessions = layer->sessions.get();
  middleware.authenticator = layer->authenticator.get();
  middleware.pool = settings.pool;
  middleware.addons = settings.addons;
  layer->middleware = std::make_shared<const SessionMiddleware>(std::move(middleware));

  // Both lambdas hold a share of the middleware, because the coroutines they return work on that
  // object and need it until they end.
  std::shared_ptr<const SessionMiddleware> run = layer->middleware;
  app.add_middleware(
      std::string(kSessionMiddleware),
      [run](Request& request, Responder& responder, const application::Endpoint& next) {
        return (*run)(request, responder, next);
      },
      [run](Request& head) { return run->check_head(head); });
  session::SessionManager* sessions = layer->sessions.get();
  // The manager is reset before its task starts, so the task does not meet leftovers of an earlier
  // run. The task goes to the background, so startup does not wait for it. The captured pointer
  // lives in the lambda and not in the coroutine's frame, so the step must stay in the list while
  // it runs.
  app.startup_steps.push_back([sessions]() -> asio::awaitable<void> {
    sessions->reset();
    const auto executor = co_await asio::this_coro::executor;
    kelm::async::create_background_task(sessions->manager_task(), executor, "session_manager");
  });
  app.shutdown_steps.push_back([sessions]() -> asio::awaitable<void> { co_await sessions->stop(true); });
  return layer;
}

}  // namespace vozarerid::auth
