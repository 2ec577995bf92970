/*
 * Serves explicit login and logout, hands out session ids and answers whether a session is
 * authenticated, at once or after a bounded wait. The handlers share no state of their own: the
 * session in the request scope carries the result, the authenticator changes it, and the session
 * manager stores, refreshes or deletes it. A waiting request therefore learns of a login made by
 * another request by reading the stored session again. The manager and the authenticator are held
 * as plain pointers and must outlive the router.
 */
#include "server/auth/login_endpoints.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/types/json.hpp"
#include "server/auth/authenticator.hpp"
#include "server/auth/saml_endpoints.hpp"
#include "server/rest/rest.hpp"
#include "server/session/session_manager.hpp"

namespace vozarerid::auth {
namespace {

namespace asio = boost::asio;
using application::Request;
using kelm::types::Map;
using kelm::types::Value;
using rest::RESTResponse;
using rest::RestResult;

struct LoginData {
  std::string username;
  std::string password;
  std::optional<std::string> mfa_otp;
};

// Turns the body into login fields or throws RequestValidationError, so that a malformed request
// is answered as such and never reaches the authenticator.
LoginData login_data(std::string_view body) {
  Value parsed;
  try {
    parsed = kelm::types::json_decode(body);
  } catch (const std::exception& error) {
    throw rest::RequestValidationError(std::string("Invalid JSON body: ") + error.what());
  }
  if (!parsed.is_map()) throw rest::RequestValidationError("The body must be a JSON object");
  const auto& map = parsed.as_map();
  LoginData data;
  // Each name is paired with the field it fills, so both get the same check. The user name is
  // checked first and is the one reported when both are missing.
  for (auto [name, target] : {std::pair<const char*, std::string*>{"username", &data.username},
                              {"password", &data.password}}) {
    const Value* value = map.find(name);
    if (value == nullptr || !value->is_string()) {
      throw rest::RequestValidationError(std::string("'") + name + "' is required and must be a string");
    }
    *target = value->as_string();
  }
  // An explicit null counts as no one-time password, the same as a missing key; another type is an
  // error.
  if (const Value* otp = map.find("mfa_otp"); otp != nullptr && !otp->is_null()) {
    if (!otp->is_string()) throw rest::RequestValidationError("'mfa_otp' must be a string");
    data.mfa_otp = otp->as_string();
  }
  return data;
}

}  // namespace

// Unlike login_data this never rejects a body: what it cannot use counts as no wait, and the
// caller still gets its answer.
std::chrono::milliseconds authenticated_wait(std::string_view body) {
  double seconds = 0;
  try {
    const Value parsed = kelm::types::json_decode(body);
    if (parsed.is_map()) {
      if (const Value* value = parsed.as_map().find("wait_time"); value != nullptr && value->is_number()) {
        seconds = value->is_int() ? static_cast<double>(value->as_int()) : value->as_double();
      }
    }
  } catch (const std::exception&) {
    seconds = 0;
  }
  // Written as a negated comparison so that NaN, for which every comparison is false, also ends
  // here.
  if (!(seconds > 0)) return std::chrono::milliseconds(0);
  // The cap comes before the conversion to an integer, which keeps huge values in range: 100000
  // becomes 120 and then 120000 ms, while 0.25 gives 250 ms.
  seconds = std::min(seconds, static_cast<double>(kMaxAuthenticatedWait.count()));
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(seconds * 1000)));
}

namespace {

rest::RestOptions endpoint_options(std::string name, std::optional<int> default_error_status = std::nullopt) {
  return rest::RestOptions{std::move(name), default_error_status, rest::CommonsSource::none};
}

}  // namespace

// Each handler that needs parts captures its own copy, so the argument itself may go once the
// router is built.
application::Router login_router(LoginEndpointParts parts) {
  application::Router router;
  const auto add = [&router](std::string path, std::vector<std::string> methods, application::Endpoint endpoint) {
    router.routes.emplace_back(application::RouteKind::http, std::move(path), std::move(methods), std::move(endpoint));
  };

  add("/login", {"POST"},
      rest::rest_api(endpoint_options("login", 401), [parts](Request& request, const rest::Commons&) -> asio::awaitable<RestResult> {
        LoginData data = login_data(request.body);
        co_await parts.authenticator->authenticate(request, std::move(data.username), std::move(data.password), false,
                                                   std::move(data.mfa_otp));
        // Read after the login and not before, because the session may go on under a new id, and
        // the answer must name that one.
        const auto& session = request.scope.session;
        co_return RESTResponse(Value(Map{{"session_id", session->session_id.value_or("")},
                                         {"is_admin", session->is_admin()}}));
      }));

  add("/logout", {"GET", "POST"},
      rest::rest_api(endpoint_options("logout"), [parts](Request& request, const rest::Commons&) -> asio::awaitable<RestResult> {
        if (request.scope.session) co_await parts.sessions->delete_session(*request.scope.session);
        co_return RESTResponse(Value("session deleted"));
      }));

  add("/session_id", {"GET", "POST"},
      rest::rest_api(endpoint_options("session_id"), [parts](Request& request, const rest::Commons&) -> asio::awaitable<RestResult> {
        co_await parts.authenticator->pre_authenticate(request);
        const auto session = request.scope.session;
        // The session is stored before its id is returned, so that a later request can find it by
        // that id.
        co_await parts.sessions->store(session, true, false);
        co_return RESTResponse(Value(session->session_id.value_or("")));
      }));

  add("/authenticated", {"GET", "POST"},
      rest::rest_api(endpoint_options("authenticated", 401),
                     [](Request& request, const rest::Commons&) -> asio::awaitable<RestResult> {
                       // A request without a session is answered like one whose session is not
                       // authenticated.
                       const bool authenticated = request.scope.session && request.scope.session->authenticated();
                       co_return RESTResponse(Value(authenticated), std::nullopt, authenticated ? 200 : 401);
                     }));

  add("/wait_authenticated", {"GET", "POST"},
      rest::rest_api(endpoint_options("wait_authenticated", 401),
                     [parts](Request& request, const rest::Commons&) -> asio::awaitable<RestResult> {
                       const auto session = co_await parts.authenticator->ensure_session(request);
                       if (session->authenticated()) co_return RESTResponse(Value(true));
                       // The deadline is fixed once, so slow refreshes do not lengthen the wait. A
                       // wait of zero skips the loop and answers 401 at once.
                       const auto until = std::chrono::steady_clock::now() + authenticated_wait(request.body);
                       asio::steady_timer timer(co_await asio::this_coro::executor);
                       while (std::chrono::steady_clock::now() < until) {
                         // The last step is cut to the time left: 2.5 s with steps of 1 s waits 1,
                         // 1 and 0.5 s. Should the deadline pass in between, the negative duration
                         // makes the timer expire at once.
                         timer.expires_after(std::min<std::chrono::steady_clock::duration>(
                             parts.wait_step, until - std::chrono::steady_clock::now()));
                         co_await timer.async_wait(asio::use_awaitable);
                         // The login happens in another request, which changes the stored session
                         // and not this object. Refreshing after the sleep gives one more look at
                         // the end of the wait.
                         co_await parts.sessions->refresh(*session);
                         if (session->authenticated()) co_return RESTResponse(Value(true));
                       }
                       co_return RESTResponse(Value(false), std::nullopt, 401);
                     }));
  add_saml_routes(router, parts);
  return router;
}

void auth_setup(application::VozareridApp& app, LoginEndpointParts parts) {
  app.include_router(login_router(parts), "/auth");
}

}  // namespace vozarerid::auth
