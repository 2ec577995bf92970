#pragma once
// Requests, responses and WebSocket connections as the web application sees them: plain types
// without templates. The HTTP server (server/http) fills a `Request`, gives each request a
// `Responder` over its connection (a `ResponseSink`) and implements `WebSocket` for upgraded
// connections. Used from the worker's event loop thread only.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/types/value.hpp"
#include "server/session/kelm_session.hpp"

namespace vozarerid::application {

// Header names compare without regard to ASCII case.
bool header_name_equal(std::string_view a, std::string_view b);

// Header fields in their order; names compare without regard to ASCII case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Field> fields) : fields_(fields) {}

  void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  // Replaces every field of that name by one.
  void set(std::string name, std::string value);
  // The first field of that name.
  std::optional<std::string_view> get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  // Removes every field of that name; true when there was one.
  bool erase(std::string_view name);
  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

struct ClientAddress {
  // Compressed form; an IPv4-mapped IPv6 address as IPv4.
  std::string host;
  std::uint16_t port = 0;
};

// The TLS peer certificate of a connection whose client sent one.
struct PeerCertificate {
  // The entries of the subject by short name ("CN", "O", ...).
  kelm::types::Map subject;
  std::string pem;
};

struct Extensions {
  std::optional<PeerCertificate> peer_cert;
};

// The scope entries of one request, shared by middlewares and handlers.
struct Scope {
  // Tells apart the requests in flight in a worker.
  std::uint64_t request_id = 0;
  // After the trusted-proxy rewrite.
  ClientAddress client;
  // The request came over TLS: this server's own origin for it is "https", else "http".
  bool tls = false;
  Extensions extensions;
  std::shared_ptr<session::KELMSession> session;
  // "public", "authenticated" or "admin"; empty until the session layer decides.
  std::string required_access_role;
  // Entries the session middleware adds to the answer.
  std::optional<Headers> response_headers;
  // Answered by a reverse proxy, whose answers may stream without a length.
  bool reverse_proxied = false;
};

// The body of a request whose route reads it as it arrives (`Route::streamed_body`). The
// connection reads nothing of it before the route asks, and no more than one piece ahead of the
// route: a slow reader slows the sender. Read from the request's own coroutine only.
class RequestBodyStream {
 public:
  virtual ~RequestBodyStream() = default;
  // The next piece of the body, in order; empty once the body has ended. The first call answers a
  // request's "Expect: 100-continue". Throws kelm::exceptions::HttpError 413 when the body grows
  // above its limit, 408 when it stops coming within the body time-out, 400 when it is broken off
  // or malformed; the connection then ends after the answer.
  virtual boost::asio::awaitable<std::string> read() = 0;
  // True once the whole body has been read.
  virtual bool finished() const = 0;
  // The length the head declares; none for a chunked body.
  virtual std::optional<std::uint64_t> declared_length() const = 0;
};

struct Request {
  std::string method;
  // As sent: path and query.
  std::string target;
  std::string path;
  // Without "?"; empty when none.
  std::string query;
  // "1.1", "1.0".
  std::string http_version = "1.1";
  Headers headers;
  // The whole body; empty for a route that streams its body.
  std::string body;
  // Set for a route that streams its body (and the request has one).
  std::shared_ptr<RequestBodyStream> body_stream;
  // A WebSocket upgrade request.
  bool websocket = false;
  Scope scope;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
};

struct WebSocketMessage {
  std::string data;
  bool binary = false;
};

// An accepted WebSocket connection.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // The next message; none once the connection is closed.
  virtual boost::asio::awaitable<std::optional<WebSocketMessage>> receive() = 0;
  virtual boost::asio::awaitable<void> send(std::string data, bool binary) = 0;
  // The closing handshake with `code` (1000: normal closure).
  virtual boost::asio::awaitable<void> close(std::uint16_t code = 1000, std::string reason = {}) = 0;
  // False once the connection is closed or closing, by either side.
  virtual bool connected() const = 0;
  // The code of the close frame the peer sent; none while it sent none.
  virtual std::optional<std::uint16_t> peer_close_code() const = 0;
  // Bounds every further incoming message; a larger one closes the connection with 1009 (message
  // too big) before it is read whole. Until set the server's request body limit applies.
  virtual void set_max_message_size(std::size_t bytes) { (void)bytes; }
};

// Where the answer of a request goes: the connection. A sink gets either one whole response, or a
// streamed one (head, chunks, end), or accepts a WebSocket upgrade.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  virtual boost::asio::awaitable<void> send_response(Response response) = 0;
  virtual boost::asio::awaitable<void> send_head(Response head) = 0;
  virtual boost::asio::awaitable<void> send_chunk(std::string chunk) = 0;
  virtual boost::asio::awaitable<void> send_end() = 0;
  // Only for a WebSocket request; `headers` go into the handshake answer.
  virtual boost::asio::awaitable<std::shared_ptr<WebSocket>> accept_websocket(Headers headers) = 0;
};

// The one way a handler answers. Response-start hooks see (and may change) the head of every
// answer before it leaves, whole or streamed; they run from the last registered to the first, so
// an outer middleware sees what inner ones did.
class Responder {
 public:
  using StartHook = std::function<void(Response& head)>;

  explicit Responder(ResponseSink& sink) : sink_(sink) {}
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  void on_start(StartHook hook) { hooks_.push_back(std::move(hook)); }

  boost::asio::awaitable<void> send(Response response);
  // A streamed answer: the head now (its body is ignored), then `write` and `end`. A head with a
  // Content-Length is sent with that length, the written pieces must add up to it; otherwise the
  // answer is chunked.
  boost::asio::awaitable<void> start(Response head);
  boost::asio::awaitable<void> write(std::string chunk);
  boost::asio::awaitable<void> end();
  // Accepts a WebSocket request; the hooks see the handshake answer (status 101).
  boost::asio::awaitable<std::shared_ptr<WebSocket>> accept_websocket(Headers headers = {});

  // True once the head left (or a WebSocket was accepted); a second answer is a logic error.
  bool started() const { return started_; }
  // True once a whole answer left or a streamed one ended.
  bool finished() const { return finished_; }
  // The status of the answer that left; 0 before.
  int status() const { return status_; }
  // True when the answer being started (or sent) is whole, its body in the head: start hooks
  // read its length there.
  bool whole() const { return whole_; }

 private:
  void begin(Response& head);

  ResponseSink& sink_;
  std::vector<StartHook> hooks_;
  bool started_ = false;
  bool finished_ = false;
  bool whole_ = false;
  int status_ = 0;
};

// A plain-text answer.
Response text_response(int status, std::string body);

}  // namespace vozarerid::application
