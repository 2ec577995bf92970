/*
 * Opens a TCP connection to an endpoint, adds TLS when asked, and runs over it either one HTTP/1.1
 * request and its answer or a client WebSocket, all as coroutines. A null TLS context is what
 * marks a plain connection on the way down. An exchange is used in order: the head, the body's
 * pieces, the body's end, then the answer's head, then its body until an empty piece. Those steps
 * share one serializer, one parser and one read buffer, so they must not overlap. Failures come
 * out as boost::system::system_error, except that a WebSocket's receive reports them as the end of
 * messages.
 */
#include "server/http/http_client.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <limits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <openssl/err.h>

#include "server/http/connection_stream.hpp"

namespace vozarerid::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

// A piece of an answer's body: one read of the socket at most.
constexpr std::size_t kClientPieceSize = 64 * 1024;
// Room for the head of an upstream answer (security policies make them long).
constexpr std::uint32_t kClientHeaderLimit = 64 * 1024;

// The context is made anew for each connection. With verification on, `ca_file` adds to the
// system's default authorities and does not replace them; a file that cannot be loaded throws
// here, before a socket is opened.
std::shared_ptr<ssl::context> client_tls_context(const ClientEndpoint& endpoint) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  if (endpoint.verify) {
    context->set_default_verify_paths();
    if (!endpoint.ca_file.empty()) context->load_verify_file(endpoint.ca_file);
    context->set_verify_mode(ssl::verify_peer);
  } else {
    // The handshake goes on whatever certificate the peer shows; connect_stream skips the host
    // name check by the same flag.
    context->set_verify_mode(ssl::verify_none);
  }
  return context;
}

// The deadline starts once the name is resolved and covers the attempts at all the resolved
// addresses together, not each one.
asio::awaitable<void> connect_tcp(beast::tcp_stream& stream, const ClientEndpoint& endpoint) {
  tcp::resolver resolver(stream.get_executor());
  const auto addresses = co_await resolver.async_resolve(endpoint.host, std::to_string(endpoint.port), asio::use_awaitable);
  stream.expires_after(endpoint.timeout);
  co_await stream.async_connect(addresses, asio::use_awaitable);
  // Head and body pieces are separate small writes; without this the kernel may hold one back
  // until the peer acknowledges the one before.
  stream.socket().set_option(tcp::no_delay(true));
}

// Takes the oldest entry of this thread's OpenSSL error queue, so it has to follow the failed call
// directly.
[[noreturn]] void throw_tls_error() {
  throw boost::system::system_error(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
}

// The peer's certificate must name the endpoint's host (or its address), at the end of the chain.
void check_host_name(SSL* ssl, const std::string& host) {
  boost::system::error_code not_address;
  (void)asio::ip::make_address(host, not_address);
  const int set = not_address ? SSL_set1_host(ssl, host.c_str())
                              : X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  if (set != 1) throw_tls_error();
}

// A connection to the endpoint, its TLS handshake done when it has a context.
asio::awaitable<ConnectionStream> connect_stream(const ClientEndpoint& endpoint, const std::shared_ptr<ssl::context>& context) {
  auto executor = co_await asio::this_coro::executor;
  // Beast's stream serves for the connect alone, since it brings the time limit; its socket then
  // moves into the ConnectionStream.
  beast::tcp_stream connecting(executor);
  co_await connect_tcp(connecting, endpoint);
  ConnectionStream stream(connecting.release_socket(), context ? context->native_handle() : nullptr,
                          beast::role_type::client);
  if (!context) co_return stream;
  // The name travels in the first handshake message, so it must be set before async_handshake; a
  // server with several certificates chooses by it.
  if (!SSL_set_tlsext_host_name(stream.native_handle(), endpoint.host.c_str())) throw_tls_error();
  if (endpoint.verify) check_host_name(stream.native_handle(), endpoint.host);
  // The handshake gets a full limit of its own: with a timeout of 10 s, connect and handshake may
  // take nearly 20 s together.
  stream.expires_after(endpoint.timeout);
  auto [ec] = co_await stream.async_handshake(asio::as_tuple(asio::use_awaitable));
  if (ec) throw boost::system::system_error(ec);
  co_return stream;
}

// Ends the connection at once, without a TLS close notification or a WebSocket close frame. Errors
// are ignored, so a second call on a closed socket does no harm; the destructors rely on that
// after an explicit close.
void close_lowest(ConnectionStream& stream) {
  boost::system::error_code ignored;
  auto& socket = stream.socket();
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

class Exchange final : public HttpClientExchange {
 public:
  Exchange(std::shared_ptr<ssl::context> context, ConnectionStream stream, std::chrono::steady_clock::duration timeout)
      : context_(std::move(context)), stream_(std::move(stream)), timeout_(timeout) {}
  ~Exchange() override { close(); }

  // The body's framing comes from `has_body` and `content_length`, not from the caller's headers,
  // whose own framing fields are filtered out. insert keeps repeated names as separate fields.
  // Host is not added here, so `headers` has to carry it.
  asio::awaitable<void> send_head(std::string_view method, std::string_view target,
                                  const application::Headers& headers, bool has_body,
                                  std::optional<std::uint64_t> content_length) override {
    request_.method_string(method);
    request_.target(target);
    request_.version(11);
    for (const auto& [name, value] : headers.fields()) {
      if (!hop_by_hop_header(name)) request_.insert(name, value);
    }
    if (has_body) {
      // With a known length the pieces go out as they are, and nothing here checks that they add
      // up to it; without one, each piece becomes a chunk.
      if (content_length) {
        request_.content_length(*content_length);
      } else {
        request_.chunked(true);
      }
    }
    // No data but `more` set makes the serializer stop with need_buffer after the head; with
    // `more` unset the request is complete at once.
    request_.body().data = nullptr;
    request_.body().more = has_body;
    serializer_.emplace(request_);
    // With a body to come, the write stops after the head.
    co_await write_serializer();
  }

  asio::awaitable<void> send_body(std::string_view piece) override {
    // A chunk of length zero would mark the end of a chunked body, so an empty piece is not
    // written.
    if (piece.empty()) co_return;
    // The body type has a mutable pointer because parsers fill it too; the serializer only reads.
    // The piece must stay valid until this coroutine finishes.
    request_.body().data = const_cast<char*>(piece.data());
    request_.body().size = piece.size();
    request_.body().more = true;
    co_await write_serializer();
  }

  asio::awaitable<void> end_body() override {
    // A request without a body was finished by send_head. Otherwise the write below completes the
    // message, with the last chunk when it is chunked.
    if (serializer_->is_done()) co_return;
    request_.body().data = nullptr;
    request_.body().size = 0;
    request_.body().more = false;
    co_await write_serializer();
  }

  asio::awaitable<ClientResponseHead> read_head(bool head_request) override {
    for (;;) {
      // A parser handles one message, so each interim answer costs one: after 100 and then 200,
      // the second parser holds the 200. Bytes read past the first head wait in `buffer_`.
      parser_.emplace();
      parser_->header_limit(kClientHeaderLimit);
      parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
      // An answer to HEAD may state a Content-Length with no body behind it; without the skip the
      // parser would wait for those bytes.
      if (head_request) parser_->skip(true);
      expire();
      co_await bhttp::async_read_header(stream_, buffer_, *parser_, asio::use_awaitable);
      const int status = parser_->get().result_int();
      // Interim answers (100 Continue) are the connection's business.
      if (status >= 100 && status < 200 && status != 101) continue;
      ClientResponseHead head;
      head.status = status;
      for (const auto& field : parser_->get()) {
        head.headers.add(std::string(field.name_string()), std::string(field.value()));
      }
      co_return head;
    }
  }

  // Gives the next piece, at most kClientPieceSize bytes, and an empty string once the body has
  // ended. It needs the parser that read_head made.
  asio::awaitable<std::string> read_body() override {
    std::string piece(kClientPieceSize, '\0');
    while (!parser_->is_done()) {
      parser_->get().body().data = piece.data();
      parser_->get().body().size = piece.size();
      expire();
      auto [ec, n] = co_await bhttp::async_read_some(stream_, buffer_, *parser_, asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec && ec != bhttp::error::need_buffer) throw boost::system::system_error(ec);
      // The parser lowers `size` to the room left: 65536 offered and 64536 left means 1000 bytes
      // came. Zero is possible, when a read brought only chunk framing, and the loop then reads
      // on.
      const std::size_t got = piece.size() - parser_->get().body().size;
      if (got > 0) {
        piece.resize(got);
        co_return piece;
      }
    }
    co_return std::string();
  }

  void close() override { close_lowest(stream_); }

 private:
  // The limit is renewed before each read or write, so it bounds a stalled step and not the whole
  // exchange.
  void expire() { beast::get_lowest_layer(stream_).expires_after(timeout_); }

  // Writes what the request has so far: the serializer stops (need_buffer) where the body's next
  // piece is still to come. Every write of the request goes through this one.
  asio::awaitable<void> write_serializer() {
    expire();
    auto [ec, n] = co_await bhttp::async_write(stream_, *serializer_, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec && ec != bhttp::error::need_buffer) throw boost::system::system_error(ec);
  }

  // Declared first: the stream's TLS state refers to it.
  std::shared_ptr<ssl::context> context_;
  ConnectionStream stream_;
  std::chrono::steady_clock::duration timeout_;
  // May hold the start of the body after read_head, so both reading methods must use this same
  // buffer.
  beast::flat_buffer buffer_;
  bhttp::request<bhttp::buffer_body> request_;
  // Refers to `request_`, which must stay in place while this exists.
  std::optional<bhttp::request_serializer<bhttp::buffer_body>> serializer_;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser_;
};

// The endpoint is taken by value: connect_stream holds a reference to it while suspended, and this
// coroutine's frame keeps it alive.
asio::awaitable<std::unique_ptr<HttpClientExchange>> open_exchange(ClientEndpoint endpoint,
                                                                   std::shared_ptr<ssl::context> context) {
  ConnectionStream stream = co_await connect_stream(endpoint, context);
  co_return std::make_unique<Exchange>(std::move(context), std::move(stream), endpoint.timeout);
}

class ClientWebSocket final : public application::WebSocket {
 public:
  ClientWebSocket(std::shared_ptr<ssl::context> context, ConnectionStream stream)
      : context_(std::move(context)), ws_(std::move(stream)) {}
  ~ClientWebSocket() override { close_lowest(ws_.next_layer()); }

  asio::awaitable<void> handshake(const ClientEndpoint& endpoint, const std::string& target,
                                  application::Headers headers) {
    // The deadline left from the TLS handshake would otherwise end a later read; from here on the
    // WebSocket layer keeps its own time.
    beast::get_lowest_layer(ws_).expires_never();
    auto timeout = websocket::stream_base::timeout::suggested(beast::role_type::client);
    // The cast drops fractions: 1500 ms becomes 1 s.
    timeout.handshake_timeout = std::chrono::duration_cast<std::chrono::seconds>(endpoint.timeout);
    ws_.set_option(timeout);
    // Runs while Beast builds the upgrade request. The filter keeps the caller's headers from
    // replacing the key, version and upgrade fields Beast writes itself. With set, the last of
    // several equal names stays.
    ws_.set_option(websocket::stream_base::decorator([headers = std::move(headers)](websocket::request_type& request) {
      for (const auto& [name, value] : headers.fields()) {
        if (!hop_by_hop_header(name)) request.set(name, value);
      }
    }));
    ws_.read_message_max(std::numeric_limits<std::uint64_t>::max());
    co_await ws_.async_handshake(endpoint.host + ":" + std::to_string(endpoint.port), target, asio::use_awaitable);
  }

  // Both a close by the peer and a failed read end in nullopt; only the former leaves a close
  // code. Later calls return at once without touching the socket.
  asio::awaitable<std::optional<application::WebSocketMessage>> receive() override {
    if (closed_) co_return std::nullopt;
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) {
      if (ec == websocket::error::closed) peer_close_code_ = static_cast<std::uint16_t>(ws_.reason().code);
      closed_ = true;
      co_return std::nullopt;
    }
    co_return application::WebSocketMessage{beast::buffers_to_string(buffer.data()), ws_.got_binary()};
  }

  // `data` is taken by value so that its bytes live in this frame until the write ends. Beast
  // allows one message write at a time, so sends must not overlap.
  asio::awaitable<void> send(std::string data, bool binary) override {
    ws_.binary(binary);
    co_await ws_.async_write(asio::buffer(data), asio::use_awaitable);
  }

  asio::awaitable<void> close(std::uint16_t code, std::string reason) override {
    if (closing_ || closed_ || !ws_.is_open()) co_return;
    // Set before the coroutine suspends, so a second close returns at once and connected() is
    // false while the closing handshake still runs.
    closing_ = true;
    const websocket::close_reason close_reason(static_cast<websocket::close_code>(code), reason);
    auto [ec] = co_await ws_.async_close(close_reason, asio::as_tuple(asio::use_awaitable));
    if (ec) close_lowest(ws_.next_layer());
  }

  bool connected() const override { return !closing_ && !closed_ && ws_.is_open(); }
  std::optional<std::uint16_t> peer_close_code() const override { return peer_close_code_; }

 private:
  std::shared_ptr<ssl::context> context_;
  websocket::stream<ConnectionStream> ws_;
  bool closing_ = false;
  bool closed_ = false;
  std::optional<std::uint16_t> peer_close_code_;
};

asio::awaitable<std::shared_ptr<application::WebSocket>> open_websocket(ClientEndpoint endpoint, std::string target,
                                                                        application::Headers headers,
                                                                        std::shared_ptr<ssl::context> context) {
  ConnectionStream stream = co_await connect_stream(endpoint, context);
  // The object owns the connection before the upgrade starts: when the handshake throws, its
  // destructor closes the socket.
  auto socket = std::make_shared<ClientWebSocket>(context, std::move(stream));
  co_await socket->handshake(endpoint, target, std::move(headers));
  co_return socket;
}

}  // namespace

// Names the fields a caller may not pass on, because the connection, send_head or Beast's
// handshake sets them. Sec-WebSocket-Protocol is not among them and goes through.
bool hop_by_hop_header(std::string_view name) {
  // The size must follow the list: with too few names the rest of the array would be empty ones.
  static constexpr std::array<std::string_view, 13> kNames = {
      "connection",        "keep-alive",          "proxy-connection",         "transfer-encoding", "te",
      "trailer",           "upgrade",             "content-length",           "expect",
      "sec-websocket-key", "sec-websocket-version", "sec-websocket-extensions", "sec-websocket-accept"};
  for (const std::string_view hop : kNames) {
    if (application::header_name_equal(name, hop)) return true;
  }
  return false;
}

asio::awaitable<std::unique_ptr<HttpClientExchange>> HttpClientExchange::open(ClientEndpoint endpoint) {
  if (endpoint.tls) {
    auto context = client_tls_context(endpoint);
    co_return co_await open_exchange(std::move(endpoint), std::move(context));
  }
  co_return co_await open_exchange(std::move(endpoint), nullptr);
}

asio::awaitable<std::shared_ptr<application::WebSocket>> connect_websocket(ClientEndpoint endpoint, std::string target,
                                                                           application::Headers headers) {
  if (endpoint.tls) {
    auto context = client_tls_context(endpoint);
    co_return co_await open_websocket(std::move(endpoint), std::move(target), std::move(headers), std::move(context));
  }
  co_return co_await open_websocket(std::move(endpoint), std::move(target), std::move(headers), nullptr);
}

}  // namespace vozarerid::http
