#pragma once
// The HTTPS and WebSocket server of a worker process: accepts connections on a listening socket
// that the worker bound, reads HTTP/1.1 requests, hands each to the web application
// (server/application/app.hpp) and writes its answers; upgraded connections become WebSockets.
// A request is handed over with its whole body, or, for a route that streams its body
// (`Route::streamed_body`), once its head is read, with the body to be read from
// `Request::body_stream` (server/http/streamed_body.hpp).
// Every open connection is in the application's connection registry.
//
// The server lives on one event loop and is used from that loop's thread only. Settings changed
// with `update_settings` apply to connections accepted afterwards.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "server/application/app.hpp"

namespace boost::asio {
class io_context;
}

namespace vozarerid::config {
class Config;
}

namespace vozarerid::http {

class SharedAddressCounts;
class SharedTicketKeys;

// The choices of option websocket-protocol.
inline constexpr std::string_view kDefaultWebSocketProtocol = "wsproto_vozarerid";
inline constexpr std::string_view kTimedOpenWebSocketProtocol = "websockets_vozarerid";

struct TlsSettings {
  std::string key_file;
  std::string key_passphrase;
  std::string cert_file;
  // An OpenSSL cipher list.
  std::string ciphers;
  std::string ca_file;
  // Client certificates are requested (not required) and verified against `ca_file`.
  bool request_client_cert = false;
};

struct HttpServerSettings {
  // None: plain HTTP.
  std::optional<TlsSettings> tls;
  double keep_alive_timeout = 5.0;
  std::string websocket_protocol = std::string(kDefaultWebSocketProtocol);
  double websocket_open_timeout = 30.0;
  std::size_t websocket_queue_size = 32;
  // 0 switches the own pings of the default protocol off.
  double websocket_ping_interval = 15.0;
  double websocket_ping_timeout = 10.0;
  // The largest request body read from a request that its head shows authenticated
  // (VozareridApp::check_head), and from any other; a larger one is answered with 413 unread.
  std::uint64_t body_limit = std::uint64_t{4} << 30;
  std::uint64_t unauthenticated_body_limit = std::uint64_t{64} << 10;
  // Seconds a request body may take, as a whole and for each wait for more of it; the whole of an
  // authenticated one may take longer while it keeps coming (large uploads).
  double body_timeout = 60.0;
  // Open connections of one client address; 0: no cap. Counted in `address_counts`, row
  // `address_counts_row`, when there is one (the daemon's workers together), else in this server.
  std::size_t max_connections_per_address = 0;
  std::shared_ptr<SharedAddressCounts> address_counts;
  std::size_t address_counts_row = 0;
  // The session ticket keys of the daemon's workers together; none: the TLS library's own keys,
  // good for this server only.
  std::shared_ptr<SharedTicketKeys> ticket_keys;
  // TLS handshakes under way at once; at the bound no further connection is accepted, the new
  // ones wait in the listening socket's backlog. 0: no bound.
  std::size_t max_handshakes_in_progress = 64;
  // Seconds a TLS handshake may take before its connection is dropped.
  double tls_handshake_timeout = 10.0;
};

// The settings of the options interface, port aside: ssl, ssl-server-key, ssl-server-cert,
// ssl-server-key-passphrase, ssl-ciphers, ssl-ca-cert, client-cert-auth, the websocket-* and
// http-body-* options, max-connections-per-ip, max-handshakes-in-progress and
// tls-handshake-timeout. kelm::exceptions::ValueError when
// client-certificate authentication is asked for with a WebSocket protocol other than the default.
HttpServerSettings http_server_settings(const config::Config& config);

class HttpServer {
 public:
  // Loads the TLS key and certificate: std::runtime_error naming the file when that fails.
  HttpServer(boost::asio::io_context& loop, application::VozareridApp& app, HttpServerSettings settings);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Takes over a bound, listening socket (listen_socket.hpp) and accepts on it.
  void listen(int socket_fd);
  // The port the server accepts on; 0 before `listen`.
  std::uint16_t port() const;
  // Applies to connections accepted afterwards; the listening socket stays.
  void update_settings(HttpServerSettings settings);
  // Closes the listening socket; open connections go on.
  void stop_accepting();
  bool accepting() const;
  std::size_t connection_count() const;
  // Requests being answered now (WebSocket connections count as one each while open).
  std::size_t active_requests() const;

  // The state the connections share; defined in the source.
  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vozarerid::http
