#pragma once
// The client side of HTTP/1.1 and WebSocket on the calling worker's event loop, for relaying a
// request to an upstream server (the reverse proxy): one connection per exchange, the request body
// sent and the answer's body read piece by piece as they come, nothing held whole. Plain TCP or
// TLS (certificate and host name verified unless switched off). Beast stays in the source: the
// types here are plain.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/application/http_types.hpp"

namespace vozarerid::http {

struct ClientEndpoint {
  bool tls = false;
  std::string host;
  std::uint16_t port = 80;
  // TLS: verify the server's certificate and name against the system's CAs and `ca_file`.
  bool verify = true;
  std::string ca_file = {};
  // Bounds the connection set-up and every later wait for the peer.
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(60);
};

struct ClientResponseHead {
  int status = 0;
  application::Headers headers;
};

// Whether a header belongs to one connection only (Connection, Transfer-Encoding, Upgrade, the
// WebSocket handshake's own fields, ...): the client writes those itself and never relays them.
bool hop_by_hop_header(std::string_view name);

// One request and its answer over a connection of their own. Calls go in order: head, body pieces,
// end of body, answer head, answer body pieces. Errors of the connection throw
// boost::system::system_error.
class HttpClientExchange {
 public:
  virtual ~HttpClientExchange() = default;

  // Connects (and shakes hands for TLS).
  static boost::asio::awaitable<std::unique_ptr<HttpClientExchange>> open(ClientEndpoint endpoint);

  // `target` is path and query. Hop-by-hop fields of `headers` are left out. With `has_body` the
  // body follows: with `content_length` of that length, without it chunked.
  virtual boost::asio::awaitable<void> send_head(std::string_view method, std::string_view target,
                                                 const application::Headers& headers, bool has_body,
                                                 std::optional<std::uint64_t> content_length) = 0;
  virtual boost::asio::awaitable<void> send_body(std::string_view piece) = 0;
  virtual boost::asio::awaitable<void> end_body() = 0;
  // `head_request`: the answer has no body whatever its head says.
  virtual boost::asio::awaitable<ClientResponseHead> read_head(bool head_request) = 0;
  // The next piece of the answer's body as it arrives; empty at its end.
  virtual boost::asio::awaitable<std::string> read_body() = 0;
  virtual void close() = 0;
};

// Opens a WebSocket to `target` (path and query) with the handshake's extra `headers` (hop-by-hop
// fields left out). boost::system::system_error when the connection fails or the server refuses
// the handshake. The connection reads only while `receive` is awaited: one receiver and one sender
// at a time.
boost::asio::awaitable<std::shared_ptr<application::WebSocket>> connect_websocket(ClientEndpoint endpoint,
                                                                                  std::string target,
                                                                                  application::Headers headers);

}  // namespace vozarerid::http
