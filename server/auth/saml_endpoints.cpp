/*
 * Runs the HTTP side of SAML single sign-on as five routes. A login spans two requests: the start
 * checks and stores a session, puts its id into the relay state and redirects to the identity
 * provider; the callback finds the same session through that relay state, has the response
 * processed, marks the assertion id as used in Redis and only then fills in the user. Toolkit
 * calls go through in_pool with settings read anew for each request. Checks report failure by
 * throwing, and the login callback route turns such exceptions into one plain 401.
 */
#include "server/auth/saml_endpoints.hpp"

#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "common/async/run_blocking.hpp"
#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/utils/text.hpp"
#include "server/application/websocket_endpoint.hpp"
#include "server/auth/authenticator.hpp"
#include "server/auth/saml.hpp"
#include "server/auth/saml_toolkit.hpp"
#include "server/redis/client.hpp"
#include "server/session/kelm_session.hpp"
#include "server/session/session_manager.hpp"

namespace vozarerid::auth {
namespace {

namespace asio = boost::asio;
using application::Request;
using application::Responder;
using application::Response;
using kelm::exceptions::KelmServiceAuthenticationError;
using kelm::exceptions::ValueError;

constexpr const char* kMicrosoftRoleClaim = "http://schemas.microsoft.com/ws/2008/06/identity/claims/role";

kelm::logging::KELMLogger& saml_endpoint_log() {
  static auto& logger = kelm::logging::get_logger("vozarerid.auth.saml");
  return logger;
}

// The first match wins when a name is repeated. An entry with an empty value gives an empty
// string, not nullopt, so callers can tell it from an absent one.
std::optional<std::string> first_value(const application::QueryParams& params, std::string_view name) {
  for (const auto& [key, value] : params) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// Blocking toolkit work in the pool, or on the loop without one.
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> in_pool(const LoginEndpointParts& parts, F work) {
  // `work` is held by value in this coroutine's frame, and the callers' lambdas own their settings
  // and strings, so nothing they read depends on a caller's locals while the pool runs them.
  if (!parts.pool) co_return work();
  co_return co_await kelm::async::run_blocking(parts.pool, std::move(work));
}

// The stored session of an id named by the client, refused unless it was made for the address of
// this request.
asio::awaitable<std::shared_ptr<session::KELMSession>> own_named_session(const LoginEndpointParts& parts,
                                                                         Request& request, const std::string& id) {
  auto found = co_await parts.sessions->get_session(request.scope.client.host, &request.headers.fields(), id, false);
  if (found->client_addr() != request.scope.client.host) {
    throw KelmServiceAuthenticationError(
        fmt::format("Session of client '{}' requested by '{}'", found->client_addr(), request.scope.client.host));
  }
  co_return found;
}

// Serves error messages only; 0 gives "1970-01-01 00:00:00 UTC". That is 23 characters and a
// terminator, which fit the buffer of 32. gmtime_r fills the local struct, so concurrent calls
// share nothing.
std::string utc_text(std::int64_t seconds) {
  const std::time_t at = static_cast<std::time_t>(seconds);
  std::tm parts{};
  gmtime_r(&at, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

// Takes the first of these attributes that has values and does not merge them: an empty "Role"
// beside a "groupMembership" of {"staff"} gives {"staff"}, while a filled "Role" hides the other
// two. With none of them the list is empty.
std::vector<std::string> roles_of(const SamlLoginResponse& response) {
  for (const char* name : {"Role", kMicrosoftRoleClaim, "groupMembership"}) {
    if (auto found = response.attributes.find(name); found != response.attributes.end() && !found->second.empty()) {
      return found->second;
    }
  }
  return {};
}

Response text_response(int status, std::string content_type, std::string body) {
  return Response{status, {{"Content-Type", std::move(content_type)}}, std::move(body)};
}

Response redirect_response(std::string location) { return Response{307, {{"Location", std::move(location)}}, {}}; }

// Checks a session named by the client before ensure_session gets its id; without a session_id
// parameter both checks are skipped. The id of the resulting session travels in the relay state,
// which is how login_callback finds it again.
asio::awaitable<Response> login_start(const LoginEndpointParts& parts, Request& request) {
  const auto params = application::parse_query(request.query);
  const auto session_id = first_value(params, "session_id");
  const auto redirect = first_value(params, "redirect");
  SamlSettings settings = get_saml_settings(parts.authenticator->options().saml);
  if (session_id) {
    const auto named = co_await own_named_session(parts, request, *session_id);
    if (named->authenticated()) throw KelmServiceAuthenticationError("Session already authenticated");
    // An age of 299 seconds passes, exactly 300 is already too old.
    if (static_cast<std::int64_t>(session::unix_now()) - named->created() >= kSamlSessionMaxAge) {
      throw KelmServiceAuthenticationError("Session too old for a SAML login");
    }
  }
  const auto session = co_await parts.authenticator->ensure_session(request, session_id);
  // Must come before the redirect: the callback is a separate request and looks the session up by
  // its id.
  co_await parts.sessions->store(session, true, false);
  // The target is filtered before it leaves, so an address on another server becomes "/admin", the
  // same as when no redirect was asked for.
  const std::string relay_state =
      relay_state_text(RelayState{session->session_id.value_or(""), saml_redirect_target(redirect.value_or("/admin"))});
  auto build = [settings = std::move(settings), relay_state] { return saml_login_redirect_url(settings, relay_state); };
  std::string url = co_await in_pool(parts, std::move(build));
  co_return redirect_response(std::move(url));
}

// The order matters: session ownership, toolkit processing, expiry, single use, then user and
// group. Each step throws on failure, so the user fields set at the end stay untouched unless all
// of them passed.
asio::awaitable<Response> login_callback(const LoginEndpointParts& parts, Request& request) {
  // The fields are read from the request body, so a request without a form body ends at
  // parse_relay_state, which throws when there is no RelayState.
  const auto form = application::parse_query(request.body);
  const RelayState relay = parse_relay_state(first_value(form, "RelayState"));
  (void)co_await own_named_session(parts, request, relay.session_id);
  co_await parts.authenticator->pre_authenticate(request, relay.session_id);
  // Read only after pre_authenticate has been given the id from the relay state. The user is
  // written to this session at the end.
  const auto session = request.scope.session;

  const auto saml_response = first_value(form, "SAMLResponse");
  // One copy supplies the toolkit settings, the role mappings and the admin group, so these agree
  // with each other across the awaits below.
  const AuthOptions options = parts.authenticator->options();
  SamlSettings settings = get_saml_settings(options.saml);
  // A single clock reading is used both for processing the response and for the remaining
  // lifetime, so the two cannot disagree by a second.
  const std::int64_t now = std::time(nullptr);
  auto process = [settings = std::move(settings), text = saml_response.value_or(""), now] {
    if (text.empty()) throw SamlProcessingError("invalid_binding", "SAML Response not found, Only supported HTTP_POST Binding");
    return process_saml_login_response(settings, text, now);
  };
  std::optional<SamlLoginResponse> processed;
  std::string failure;
  // Only toolkit errors are translated, into a ValueError that carries their codes and reason.
  // Other exceptions pass straight to the route.
  try {
    processed = co_await in_pool(parts, std::move(process));
  } catch (const SamlProcessingError& error) {
    failure = fmt::format("{} {}", error.errors(), error.reason());
  }
  if (!processed) throw ValueError(fmt::format("Failed to process SAML SSO response: {}", failure));

  // An expiry 600 seconds ahead leaves 600, and an expiry equal to `now` leaves 0 and is refused.
  // Without a stated expiry the default of 3600 stands. The value sets how long the assertion id
  // is remembered.
  std::int64_t seconds_left = kSamlDefaultSessionSeconds;
  if (processed->session_not_on_or_after) {
    seconds_left = *processed->session_not_on_or_after - now;
    if (seconds_left <= 0) {
      throw ValueError(fmt::format("SAML SSO response session expired at {}", utc_text(*processed->session_not_on_or_after)));
    }
  }
  if (!processed->authenticated) throw KelmServiceAuthenticationError("SAML SSO not authenticated");

  {
    // Lets each assertion id log in once. NX writes the key only if it is absent, and a nil reply
    // means it was there; as this is one atomic command, two parallel callbacks cannot both
    // succeed. The key outlives the session time by 60 seconds, so 600 left means 660. The id is
    // used up even if the user is refused below, and without Redis no login is possible.
    if (!parts.redis) throw std::logic_error("SAML login without Redis access");
    auto client = co_await parts.redis->async_client();
    const std::string key = parts.redis->key("saml_processed_assertion_ids:" + processed->assertion_id);
    const redis::Reply set = co_await client.command("SET", key, "1", "NX", "EX", seconds_left + 60);
    if (set.is_nil()) {
      throw KelmServiceAuthenticationError(fmt::format("SAML SSO response already processed: '{}'", processed->assertion_id));
    }
  }

  const std::string& username = processed->name_id;
  if (username.empty()) throw KelmServiceAuthenticationError("SAML SSO response has no NameID");
  const auto groups = saml_groups(roles_of(*processed), options.saml.role_group_mappings);
  // saml_groups returns lower-case names, so the configured group has to be lowered too or a name
  // with capitals would never match.
  const std::string admin_group = kelm::utils::to_lower(options.admin_group);
  if (!groups.contains(admin_group)) throw KelmServiceAuthenticationError(fmt::format("Not an admin user '{}'", username));

  // Both post-authentication steps below run on a session that already carries the user, groups
  // and flags, so these setters have to stay ahead of them.
  session->set_username(username);
  session->set_user_groups(groups);
  session->set_is_admin(true);
  session->set_authenticated(true);
  session->set_auth_methods({session::AuthenticationMethod::SAML});
  co_await parts.authenticator->post_user_authenticate(request);
  co_await parts.authenticator->post_authenticate(request);
  co_return text_response(200, "text/html; charset=utf-8", saml_login_success_page(relay.redirect));
}

}  // namespace

std::string saml_login_success_page(std::string_view target) {
  if (target == "close_window") {
    return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Login</title></head>\n<body>\n"
           "<p>The login was successful, you can close this window.</p>\n"
           "<script>window.close();</script>\n</body></html>\n";
  }
  // The target sits inside a quoted attribute; unescaped, a quote in it could end the attribute
  // and add markup to the page.
  return fmt::format(
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" content=\"0; url={}\">"
      "<title>Login</title></head>\n<body></body></html>\n",
      kelm::utils::html_escape(target));
}

// Each handler keeps its own copy of `parts`, so the caller's object may go away. The handlers are
// coroutines that read this capture through the stored lambda, so a route must not be removed
// while one of its requests is suspended.
void add_saml_routes(application::Router& router, const LoginEndpointParts& parts) {
  const auto add = [&router](std::string path, std::vector<std::string> methods, application::Endpoint endpoint) {
    router.routes.emplace_back(application::RouteKind::http, std::move(path), std::move(methods), std::move(endpoint));
  };

  add("/saml/sp-meta.xml", {"GET"}, [parts](Request&, Responder& responder) -> asio::awaitable<void> {
    auto build = [options = parts.authenticator->options().saml] { return get_sp_metadata_xml(options); };
    std::string metadata = co_await in_pool(parts, std::move(build));
    co_await responder.send(text_response(200, "application/xml", std::move(metadata)));
  });

  add("/saml/login", {"GET"}, [parts](Request& request, Responder& responder) -> asio::awaitable<void> {
    Response answer = co_await login_start(parts, request);
    co_await responder.send(std::move(answer));
  });

  add("/saml/logout", {"GET"}, [parts](Request& request, Responder& responder) -> asio::awaitable<void> {
    SamlSettings settings = get_saml_settings(parts.authenticator->options().saml);
    // Without a session the user name is empty. The local session is left in place here and is
    // deleted by the logout callback.
    const std::string username = request.scope.session ? request.scope.session->username() : std::string();
    auto build = [settings = std::move(settings), username] { return saml_logout_redirect_url(settings, username); };
    std::string url = co_await in_pool(parts, std::move(build));
    co_await responder.send(redirect_response(std::move(url)));
  });

  add("/saml/callback/login", {"GET", "POST"}, [parts](Request& request, Responder& responder) -> asio::awaitable<void> {
    // co_await is not allowed inside a catch block, so a failure is noted by leaving `answer`
    // empty, and the failed login is recorded after the handler. The client gets the same 401
    // whatever went wrong; the cause goes to the log only.
    std::optional<Response> answer;
    try {
      answer = co_await login_callback(parts, request);
    } catch (const std::exception& error) {
      saml_endpoint_log().log_exception(kelm::logging::ERROR, std::current_exception(), "SAML login error: {}",
                                        error.what());
    }
    if (!answer) {
      co_await parts.authenticator->failed_logins().post_failed_authenticate(request.scope.client.host);
      answer = text_response(401, "text/plain; charset=utf-8", "Authentication failure");
    }
    co_await responder.send(std::move(*answer));
  });

  add("/saml/callback/logout", {"GET", "POST"}, [parts](Request& request, Responder& responder) -> asio::awaitable<void> {
    try {
      SamlSettings settings = get_saml_settings(parts.authenticator->options().saml);
      auto process = [settings = std::move(settings), query = request.query] {
        process_saml_logout_message(settings, query);
      };
      // `process` returns nothing, so a rejected message shows only as an exception, and the
      // success line is logged only if none was thrown.
      co_await in_pool(parts, std::move(process));
      saml_endpoint_log().info("SAML SLO successful");
    } catch (const SamlProcessingError& error) {
      saml_endpoint_log().error("Failed to process SAML SLO response: {} {}", error.errors(), error.reason());
    } catch (const std::exception& error) {
      saml_endpoint_log().error("SAML logout error: {}", error.what());
    }
    // Runs after success and after a logged failure alike, so the local session ends whatever the
    // provider's message contained.
    if (request.scope.session) co_await parts.sessions->delete_session(*request.scope.session);
    co_await responder.send(redirect_response("/"));
  });
}

}  // namespace vozarerid::auth
