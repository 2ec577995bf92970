#pragma once
// A WebSocket client over TLS for the message-bus client: optional HTTP proxy (CONNECT tunnel
// with Basic credentials), extra handshake headers and a cookie, binary frames, pings with a pong
// time-out, and handshake refusals that keep the answer's status and headers.
//
// `run` runs one connection on the calling thread with an io_context of its own and returns once
// it has closed; every handler runs on that thread. `send_binary` and `close` may be called from
// any thread: they hand their work to the connection's thread and do not wait for it.

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelm::client {

struct WebSocketProxy {
  std::string host;
  int port = 80;
  std::optional<std::string> username;
  std::optional<std::string> password;
};

struct WebSocketSettings {
  std::string host;
  int port = 443;
  // Path and query, "/messagebus/v1?compression=lz4".
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  // "<name>=<value>"; empty: none.
  std::string cookie;
  bool verify = true;
  // Empty: the default trust store.
  std::string ca_file;
  std::string client_cert_file;
  std::string client_key_file;
  std::string client_key_password;
  std::optional<WebSocketProxy> proxy;
  // Also the time-out of the TCP connect, the tunnel, the TLS and the WebSocket handshakes.
  double connect_timeout = 10.0;
  double ping_interval = 15.0;
  double ping_timeout = 10.0;
  // Dumps of the handshakes ("<title>", text); none: no dumps.
  std::function<void(std::string_view, std::string_view)> trace;
};

// A handshake (or proxy tunnel) answered with a status other than 101 (200 for the tunnel).
class WebSocketHandshakeError : public std::runtime_error {
 public:
  WebSocketHandshakeError(int status, const std::string& message, std::vector<std::pair<std::string, std::string>> headers,
                          std::string response_data)
      : std::runtime_error(message), status_(status), headers_(std::move(headers)),
        response_data_(std::move(response_data)) {}
  int status() const { return status_; }
  // The value of a response header (name compared without case), or none.
  std::optional<std::string> header(std::string_view name) const;
  // The status line, the header lines and the body of the answer.
  const std::string& response_data() const { return response_data_; }

 private:
  int status_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string response_data_;
};

struct WebSocketHandlers {
  std::function<void()> on_open;
  // A failed connect or handshake, a lost connection, a ping time-out; `on_close` follows.
  std::function<void(const std::exception&)> on_error;
  std::function<void(std::optional<int> code, std::optional<std::string> reason)> on_close;
  std::function<void(std::string data)> on_message;
  std::function<void()> on_ping;
  std::function<void()> on_pong;
};

class WebSocketClient {
 public:
  WebSocketClient(WebSocketSettings settings, WebSocketHandlers handlers);
  ~WebSocketClient();
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  void run();
  // Queues one binary frame. std::runtime_error when the connection is not open.
  void send_binary(std::string data);
  // Starts a normal close (1000); before the handshake is over, drops the socket.
  void close();
  // True while the connection's thread runs.
  bool has_socket() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kelm::client
