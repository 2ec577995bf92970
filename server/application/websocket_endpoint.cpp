/*
 * Carries one WebSocket connection from the opening request to its close, and holds the helpers
 * that read list and query parameters. `dispatch` is a single coroutine that checks access, parses
 * the query, accepts, and then alternates between waiting for a frame and awaiting the hook for
 * it. A second task polls the session and closes the connection on expiry; both tasks share the
 * connection object through a shared_ptr. The hooks are empty here, so a derived endpoint
 * overrides just those it needs.
 */
#include "server/application/websocket_endpoint.hpp"

#include <exception>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/params_encoded_view.hpp>
#include <boost/url/parse_query.hpp>
#include <fmt/format.h>

#include "common/async/background_tasks.hpp"
#include "common/exceptions/errors.hpp"
#include "common/exceptions/http_error.hpp"
#include "common/logging/logger.hpp"
#include "common/utils/text.hpp"

namespace vozarerid::application {
namespace {

namespace asio = boost::asio;

kelm::logging::KELMLogger& websocket_log() { return kelm::logging::get_logger("vozarerid.application"); }

constexpr std::uint16_t kNormalClosure = 1000;
constexpr std::uint16_t kInternalError = 1011;

}  // namespace

QueryParams parse_query(std::string_view query) {
  // Boost.URL 1.81's parse_query reads its argument as far as a NUL, past the view's end (the
  // rest of a request head, or beyond the buffer): it gets a terminated copy.
  const std::string text(query);
  auto parsed = boost::urls::parse_query(text);
  // `dispatch` parses before it accepts, so a malformed query ends the request before there is a
  // WebSocket.
  if (!parsed) throw kelm::exceptions::ValueError(fmt::format("Invalid query string '{}'", query));
  boost::urls::encoding_opts options;
  // Without this option "+" would stay a plus sign; with it `a+b` decodes to "a b".
  options.space_as_plus = true;
  QueryParams params;
  for (const auto& param : *parsed) {
    // A bare name and a name with an empty value look alike afterwards: `b` and `b=` both give
    // {"b", ""}.
    params.emplace_back(param.key.decode(options), param.has_value ? param.value.decode(options) : std::string());
  }
  return params;
}

std::optional<std::vector<std::string>> query_values(const QueryParams& params, std::string_view name) {
  std::optional<std::vector<std::string>> values;
  for (const auto& [key, value] : params) {
    if (key != name) continue;
    // Created at the first match, so that an absent name (none) differs from one given without a
    // value (a list holding "").
    if (!values) values.emplace();
    values->push_back(value);
  }
  return values;
}

std::optional<std::vector<std::string>> parse_list(const std::optional<std::vector<std::string>>& values) {
  if (!values) return std::nullopt;
  if (values->size() != 1) return values;
  std::string_view text = values->front();
  // A bracket at one end is enough to make it a list: "[a,b" gives a and b, while "a,b" stays one
  // value.
  if (!text.starts_with('[') && !text.ends_with(']')) return values;
  if (text.starts_with('[')) text.remove_prefix(1);
  if (text.ends_with(']')) text.remove_suffix(1);
  std::vector<std::string> items;
  while (true) {
    const auto comma = text.find(',');
    std::string_view piece = kelm::utils::trim(text.substr(0, comma));
    // Blanks behind the opening quote are trimmed, those before the closing quote stay: `" x y "`
    // becomes `x y `. Commas were split on before this, so quotes do not protect them.
    if (piece.starts_with('"')) piece = kelm::utils::trim(piece.substr(1));
    if (piece.ends_with('"')) piece.remove_suffix(1);
    if (!piece.empty()) items.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return items;
}

asio::awaitable<std::optional<WebSocketMessage>> VozareridWebSocket::receive() {
  session_->update_last_used();
  co_return co_await connection_->receive();
}

asio::awaitable<void> VozareridWebSocket::send(std::string data, bool binary) {
  session_->update_last_used();
  co_await connection_->send(std::move(data), binary);
}

asio::awaitable<void> VozareridWebSocket::close(std::uint16_t code, std::string reason) {
  co_await connection_->close(code, std::move(reason));
}

// The order matters: the null check guards the calls below it, and an unauthenticated user gets
// 401 even on an `admin_only` endpoint.
void VozareridWebSocketEndpoint::check_access(const Request& request) const {
  const auto& session = request.scope.session;
  if (!session) throw kelm::exceptions::HttpError(401, fmt::format("Access to {}, no valid session found", name_));
  if (!session->authenticated()) throw kelm::exceptions::HttpError(401, fmt::format("Access to {}, not authenticated", name_));
  if (admin_only && !session->is_admin()) {
    throw kelm::exceptions::HttpError(403, fmt::format("Access to {} denied for user '{}'", name_, session->username()));
  }
}

// A mismatch throws into the receive loop of `dispatch`, which ends the connection with 1011. With
// `any` neither check applies.
std::string VozareridWebSocketEndpoint::decode_frame(WebSocketMessage message) const {
  if (encoding == FrameEncoding::bytes && !message.binary) {
    throw kelm::exceptions::ValueError("Expected bytes websocket messages, but got text");
  }
  if (encoding == FrameEncoding::text && message.binary) {
    throw kelm::exceptions::ValueError("Expected text websocket messages, but got bytes");
  }
  return std::move(message.data);
}

asio::awaitable<void> VozareridWebSocketEndpoint::dispatch(Request& request, Responder& responder) {
  check_access(request);
  const QueryParams params = parse_query(request.query);
  auto accepted = co_await responder.accept_websocket();
  auto websocket = std::make_shared<VozareridWebSocket>(std::move(accepted), request.scope.session);
  auto executor = co_await asio::this_coro::executor;
  auto watch = kelm::async::create_background_task(check_session_task(websocket), executor, "check_session_task");

  std::uint16_t close_code = kNormalClosure;
  // The exception is stored because a coroutine cannot co_await inside a catch block, and both the
  // close and `on_disconnect` have to be awaited.
  std::exception_ptr failure;
  try {
    co_await on_connect(*websocket, params);
    while (auto message = co_await websocket->receive()) {
      co_await on_receive(*websocket, decode_frame(std::move(*message)));
    }
    close_code = websocket->peer_close_code().value_or(kNormalClosure);
  } catch (...) {
    failure = std::current_exception();
    close_code = kInternalError;
  }
  // Left alone, the watch would sleep on until its next check, keeping the connection and session
  // alive through its own shared_ptr.
  watch->cancel();
  if (failure && websocket->connected()) co_await websocket->close(kInternalError);
  co_await on_disconnect(*websocket, close_code);
  // Passed on last, so that `on_disconnect` runs after failures too.
  if (failure) std::rethrow_exception(failure);
}

// Needs an endpoint owned by a shared_ptr. The coroutine holds a plain `this`, so the returned
// function, which owns the endpoint, must outlive each dispatch it starts.
WebSocketEndpoint VozareridWebSocketEndpoint::route_endpoint() {
  return [self = shared_from_this()](Request& request, Responder& responder) { return self->dispatch(request, responder); };
}

asio::awaitable<void> VozareridWebSocketEndpoint::check_session_task(std::shared_ptr<VozareridWebSocket> websocket) {
  try {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (true) {
      timer.expires_after(session_check_interval);
      co_await timer.async_wait(asio::use_awaitable);
      if (!websocket->connected()) co_return;
      // Expiry is noticed at a check, so the close can come up to one interval late.
      if (websocket->session()->expired()) {
        websocket_log().info("Session expired");
        co_await websocket->close(kNormalClosure);
        co_return;
      }
    }
  } catch (const std::exception& error) {
    // A cancelled timer wait also arrives here as an exception; being the ordinary end of the
    // watch, it is logged at debug level.
    websocket_log().debug("check_session_task: {}", error.what());
  }
}

asio::awaitable<void> VozareridWebSocketEndpoint::on_connect(VozareridWebSocket&, const QueryParams&) { co_return; }

asio::awaitable<void> VozareridWebSocketEndpoint::on_receive(VozareridWebSocket&, std::string) { co_return; }

asio::awaitable<void> VozareridWebSocketEndpoint::on_disconnect(VozareridWebSocket&, std::uint16_t) { co_return; }

}  // namespace vozarerid::application
