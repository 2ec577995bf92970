#pragma once
// The base of the daemon's own WebSocket endpoints. An endpoint refuses an opening request that
// brings no authenticated session (and, for `admin_only` endpoints, no administrator session)
// before accepting it, keeps the session alive while frames flow, closes the connection once the
// session has expired, and runs the receive loop with its hooks.
//
// One endpoint object serves every connection of its route; per-connection state lives in the
// connection object (`VozareridWebSocket`) or the hooks' own frames. Everything runs on the
// worker's event loop: each connection is a task, its session watch a second task.
//
// Beside it: the web helpers that several endpoints share (query parameters, `parse_list`).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "server/application/app.hpp"
#include "server/application/http_types.hpp"
#include "server/session/kelm_session.hpp"

namespace vozarerid::application {

// Name/value pairs of a query string, decoded ("+" as blank), in their order; repeated names stay.
using QueryParams = std::vector<std::pair<std::string, std::string>>;
// kelm::exceptions::ValueError for a query that is not well-formed.
QueryParams parse_query(std::string_view query);
// The values of `name` in order; none when the name does not occur.
std::optional<std::vector<std::string>> query_values(const QueryParams& params, std::string_view name);

// A list-valued query parameter: several values as they are; one value without brackets as the
// one-element list; a bracketed list ("[a, \"b\",,c]") split at commas, each piece trimmed of
// blanks and one pair of double quotes, empty pieces dropped.
std::optional<std::vector<std::string>> parse_list(const std::optional<std::vector<std::string>>& values);

// An accepted connection whose every receive and send first marks its session as used, so that
// an active WebSocket keeps its session from expiring. Always owned by a shared_ptr, so that
// hooks may hand it to tasks of their own.
class VozareridWebSocket : public WebSocket, public std::enable_shared_from_this<VozareridWebSocket> {
 public:
  VozareridWebSocket(std::shared_ptr<WebSocket> connection, std::shared_ptr<session::KELMSession> session)
      : connection_(std::move(connection)), session_(std::move(session)) {}

  boost::asio::awaitable<std::optional<WebSocketMessage>> receive() override;
  boost::asio::awaitable<void> send(std::string data, bool binary) override;
  boost::asio::awaitable<void> close(std::uint16_t code = 1000, std::string reason = {}) override;
  bool connected() const override { return connection_->connected(); }
  std::optional<std::uint16_t> peer_close_code() const override { return connection_->peer_close_code(); }

  const std::shared_ptr<session::KELMSession>& session() const { return session_; }

 private:
  std::shared_ptr<WebSocket> connection_;
  std::shared_ptr<session::KELMSession> session_;
};

// How received frames reach `on_receive`.
enum class FrameEncoding : std::uint8_t {
  bytes,  // binary frames only; a text frame is an error
  text,   // text frames only
  any,    // either, as received
};

class VozareridWebSocketEndpoint : public std::enable_shared_from_this<VozareridWebSocketEndpoint> {
 public:
  // `name` names the endpoint in refusals.
  explicit VozareridWebSocketEndpoint(std::string name) : name_(std::move(name)) {}
  virtual ~VozareridWebSocketEndpoint() = default;
  VozareridWebSocketEndpoint(const VozareridWebSocketEndpoint&) = delete;
  VozareridWebSocketEndpoint& operator=(const VozareridWebSocketEndpoint&) = delete;

  // Refuses before accepting (kelm::exceptions::HttpError): no session in the request scope → 401
  // "Access to <name>, no valid session found"; not authenticated → 401 "Access to <name>, not
  // authenticated"; `admin_only` without the admin flag → 403 "Access to <name> denied for user
  // '<user name>'". Then accepts, starts the session watch, calls `on_connect` with the query
  // parameters, hands each frame to `on_receive` until the peer closes, and always ends with
  // `on_disconnect` and the close code (the peer's, 1000 when it sent none; 1011 after an error,
  // which is passed on once the connection is closed with that code).
  boost::asio::awaitable<void> dispatch(Request& request, Responder& responder);
  // The route entry for this endpoint; it keeps the endpoint alive.
  WebSocketEndpoint route_endpoint();

  // Every `session_check_interval`: ends once the connection is closed; closes it with 1000 once
  // the session has expired.
  boost::asio::awaitable<void> check_session_task(std::shared_ptr<VozareridWebSocket> websocket);

  const std::string& name() const { return name_; }

  bool admin_only = false;
  FrameEncoding encoding = FrameEncoding::bytes;
  std::chrono::milliseconds session_check_interval{15000};

 protected:
  virtual boost::asio::awaitable<void> on_connect(VozareridWebSocket& websocket, const QueryParams& params);
  virtual boost::asio::awaitable<void> on_receive(VozareridWebSocket& websocket, std::string data);
  virtual boost::asio::awaitable<void> on_disconnect(VozareridWebSocket& websocket, std::uint16_t close_code);

 private:
  void check_access(const Request& request) const;
  std::string decode_frame(WebSocketMessage message) const;

  std::string name_;
};

}  // namespace vozarerid::application
