#include "server/http/http_server.hpp"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "common/exceptions/error_answer.hpp"
#include "common/exceptions/errors.hpp"
#include "common/async/context_executor.hpp"
#include "common/logging/logger.hpp"
#include "common/utils/network.hpp"
#include "server/config/config.hpp"
#include "server/http/request_reader.hpp"
#include "server/http/shared_address_counts.hpp"
#include "server/http/shared_ticket_keys.hpp"
#include "server/http/streamed_body.hpp"
#include "server/http/connection_stream.hpp"
#include "server/logging/init_logging.hpp"
#include "common/utils/random.hpp"

namespace vozarerid::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using application::ClientAddress;
using application::Headers;
using application::Request;
using application::Response;
using application::Responder;
using application::WebSocket;
using application::WebSocketMessage;
using SteadyClock = std::chrono::steady_clock;

kelm::logging::KELMLogger& error_log() { return kelm::logging::get_logger(logging::kHttpErrorLogger); }

std::chrono::steady_clock::duration seconds_of(double seconds) {
  return std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
}

// Bound for reading one request's head; the body's comes from the settings.
constexpr double kHeaderReadTimeout = 60.0;
constexpr double kWriteTimeout = 600.0;
constexpr double kTlsShutdownTimeout = 2.0;
// The most of a streamed body left unread by its route that is read and dropped to keep the
// connection; a larger rest ends the connection instead.
constexpr std::uint64_t kDrainLimit = 1 << 20;

ClientAddress client_of(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return ClientAddress{address.to_string(), endpoint.port()};
}

std::optional<application::PeerCertificate> peer_certificate(SSL* ssl) {
  X509* cert = SSL_get1_peer_certificate(ssl);
  if (cert == nullptr) return std::nullopt;
  application::PeerCertificate result;
  const X509_NAME* name = X509_get_subject_name(cert);
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    const int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry));
    const char* short_name = nid == NID_undef ? nullptr : OBJ_nid2sn(nid);
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
    if (short_name != nullptr && length >= 0) {
      result.subject.insert_or_assign(short_name, std::string(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length)));
    }
    OPENSSL_free(utf8);
  }
  if (BIO* bio = BIO_new(BIO_s_mem())) {
    if (PEM_write_bio_X509(bio, cert) == 1) {
      char* data = nullptr;
      const long size = BIO_get_mem_data(bio, &data);
      if (size > 0) result.pem.assign(data, static_cast<std::size_t>(size));
    }
    BIO_free(bio);
  }
  X509_free(cert);
  return result;
}

std::shared_ptr<asio::ssl::context> make_tls_context(const TlsSettings& tls,
                                                     const std::shared_ptr<SharedTicketKeys>& ticket_keys) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1);
  // The cipher list is ordered by strength: the server's order decides, not the client's.
  SSL_CTX_set_options(context->native_handle(), SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Idle connections give their TLS read and write buffers back.
  SSL_CTX_set_mode(context->native_handle(), SSL_MODE_RELEASE_BUFFERS);
  if (!tls.key_passphrase.empty()) {
    context->set_password_callback(
        [passphrase = tls.key_passphrase](std::size_t, asio::ssl::context::password_purpose) { return passphrase; });
  }
  boost::system::error_code ec;
  context->use_certificate_chain_file(tls.cert_file, ec);
  if (ec) throw std::runtime_error(fmt::format("Failed to load server certificate '{}': {}", tls.cert_file, ec.message()));
  context->use_private_key_file(tls.key_file, asio::ssl::context::pem, ec);
  if (ec) throw std::runtime_error(fmt::format("Failed to load server key '{}': {}", tls.key_file, ec.message()));
  if (!tls.ciphers.empty() && SSL_CTX_set_cipher_list(context->native_handle(), tls.ciphers.c_str()) != 1) {
    throw std::runtime_error(fmt::format("Invalid cipher list '{}'", tls.ciphers));
  }
  if (tls.request_client_cert) {
    context->load_verify_file(tls.ca_file, ec);
    if (ec) throw std::runtime_error(fmt::format("Failed to load CA file '{}': {}", tls.ca_file, ec.message()));
    // Requested, not required: a client without a certificate still connects.
    context->set_verify_mode(asio::ssl::verify_peer);
  }
  if (ticket_keys) SharedTicketKeys::use_for(context->native_handle(), ticket_keys);
  return context;
}

using RequestHead = bhttp::request<bhttp::empty_body>;

// A Content-Length value: digits only. std::invalid_argument for anything else, so the answer is
// refused like one with a broken field.
std::uint64_t content_length_of(std::string_view text) {
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    throw std::invalid_argument(fmt::format("Invalid Content-Length '{}' of a streamed answer", text));
  }
  return length;
}

// The request as far as its head goes; the body is moved in once read.
Request make_request(const bhttp::request<RequestBody>& message) {
  Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  const auto question = request.target.find('?');
  request.path = request.target.substr(0, question);
  if (question != std::string::npos) request.query = request.target.substr(question + 1);
  request.http_version = fmt::format("{}.{}", message.version() / 10, message.version() % 10);
  for (const auto& field : message) request.headers.add(std::string(field.name_string()), std::string(field.value()));
  request.websocket = websocket::is_upgrade(message);
  return request;
}

bool framing_field(std::string_view name) {
  return application::header_name_equal(name, "Content-Length") ||
         application::header_name_equal(name, "Transfer-Encoding") ||
         application::header_name_equal(name, "Connection");
}

// The head of a whole answer in one piece: the answer's own fields, then the framing fields of
// its body and of the connection's keep-alive (those the answer set are replaced). A line break in
// a field would let the text of a field start fields of its own: such an answer is refused. A
// streamed answer (`chunked`) is sent with `length` when it has one; a whole answer states
// `length` when given (an answer to HEAD), else its body's.
std::string response_head(const Response& response, unsigned version, bool keep_alive, bool chunked = false,
                          std::optional<std::uint64_t> length = std::nullopt) {
  const bool no_body = response.status < 200 || response.status == 204 || response.status == 304;
  if (no_body && (chunked || !response.body.empty())) throw std::invalid_argument("A body in an answer that cannot have one");
  std::size_t size = 64;
  for (const auto& [name, value] : response.headers.fields()) size += name.size() + value.size() + 4;
  std::string head;
  head.reserve(size);
  fmt::format_to(std::back_inserter(head), "HTTP/{}.{} {} {}\r\n", version / 10, version % 10, response.status,
                 std::string_view(bhttp::obsolete_reason(static_cast<bhttp::status>(response.status))));
  for (const auto& [name, value] : response.headers.fields()) {
    if (framing_field(name)) continue;
    if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
      throw std::invalid_argument(fmt::format("Line break in the answer's header field '{}'", name));
    }
    head.append(name).append(": ").append(value).append("\r\n");
  }
  if (chunked && length) {
    fmt::format_to(std::back_inserter(head), "Content-Length: {}\r\n", *length);
  } else if (chunked) {
    head.append("Transfer-Encoding: chunked\r\n");
  } else if (!no_body) {
    fmt::format_to(std::back_inserter(head), "Content-Length: {}\r\n", length.value_or(response.body.size()));
  }
  if (version >= 11 && !keep_alive) head.append("Connection: close\r\n");
  if (version < 11 && keep_alive) head.append("Connection: keep-alive\r\n");
  head.append("\r\n");
  return head;
}

// The length of the body a GET would get: the Content-Length the answer declares (an answer to
// HEAD, which sends none), else its body's.
std::uint64_t length_for_head(const Response& response) {
  const auto declared = response.headers.get("Content-Length");
  return declared ? content_length_of(*declared) : response.body.size();
}

// The head of `response`; an answer that cannot be sent becomes a 500 (nothing of it left yet).
// An answer to HEAD states the length GET would get.
std::string checked_head(Response& response, unsigned version, bool keep_alive, bool head_request) {
  try {
    return response_head(response, version, keep_alive, false,
                         head_request ? std::optional(length_for_head(response)) : std::nullopt);
  } catch (const std::invalid_argument& error) {
    error_log().error("Answer refused: {}", error.what());
  }
  response = application::text_response(500, "Internal Server Error");
  return response_head(response, version, keep_alive);
}

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Impl(asio::io_context& loop_, application::VozareridApp& app_, HttpServerSettings settings_)
      : loop(loop_), app(app_), acceptor(loop_) {
    apply(std::move(settings_));
  }

  void apply(HttpServerSettings new_settings) {
    // The shared counts belong to the process, not to its options: a reload read from the options
    // keeps them, so that connections admitted before it are taken back where they were counted.
    if (settings && !new_settings.address_counts) {
      new_settings.address_counts = settings->address_counts;
      new_settings.address_counts_row = settings->address_counts_row;
    }
    // So do the ticket keys: sessions begun before a reload resume after it.
    if (settings && !new_settings.ticket_keys) new_settings.ticket_keys = settings->ticket_keys;
    std::shared_ptr<asio::ssl::context> context;
    if (new_settings.tls) context = make_tls_context(*new_settings.tls, new_settings.ticket_keys);
    settings = std::make_shared<const HttpServerSettings>(std::move(new_settings));
    tls_context = std::move(context);
    // A changed bound of handshakes applies to an accept loop waiting at the old one.
    handshake_room.cancel();
  }

  asio::awaitable<void> accept_loop();
  // `handshaking`: the connection was counted in `handshakes` when it was accepted.
  asio::awaitable<void> serve_connection(tcp::socket socket, bool handshaking);
  // A handshake counted at its accept has ended: the accept loop may take the next connection.
  void handshake_ended();
  // Closes the listening socket and wakes the accept loop wherever it waits.
  void close_acceptor();
  // Counts a new connection of `address`; false when the address is at its cap.
  bool admit(const std::string& address);
  void release(const std::string& address);

  asio::io_context& loop;
  application::VozareridApp& app;
  tcp::acceptor acceptor;
  // The accept loop's pause while descriptors run out; cancelled when accepting stops.
  asio::steady_timer accept_pause{loop};
  // TLS handshakes under way; at the bound the accept loop waits on `handshake_room`, which a
  // handshake's end cancels.
  std::size_t handshakes = 0;
  asio::steady_timer handshake_room{loop};
  std::shared_ptr<const HttpServerSettings> settings;
  std::shared_ptr<asio::ssl::context> tls_context;
  std::uint64_t next_request_id = 1;
  std::size_t active = 0;
  struct AddressConnections {
    std::size_t open = 0;
    // The refusal at the cap was logged; again once the address has no connection left.
    bool refusal_logged = false;
  };
  std::unordered_map<std::string, AddressConnections> connections_per_address;
};

void HttpServer::Impl::handshake_ended() {
  --handshakes;
  handshake_room.cancel();
}

void HttpServer::Impl::close_acceptor() {
  boost::system::error_code ignored;
  acceptor.close(ignored);
  accept_pause.cancel();
  handshake_room.cancel();
}

bool HttpServer::Impl::admit(const std::string& address) {
  AddressConnections& entry = connections_per_address[address];
  const std::size_t cap = settings->max_connections_per_address;
  const auto& shared = settings->address_counts;
  const bool refused = shared ? !shared->try_add(settings->address_counts_row, address, cap)
                              : cap != 0 && entry.open >= cap;
  if (refused) {
    if (!entry.refusal_logged) {
      error_log().warning("Client {} has {} open connections, further ones are refused", address,
                          shared ? shared->count(address) : entry.open);
      entry.refusal_logged = true;
    }
    return false;
  }
  ++entry.open;
  return true;
}

void HttpServer::Impl::release(const std::string& address) {
  const auto it = connections_per_address.find(address);
  if (it == connections_per_address.end()) return;
  if (settings->address_counts) settings->address_counts->remove(settings->address_counts_row, address);
  if (it->second.open <= 1) {
    connections_per_address.erase(it);
  } else {
    --it->second.open;
  }
}

namespace {

// One TCP connection as the registry sees it; the session behind it swaps the actions as it moves
// from HTTP to WebSocket.
class ServerConnection : public application::Connection {
 public:
  explicit ServerConnection(ClientAddress client) : Connection(std::move(client)) {}

  std::string text() const override {
    std::string text = fmt::format("{}({}:{})", protocol, client().host, client().port);
    if (user_agent) text += " - " + *user_agent;
    if (!request_line.empty()) text += " - " + request_line;
    return text;
  }
  void shutdown() override {
    shutdown_requested = true;
    if (on_shutdown) on_shutdown();
  }
  void abort() override {
    if (on_abort) on_abort();
  }

  std::string protocol = "HttpProtocol";
  std::optional<std::string> user_agent;
  std::string request_line;
  bool shutdown_requested = false;
  std::function<void()> on_shutdown;
  std::function<void()> on_abort;
};

template <class Stream>
tcp::socket& socket_of(Stream& stream) {
  return beast::get_lowest_layer(stream).socket();
}

void close_socket(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// A WebSocket over the connection's stream, which it takes over. A reader task fills a bounded
// queue (`receive` takes from it) and, with the default protocol, a ping task sends the server's
// own pings and drops a peer whose pong does not come within the time-out.
class WebSocketSession : public WebSocket, public std::enable_shared_from_this<WebSocketSession> {
 public:
  using Channel = asio::experimental::channel<void(boost::system::error_code, std::string, bool)>;

  WebSocketSession(ConnectionStream stream, std::shared_ptr<const HttpServerSettings> settings, std::shared_ptr<ServerConnection> connection)
      : ws_(std::move(stream)),
        settings_(std::move(settings)),
        connection_(std::move(connection)),
        queue_(ws_.get_executor(), std::max<std::size_t>(settings_->websocket_queue_size, 1)),
        ping_timer_(ws_.get_executor()) {}

  asio::awaitable<void> accept(const RequestHead& request, Headers headers) {
    beast::get_lowest_layer(ws_).expires_never();
    const bool own_pings = settings_->websocket_protocol == kDefaultWebSocketProtocol;
    websocket::stream_base::timeout timeout = websocket::stream_base::timeout::suggested(beast::role_type::server);
    if (own_pings) {
      timeout.idle_timeout = websocket::stream_base::none();
      timeout.keep_alive_pings = false;
    } else if (settings_->websocket_protocol == kTimedOpenWebSocketProtocol) {
      timeout.handshake_timeout = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::duration<double>(settings_->websocket_open_timeout));
    }
    ws_.set_option(timeout);
    ws_.set_option(websocket::stream_base::decorator([headers = std::move(headers)](websocket::response_type& response) {
      for (const auto& [name, value] : headers.fields()) response.set(name, value);
    }));
    ws_.read_message_max(settings_->body_limit);
    ws_.binary(true);
    ws_.control_callback([weak = this->weak_from_this()](websocket::frame_type kind, beast::string_view payload) {
      if (auto self = weak.lock(); self && kind == websocket::frame_type::pong) self->pong_received(payload);
    });
    co_await ws_.async_accept(request, asio::use_awaitable);
    connection_->protocol = own_pings ? "WSProtocolVozarerid" : "WebSocketProtocol";
    auto self = this->shared_from_this();
    // Weak: the connection must not keep its own session alive.
    std::weak_ptr<WebSocketSession> weak = self;
    connection_->on_shutdown = [weak] {
      if (auto session = weak.lock()) session->start_close(websocket::close_code::going_away);
    };
    connection_->on_abort = [weak] {
      if (auto session = weak.lock()) session->abort();
    };
    asio::co_spawn(ws_.get_executor(), read_loop(self), asio::detached);
    if (own_pings && settings_->websocket_ping_interval > 0 && settings_->websocket_ping_timeout > 0) {
      asio::co_spawn(ws_.get_executor(), ping_loop(self), asio::detached);
    }
  }

  asio::awaitable<std::optional<WebSocketMessage>> receive() override {
    auto [ec, data, binary] = co_await queue_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return WebSocketMessage{std::move(data), binary};
  }

  asio::awaitable<void> send(std::string data, bool binary) override {
    ws_.binary(binary);
    co_await ws_.async_write(asio::buffer(data), asio::use_awaitable);
  }

  asio::awaitable<void> close(std::uint16_t code, std::string reason) override {
    if (closing_ || !ws_.is_open()) co_return;
    closing_ = true;
    const websocket::close_reason close_reason(static_cast<websocket::close_code>(code), reason);
    auto [ec] = co_await ws_.async_close(close_reason, asio::as_tuple(asio::use_awaitable));
    if (ec) abort();
  }

  bool connected() const override { return !closing_ && !reader_done_ && ws_.is_open(); }

  std::optional<std::uint16_t> peer_close_code() const override { return peer_close_code_; }

  void set_max_message_size(std::size_t bytes) override { ws_.read_message_max(bytes); }

  // Waits until the reader has ended (the connection is closed).
  asio::awaitable<void> wait_closed() {
    while (!reader_done_) {
      asio::steady_timer timer(ws_.get_executor(), std::chrono::milliseconds(20));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  void start_close(std::uint16_t code) {
    if (closing_ || !ws_.is_open()) return;
    asio::co_spawn(ws_.get_executor(), close_task(this->shared_from_this(), code), asio::detached);
  }

  void abort() {
    close_socket(socket_of(ws_));
    ping_timer_.cancel();
  }

 private:
  static asio::awaitable<void> close_task(std::shared_ptr<WebSocketSession> self, std::uint16_t code) {
    co_await self->close(code, std::string());
  }

  static asio::awaitable<void> read_loop(std::shared_ptr<WebSocketSession> self) {
    for (;;) {
      beast::flat_buffer buffer;
      auto [ec, size] = co_await self->ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      (void)size;
      if (ec) {
        if (ec == websocket::error::closed) self->peer_close_code_ = static_cast<std::uint16_t>(self->ws_.reason().code);
        break;
      }
      std::string data = beast::buffers_to_string(buffer.data());
      const boost::system::error_code no_error;
      auto [send_ec] = co_await self->queue_.async_send(no_error, std::move(data), self->ws_.got_binary(),
                                                        asio::as_tuple(asio::use_awaitable));
      if (send_ec) break;
    }
    self->reader_done_ = true;
    self->queue_.close();
    self->ping_timer_.cancel();
  }

  static asio::awaitable<void> ping_loop(std::shared_ptr<WebSocketSession> self) {
    const auto interval = seconds_of(self->settings_->websocket_ping_interval);
    const auto timeout = seconds_of(self->settings_->websocket_ping_timeout);
    const std::string peer = fmt::format("{}:{}", self->connection_->client().host, self->connection_->client().port);
    auto& log = error_log();
    try {
      for (;;) {
        auto wait = interval;
        if (self->reader_done_ || self->closing_ || !self->ws_.is_open()) break;
        const auto now = SteadyClock::now();
        if (self->pong_deadline_ && now >= *self->pong_deadline_) {
          log.info("{} - WebSocket ping timeout", peer);
          self->abort();
          break;
        }
        if (!self->pong_deadline_ && now >= self->last_ping_ + interval) {
          log.debug("{} - WebSocket send ping", peer);
          self->last_ping_ = now;
          self->pong_deadline_ = now + timeout;
          self->ping_payload_ = kelm::utils::random_bytes(4);
          websocket::ping_data payload(self->ping_payload_.data(), self->ping_payload_.size());
          co_await self->ws_.async_ping(payload, asio::use_awaitable);
          wait = std::min(interval, timeout);
        }
        self->ping_timer_.expires_after(wait);
        co_await self->ping_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    } catch (const boost::system::system_error& error) {
      if (error.code() != asio::error::operation_aborted && !self->reader_done_) {
        log.error("{} - WebSocket ping failed: {}", peer, error.what());
      }
    }
  }

  void pong_received(beast::string_view payload) {
    auto& log = error_log();
    const std::string peer = fmt::format("{}:{}", connection_->client().host, connection_->client().port);
    log.debug("{} - WebSocket reveived pong", peer);
    if (payload.empty() || ping_payload_.empty() || payload == ping_payload_) {
      pong_deadline_.reset();
      return;
    }
    log.warning("{} - WebSocket received pong with wrong payload ({} != {})", peer, kelm::types::repr(std::string(payload)),
                kelm::types::repr(ping_payload_));
  }

  websocket::stream<ConnectionStream> ws_;
  std::shared_ptr<const HttpServerSettings> settings_;
  std::shared_ptr<ServerConnection> connection_;
  Channel queue_;
  asio::steady_timer ping_timer_;
  SteadyClock::time_point last_ping_ = SteadyClock::now();
  std::optional<SteadyClock::time_point> pong_deadline_;
  std::string ping_payload_;
  bool closing_ = false;
  bool reader_done_ = false;
  std::optional<std::uint16_t> peer_close_code_;
};

// The HTTP side of one connection: reads requests and writes the application's answers.
class HttpSession : public application::ResponseSink {
 public:
  HttpSession(ConnectionStream& stream, HttpServer::Impl& server, std::shared_ptr<const HttpServerSettings> settings,
              std::shared_ptr<ServerConnection> connection)
      : stream_(stream), server_(server), settings_(std::move(settings)), connection_(std::move(connection)) {}

  asio::awaitable<void> run(std::optional<application::PeerCertificate> peer_cert) {
    beast::flat_buffer buffer;
    for (;;) {
      if (connection_->shutdown_requested) break;
      RequestParser parser;
      parser.body_limit(boost::none);
      // An idle keep-alive connection ends after the keep-alive time-out; the orderly shutdown
      // of an idle connection cancels the wait.
      beast::get_lowest_layer(stream_).expires_after(seconds_of(settings_->keep_alive_timeout));
      waiting_ = true;
      auto [ec, n] = co_await bhttp::async_read_some(stream_, buffer, parser, asio::as_tuple(asio::use_awaitable));
      waiting_ = false;
      if (ec) break;
      if (!parser.is_header_done()) {
        beast::get_lowest_layer(stream_).expires_after(seconds_of(kHeaderReadTimeout));
        std::tie(ec, n) = co_await bhttp::async_read_header(stream_, buffer, parser, asio::as_tuple(asio::use_awaitable));
        if (ec) break;
      }
      (void)n;
      message_ = RequestHead{};
      message_.version(parser.get().version());
      std::shared_ptr<StreamedBody<ConnectionStream>> streamed;
      Request request = make_request(parser.get());
      request.scope.request_id = server_.next_request_id++;
      request.scope.client = connection_->client();
      request.scope.extensions.peer_cert = peer_cert;
      request.scope.tls = stream_.tls();

      if (!parser.is_done()) {
        // A request with a body: the head decides how much of it may come before anything of it
        // is read.
        const auto [limit, authenticated] = co_await head_body_limit(parser, request);
        if (!limit) {
          error_log().debug("Body of {} bytes refused unread ({}authenticated): {} {}", parser.content_length().value_or(0),
                            authenticated ? "" : "un", request.method, request.path);
          co_await refuse_body();
          break;
        }
        parser.body_limit(*limit);
        if (server_.app.streams_body(request)) {
          streamed = std::make_shared<StreamedBody<ConnectionStream>>(
              stream_, buffer, parser,
              StreamedBodyTimes{seconds_of(settings_->body_timeout), seconds_of(kWriteTimeout), authenticated});
        } else {
          if (expects_continue(parser)) {
            const bool sent = co_await send_continue();
            if (!sent) break;
          }
          ec = co_await read_body(parser, buffer, authenticated);
          if (ec) {
            if (ec == bhttp::error::body_limit) co_await refuse_body();
            break;
          }
        }
      }
      if (streamed) {
        // The parser reads on while the route runs: the head is copied, not taken.
        message_ = RequestHead(parser.get().base());
        request.body_stream = streamed;
        streamed_ = streamed.get();
      } else {
        auto message = parser.release();
        request.body = std::move(message.body());
        message_ = RequestHead(std::move(message.base()));
      }
      keep_alive_ = message_.keep_alive();
      if (auto agent = request.headers.get("User-Agent")) connection_->user_agent = std::string(*agent);
      connection_->request_line = request.method + " " + request.path;

      ++server_.active;
      Responder responder(*this);
      std::exception_ptr failure;
      try {
        co_await server_.app.handle(request, responder);
      } catch (...) {
        failure = std::current_exception();
      }
      const bool failed = failure != nullptr;
      kelm::exceptions::ErrorAnswer answer;
      if (failed) {
        answer = kelm::exceptions::error_answer(failure);
        // A peer that broke off its body or let it stall is no fault of ours.
        const bool peer_gone = streamed && streamed->connection_failed();
        log_failure(peer_gone ? kelm::exceptions::ErrorLogLevel::debug : answer.log_level, request, failure);
      }
      if (!responder.started() && stream_open() && !websocket_) {
        if (!failed) error_log().error("No response returned for {} {}", request.method, request.path);
        keep_alive_ = false;
        auto [answer_ec] = co_await answer_error(responder, std::move(answer));
        (void)answer_ec;
      } else if (failed || (!responder.finished() && !websocket_)) {
        // A half-sent answer cannot be repaired: the connection ends after it.
        keep_alive_ = false;
      }
      if (streamed) {
        streamed_ = nullptr;
        streamed->close();
        // No co_await inside a condition: g++ 12 miscompiles it.
        if (!streamed->finished() && keep_alive_ && stream_open()) {
          const bool drained = co_await streamed->drain(kDrainLimit);
          keep_alive_ = drained;
        } else if (!streamed->finished()) {
          keep_alive_ = false;
        }
      }
      --server_.active;
      if (websocket_) {
        co_await websocket_->close(1000, std::string());
        co_await websocket_->wait_closed();
        upgraded_ = true;
        break;
      }
      if (!keep_alive_ || !stream_open()) break;
      // An idle connection keeps neither the last head nor a read buffer sized by it.
      message_ = RequestHead{};
      buffer.shrink_to_fit();
    }
  }

  bool upgraded() const { return upgraded_; }

  // Whether the application lets this head send a large body. A failing head check counts as
  // unauthenticated: the small limit is the safe side.
  asio::awaitable<bool> head_authenticated(const Request& head) {
    std::exception_ptr failure;
    try {
      co_return co_await server_.app.check_head(head) == application::HeadAccess::authenticated;
    } catch (...) {
      failure = std::current_exception();
    }
    error_log().warning("Head check of {} {} failed: {}", head.method, head.path, kelm::exceptions::exception_text(failure));
    co_return false;
  }

  // The limit of the body of the request whose head `parser` has read, and whether the head was
  // found authenticated; no limit: refused unread. A body declared within the limit for
  // everyone needs no head check.
  asio::awaitable<std::pair<std::optional<std::uint64_t>, bool>> head_body_limit(const RequestParser& parser,
                                                                                 const Request& head) {
    const auto declared = parser.content_length();
    if (declared && *declared <= settings_->unauthenticated_body_limit) {
      co_return std::make_pair(body_limit_for(parser, false, *settings_), false);
    }
    const bool authenticated = co_await head_authenticated(head);
    co_return std::make_pair(body_limit_for(parser, authenticated, *settings_), authenticated);
  }

  // The rest of the body, under the body time-out both for each wait for more of it and for the
  // whole of it. An authenticated body may take longer as a whole while it keeps coming at
  // `kMinBodyRate` on average; a body that trickles in ends with the time-out either way.
  asio::awaitable<boost::system::error_code> read_body(RequestParser& parser, beast::flat_buffer& buffer,
                                                       bool authenticated) {
    const auto timeout = seconds_of(settings_->body_timeout);
    const auto started = SteadyClock::now();
    std::uint64_t received = 0;
    while (!parser.is_done()) {
      beast::get_lowest_layer(stream_).expires_after(
          body_read_wait(started, received, timeout, authenticated, SteadyClock::now()));
      auto [ec, n] = co_await bhttp::async_read_some(stream_, buffer, parser, asio::as_tuple(asio::use_awaitable));
      received += n;
      if (ec) co_return ec;
    }
    co_return boost::system::error_code{};
  }

  // "100 Continue" for a client that waits for it before it sends the body; false when the
  // connection failed.
  asio::awaitable<bool> send_continue() {
    beast::get_lowest_layer(stream_).expires_after(seconds_of(kWriteTimeout));
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinueAnswer), asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return !ec;
  }

  // The answer's head is about to leave: a streamed body that its route did not read whole is
  // drained afterwards when that can keep the connection, else the connection ends after the answer.
  void settle_unread_body() {
    if (streamed_ != nullptr && !streamed_->answer_starts(kDrainLimit)) keep_alive_ = false;
  }

  // 413 without reading the body; the connection ends after the answer.
  asio::awaitable<void> refuse_body() {
    keep_alive_ = false;
    Response too_large = application::text_response(413, "Payload Too Large");
    co_await send_response(std::move(too_large));
  }

  static void log_failure(kelm::exceptions::ErrorLogLevel level, const Request& request, const std::exception_ptr& failure) {
    const std::string text = kelm::exceptions::exception_text(failure);
    switch (level) {
      case kelm::exceptions::ErrorLogLevel::debug:
        error_log().debug("Error in request {} {}: {}", request.method, request.path, text);
        break;
      case kelm::exceptions::ErrorLogLevel::warning:
        error_log().warning("Error in request {} {}: {}", request.method, request.path, text);
        break;
      case kelm::exceptions::ErrorLogLevel::error:
        error_log().error("Error in request {} {}: {}", request.method, request.path, text);
        break;
    }
  }

  // The answer to an error that no handler answered (or to no answer at all: a 500). A fault of
  // ours is not explained to a peer that may not even be authenticated yet.
  asio::awaitable<std::tuple<boost::system::error_code>> answer_error(Responder& responder,
                                                                      kelm::exceptions::ErrorAnswer answer) {
    try {
      Response failure =
          application::text_response(answer.status, answer.status == 500 ? "Internal Server Error" : answer.refusal);
      for (const auto& [name, value] : answer.headers) failure.headers.add(name, value);
      co_await responder.send(std::move(failure));
    } catch (const boost::system::system_error& error) {
      co_return std::make_tuple(error.code());
    }
    co_return std::make_tuple(boost::system::error_code{});
  }

  asio::awaitable<void> send_response(Response response) override {
    settle_unread_body();
    // The answer to HEAD is its head alone, whatever body its route gave.
    const bool head_request = message_.method() == bhttp::verb::head;
    const std::string head =
        checked_head(response, message_.version(), keep_alive_ && !connection_->shutdown_requested, head_request);
    const std::array<asio::const_buffer, 2> buffers = {asio::buffer(head),
                                                       head_request ? asio::const_buffer() : asio::buffer(response.body)};
    beast::get_lowest_layer(stream_).expires_after(seconds_of(kWriteTimeout));
    co_await asio::async_write(stream_, buffers, asio::use_awaitable);
  }

  // A streamed head waits for the first chunk (or the end) and leaves in the same write: a large
  // answer's first packet then carries data, and the head costs no write of its own.
  asio::awaitable<void> send_head(Response head) override {
    settle_unread_body();
    const bool keep_alive = keep_alive_ && !connection_->shutdown_requested;
    std::string refusal;
    try {
      stream_length_.reset();
      if (const auto declared = head.headers.get("Content-Length")) stream_length_ = content_length_of(*declared);
      pending_head_ = response_head(head, message_.version(), keep_alive, true, stream_length_);
      co_return;
    } catch (const std::invalid_argument& error) {
      refusal = error.what();
    }
    // Nothing of the answer left yet: a 500 instead, and the stream's writer learns of it.
    error_log().error("Answer refused: {}", refusal);
    keep_alive_ = false;
    co_await send_response(application::text_response(500, "Internal Server Error"));
    throw std::invalid_argument(refusal);
  }

  asio::awaitable<void> send_chunk(std::string chunk) override {
    beast::get_lowest_layer(stream_).expires_after(seconds_of(kWriteTimeout));
    const std::string head = std::exchange(pending_head_, {});
    if (stream_length_) {
      if (chunk.size() > *stream_length_) {
        keep_alive_ = false;
        throw std::length_error("A streamed answer longer than its Content-Length");
      }
      *stream_length_ -= chunk.size();
      const std::array<asio::const_buffer, 2> buffers = {asio::buffer(head), asio::buffer(chunk)};
      co_await asio::async_write(stream_, buffers, asio::use_awaitable);
      co_return;
    }
    co_await asio::async_write(stream_, beast::buffers_cat(asio::buffer(head), bhttp::make_chunk(asio::buffer(chunk))),
                               asio::use_awaitable);
  }

  asio::awaitable<void> send_end() override {
    beast::get_lowest_layer(stream_).expires_after(seconds_of(kWriteTimeout));
    const std::string head = std::exchange(pending_head_, {});
    if (stream_length_) {
      const std::uint64_t missing = std::exchange(*stream_length_, 0);
      if (!head.empty()) co_await asio::async_write(stream_, asio::buffer(head), asio::use_awaitable);
      if (missing != 0) {
        // The peer counts on bytes that never come: only the end of the connection tells it.
        keep_alive_ = false;
        throw std::length_error("A streamed answer shorter than its Content-Length");
      }
      co_return;
    }
    co_await asio::async_write(stream_, beast::buffers_cat(asio::buffer(head), bhttp::make_chunk_last()),
                               asio::use_awaitable);
  }

  asio::awaitable<std::shared_ptr<WebSocket>> accept_websocket(Headers headers) override {
    if (!websocket::is_upgrade(message_)) throw std::logic_error("Not a WebSocket request");
    auto session = std::make_shared<WebSocketSession>(std::move(stream_), settings_, connection_);
    websocket_ = session;
    co_await session->accept(message_, std::move(headers));
    co_return session;
  }

  // Whether the orderly end may cancel the wait for the next request.
  bool waiting() const { return waiting_; }

 private:
  bool stream_open() { return socket_of(stream_).is_open(); }

  ConnectionStream& stream_;
  HttpServer::Impl& server_;
  std::shared_ptr<const HttpServerSettings> settings_;
  std::shared_ptr<ServerConnection> connection_;
  // The current request's head (for the answer's version and the WebSocket upgrade).
  RequestHead message_;
  std::shared_ptr<WebSocketSession> websocket_;
  // The head of a streamed answer until its first chunk leaves.
  std::string pending_head_;
  // The bytes still due of a streamed answer sent with a Content-Length.
  std::optional<std::uint64_t> stream_length_;
  // The body of the current request while its route streams it.
  StreamedBody<ConnectionStream>* streamed_ = nullptr;
  bool keep_alive_ = true;
  bool waiting_ = false;
  bool upgraded_ = false;
};

asio::awaitable<void> run_session(ConnectionStream stream, HttpServer::Impl& server, std::shared_ptr<const HttpServerSettings> settings,
                                  std::shared_ptr<ServerConnection> connection,
                                  std::optional<application::PeerCertificate> peer_cert) {
  HttpSession session(stream, server, std::move(settings), connection);
  connection->on_shutdown = [&session, &stream] {
    if (session.waiting()) beast::get_lowest_layer(stream).cancel();
  };
  connection->on_abort = [&stream] { close_socket(socket_of(stream)); };
  co_await session.run(std::move(peer_cert));
  connection->on_shutdown = nullptr;
  connection->on_abort = nullptr;
  if (session.upgraded()) co_return;
  if (stream.tls() && socket_of(stream).is_open()) {
    beast::get_lowest_layer(stream).expires_after(seconds_of(kTlsShutdownTimeout));
    co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
  }
  close_socket(socket_of(stream));
}

}  // namespace

namespace {

// An accept that failed for want of descriptors or memory: the connection stays queued and an
// accept at once would fail the same way.
bool out_of_resources(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

// The text of an error of a connection; the system's errors (failed accepts, time-outs) from their
// errno value. Not `ec.message()` for those: that is a virtual call on the error's category, which
// UndefinedBehaviorSanitizer checks through a pipe of its own, and no pipe can be made while
// descriptors run out (the sanitizer build's worker died there).
std::string error_text(const boost::system::error_code& ec) {
  const auto& category = ec.category();
  if (category == boost::system::system_category() || category == boost::system::generic_category()) {
    return std::strerror(ec.value());
  }
  return ec.message();
}

std::string accept_error_text(const boost::system::error_code& ec) {
  return fmt::format("{} (errno {})", error_text(ec), ec.value());
}

// The peer has closed its side, reset the connection or failed: one poll, no wait.
bool peer_gone(tcp::socket& socket) {
  pollfd entry{socket.native_handle(), POLLRDHUP, 0};
  return ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

constexpr SteadyClock::duration kFirstAcceptPause = std::chrono::milliseconds(10);
constexpr SteadyClock::duration kLongestAcceptPause = std::chrono::seconds(1);

}  // namespace

asio::awaitable<void> HttpServer::Impl::accept_loop() {
  auto self = shared_from_this();
  // While descriptors run out, accepting pauses, twice as long after each failure up to a
  // second, and one warning per second counts the failures.
  SteadyClock::duration pause{};
  std::size_t failures = 0;
  std::optional<SteadyClock::time_point> reported;
  while (acceptor.is_open()) {
    // At the bound of handshakes nothing is accepted: new connections wait in the kernel's backlog,
    // costing this worker nothing, instead of each getting a slice of an overloaded loop until
    // none of them completes in time.
    for (std::size_t bound = settings->max_handshakes_in_progress;
         tls_context && bound != 0 && handshakes >= bound && acceptor.is_open();
         bound = settings->max_handshakes_in_progress) {
      handshake_room.expires_at(SteadyClock::time_point::max());
      auto [wait_ec] = co_await handshake_room.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)wait_ec;
    }
    if (!acceptor.is_open()) break;
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) break;
      if (!out_of_resources(ec)) {
        error_log().warning("Failed to accept connection: {}", accept_error_text(ec));
        continue;
      }
      pause = std::clamp(pause * 2, kFirstAcceptPause, kLongestAcceptPause);
      ++failures;
      const auto now = SteadyClock::now();
      if (!reported || now - *reported >= kLongestAcceptPause) {
        error_log().warning("Failed to accept connection: {} ({} times since the last report), accepting again in {} ms",
                            accept_error_text(ec), failures,
                            std::chrono::duration_cast<std::chrono::milliseconds>(pause).count());
        failures = 0;
        reported = now;
      }
      accept_pause.expires_after(pause);
      auto [wait_ec] = co_await accept_pause.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)wait_ec;
      continue;
    }
    pause = SteadyClock::duration::zero();
    // Counted here, before the next accept, not when its task first runs.
    const bool handshaking = tls_context != nullptr;
    if (handshaking) ++handshakes;
    // Each connection is a task of its own: its log context and request context follow it.
    asio::co_spawn(kelm::async::context_executor(loop.get_executor()), serve_connection(std::move(socket), handshaking),
                   asio::detached);
  }
}

asio::awaitable<void> HttpServer::Impl::serve_connection(tcp::socket socket, bool handshaking) {
  auto self = shared_from_this();
  struct Handshake {
    Impl& server;
    bool counted;
    void end() {
      if (counted) server.handshake_ended();
      counted = false;
    }
    ~Handshake() { end(); }
  } handshake{*this, handshaking};
  boost::system::error_code ec;
  const auto endpoint = socket.remote_endpoint(ec);
  if (ec) co_return;
  auto connection = std::make_shared<ServerConnection>(client_of(endpoint));
  const std::string address = connection->client().host;
  if (!admit(address)) co_return;
  struct Release {
    Impl& server;
    const std::string& address;
    ~Release() { server.release(address); }
  } release_address{*this, address};
  // Answers go out at once instead of waiting for the peer's delayed acknowledgement.
  socket.set_option(tcp::no_delay(true), ec);
  if (ec) error_log().debug("TCP_NODELAY not set for {}: {}", address, error_text(ec));
  app.connections.add(connection);
  const auto current_settings = settings;
  const auto current_tls = tls_context;
  try {
    if (current_tls) {
      ConnectionStream stream(std::move(socket), current_tls->native_handle());
      connection->on_abort = [&stream] { close_socket(socket_of(stream)); };
      connection->on_shutdown = [&stream] { close_socket(socket_of(stream)); };
      boost::system::error_code handshake_ec = asio::error::eof;
      // A peer that closed its side while it waited in the backlog has given up: no handshake is
      // worked out for it (a TLS client never half-closes before the handshake is done).
      if (!peer_gone(socket_of(stream))) {
        beast::get_lowest_layer(stream).expires_after(seconds_of(current_settings->tls_handshake_timeout));
        auto [result] = co_await stream.async_handshake(asio::as_tuple(asio::use_awaitable));
        handshake_ec = result;
      }
      handshake.end();
      if (!handshake_ec) {
        auto peer = peer_certificate(stream.native_handle());
        co_await run_session(std::move(stream), *this, current_settings, connection, std::move(peer));
      } else {
        error_log().debug("TLS handshake with {}:{} failed: {}", connection->client().host, connection->client().port,
                          error_text(handshake_ec));
      }
    } else {
      // Named: g++ 12 destroys some temporaries of a co_await expression twice.
      ConnectionStream stream(std::move(socket), nullptr);
      std::optional<application::PeerCertificate> no_peer;
      co_await run_session(std::move(stream), *this, current_settings, connection, std::move(no_peer));
    }
  } catch (const std::exception& error) {
    error_log().debug("Connection {} ended: {}", connection->text(), error.what());
  }
  connection->on_abort = nullptr;
  connection->on_shutdown = nullptr;
  app.connections.remove(connection.get());
}

HttpServer::HttpServer(asio::io_context& loop, application::VozareridApp& app, HttpServerSettings settings)
    : impl_(std::make_shared<Impl>(loop, app, std::move(settings))) {}

HttpServer::~HttpServer() { impl_->close_acceptor(); }

void HttpServer::listen(int socket_fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(socket_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("Not a bound socket");
  }
  impl_->acceptor.assign(address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), socket_fd);
  asio::co_spawn(impl_->loop, impl_->accept_loop(), asio::detached);
}

std::uint16_t HttpServer::port() const {
  boost::system::error_code ec;
  const auto endpoint = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

void HttpServer::update_settings(HttpServerSettings settings) { impl_->apply(std::move(settings)); }

void HttpServer::stop_accepting() { impl_->close_acceptor(); }

bool HttpServer::accepting() const { return impl_->acceptor.is_open(); }

std::size_t HttpServer::connection_count() const { return impl_->app.connections.size(); }

std::size_t HttpServer::active_requests() const { return impl_->active; }

HttpServerSettings http_server_settings(const config::Config& config) {
  HttpServerSettings settings;
  const auto protocol = config.get_string("websocket_protocol");
  const auto client_cert_auth = config.get_string_list("client_cert_auth");
  const auto key = config.get_optional_string("ssl_server_key");
  const auto cert = config.get_optional_string("ssl_server_cert");
  if (config.get_bool("ssl") && key && !key->empty() && cert && !cert->empty()) {
    TlsSettings tls;
    tls.key_file = *key;
    tls.cert_file = *cert;
    tls.key_passphrase = config.get_optional_string("ssl_server_key_passphrase").value_or("");
    tls.ciphers = config.get_string("ssl_ciphers");
    tls.ca_file = config.get_string("ssl_ca_cert");
    tls.request_client_cert = !client_cert_auth.empty();
    settings.tls = std::move(tls);
  }
  if (config.get_bool("ssl") && !client_cert_auth.empty() && protocol != kDefaultWebSocketProtocol) {
    throw kelm::exceptions::ValueError(fmt::format(
        "Client certificate authentication is only supported with websocket-protocol '{}'", kDefaultWebSocketProtocol));
  }
  settings.websocket_protocol = protocol;
  settings.websocket_open_timeout = config.get_double("websocket_open_timeout");
  settings.websocket_queue_size = static_cast<std::size_t>(std::max<std::int64_t>(config.get_int("websocket_queue_size"), 1));
  settings.websocket_ping_interval = config.get_double("websocket_ping_interval");
  settings.websocket_ping_timeout = config.get_double("websocket_ping_timeout");
  settings.body_limit = static_cast<std::uint64_t>(std::max<std::int64_t>(config.get_int("http_body_limit"), 0));
  settings.unauthenticated_body_limit =
      static_cast<std::uint64_t>(std::max<std::int64_t>(config.get_int("http_body_limit_unauthenticated"), 0));
  settings.body_timeout = static_cast<double>(std::max<std::int64_t>(config.get_int("http_body_timeout"), 1));
  settings.max_connections_per_address =
      static_cast<std::size_t>(std::max<std::int64_t>(config.get_int("max_connections_per_ip"), 0));
  settings.max_handshakes_in_progress =
      static_cast<std::size_t>(std::max<std::int64_t>(config.get_int("max_handshakes_in_progress"), 0));
  settings.tls_handshake_timeout = static_cast<double>(std::max<std::int64_t>(config.get_int("tls_handshake_timeout"), 1));
  return settings;
}

}  // namespace vozarerid::http
