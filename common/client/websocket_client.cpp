// The one WebSocket client source: Beast's stream templates over asio::ssl are instantiated here
// only.
#include "common/client/websocket_client.hpp"

#include <openssl/ssl.h>

#include <chrono>
#include <atomic>
#include <deque>
#include <sstream>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "common/utils/base64.hpp"
#include "common/utils/text.hpp"

namespace kelm::client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Stream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::chrono::steady_clock::duration seconds(double value) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(value));
}

std::string lower(std::string_view text) { return utils::to_lower(text); }

// "HTTP/1.1 407 Proxy Authentication Required" and the header lines of a tunnel answer.
WebSocketHandshakeError tunnel_refused(const std::string& head) {
  const std::size_t line_end = head.find("\r\n");
  const std::string status_line = head.substr(0, line_end);
  int status = 0;
  if (const std::size_t blank = status_line.find(' '); blank != std::string::npos) {
    status = std::atoi(status_line.c_str() + blank + 1);
  }
  std::vector<std::pair<std::string, std::string>> headers;
  std::size_t start = line_end == std::string::npos ? head.size() : line_end + 2;
  while (start < head.size()) {
    const std::size_t end = std::min(head.find("\r\n", start), head.size());
    const std::string line = head.substr(start, end - start);
    if (const std::size_t colon = line.find(':'); colon != std::string::npos) {
      headers.emplace_back(utils::trim(line.substr(0, colon)), utils::trim(line.substr(colon + 1)));
    }
    start = end + 2;
  }
  return WebSocketHandshakeError(status, fmt::format("Proxy refused the tunnel: {}", status_line), std::move(headers),
                                 head);
}

}  // namespace

std::optional<std::string> WebSocketHandshakeError::header(std::string_view name) const {
  for (const auto& [key, value] : headers_) {
    if (lower(key) == lower(name)) return value;
  }
  return std::nullopt;
}

struct WebSocketClient::Impl : std::enable_shared_from_this<Impl> {
  WebSocketSettings settings;
  WebSocketHandlers handlers;

  // The connection's thread state, used on that thread only.
  std::unique_ptr<Stream> stream;
  std::deque<std::optional<std::string>> queue;  // none: a ping
  std::unique_ptr<asio::steady_timer> wake_writer;
  std::unique_ptr<asio::steady_timer> ping_timer;
  bool open = false;
  // Also set by `close` before the connection's thread runs.
  std::atomic<bool> closing{false};
  bool awaiting_pong = false;
  bool ping_timed_out = false;

  // Guards `loop` for the other threads.
  mutable std::mutex mutex;
  asio::io_context* loop = nullptr;

  bool post(std::function<void()> work) {
    std::lock_guard lock(mutex);
    if (loop == nullptr) return false;
    asio::post(*loop, std::move(work));
    return true;
  }

  void drop_socket() {
    if (!stream) return;
    beast::error_code ignored;
    beast::get_lowest_layer(*stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(*stream).close();
  }

  void configure_tls(asio::ssl::context& context) {
    if (settings.verify) {
      context.set_verify_mode(asio::ssl::verify_peer);
      if (settings.ca_file.empty()) {
        context.set_default_verify_paths();
      } else {
        context.load_verify_file(settings.ca_file);
      }
    } else {
      context.set_verify_mode(asio::ssl::verify_none);
    }
    if (!settings.client_cert_file.empty()) {
      const std::string password = settings.client_key_password;
      context.set_password_callback([password](std::size_t, asio::ssl::context::password_purpose) { return password; });
      context.use_certificate_chain_file(settings.client_cert_file);
      context.use_private_key_file(
          settings.client_key_file.empty() ? settings.client_cert_file : settings.client_key_file,
          asio::ssl::context::pem);
    }
  }

  asio::awaitable<void> open_tunnel(beast::tcp_stream& socket) {
    const std::string authority = fmt::format("{}:{}", settings.host, settings.port);
    std::string request = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", authority);
    const WebSocketProxy& proxy = *settings.proxy;
    if (proxy.username || proxy.password) {
      request += fmt::format("Proxy-Authorization: Basic {}\r\n",
                             utils::base64_encode(proxy.username.value_or("") + ":" + proxy.password.value_or("")));
    }
    request += "\r\n";
    co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
    std::string answer;
    const std::size_t head_size =
        co_await asio::async_read_until(socket, asio::dynamic_buffer(answer, 65536), "\r\n\r\n", asio::use_awaitable);
    const std::string head = answer.substr(0, head_size);
    if (settings.trace) settings.trace("proxy answer", head);
    if (head.size() < 12 || !head.starts_with("HTTP/1.") || head.compare(9, 3, "200") != 0) throw tunnel_refused(head);
  }

  asio::awaitable<void> connect_stream(asio::ssl::context& context) {
    auto executor = co_await asio::this_coro::executor;
    stream = std::make_unique<Stream>(executor, context);
    beast::tcp_stream& socket = beast::get_lowest_layer(*stream);
    const std::string& connect_host = settings.proxy ? settings.proxy->host : settings.host;
    const int connect_port = settings.proxy ? settings.proxy->port : settings.port;
    tcp::resolver resolver(executor);
    socket.expires_after(seconds(settings.connect_timeout));
    const auto endpoints =
        co_await resolver.async_resolve(connect_host, std::to_string(connect_port), asio::use_awaitable);
    co_await socket.async_connect(endpoints, asio::use_awaitable);
    // Small frames go out at once instead of waiting for the peer's delayed acknowledgement.
    boost::system::error_code no_delay_failed;
    socket.socket().set_option(tcp::no_delay(true), no_delay_failed);
    if (no_delay_failed && settings.trace) settings.trace("TCP_NODELAY not set", no_delay_failed.message());
    if (settings.proxy) co_await open_tunnel(socket);

    SSL* ssl = stream->next_layer().native_handle();
    beast::error_code not_address;
    (void)asio::ip::make_address(settings.host, not_address);
    if (not_address) SSL_set_tlsext_host_name(ssl, settings.host.c_str());
    if (settings.verify) stream->next_layer().set_verify_callback(asio::ssl::host_name_verification(settings.host));
    socket.expires_after(seconds(settings.connect_timeout));
    co_await stream->next_layer().async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    socket.expires_never();

    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = seconds(settings.connect_timeout);
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    stream->set_option(timeouts);
    const auto headers = settings.headers;
    const std::string cookie = settings.cookie;
    stream->set_option(websocket::stream_base::decorator([headers, cookie](websocket::request_type& request) {
      for (const auto& [name, value] : headers) request.set(name, value);
      if (!cookie.empty()) request.set(beast::http::field::cookie, cookie);
    }));
    stream->binary(true);
    std::weak_ptr<Impl> weak = weak_from_this();
    stream->control_callback([weak](websocket::frame_type kind, beast::string_view) {
      auto self = weak.lock();
      if (!self) return;
      if (kind == websocket::frame_type::ping) {
        if (self->handlers.on_ping) self->handlers.on_ping();
      } else if (kind == websocket::frame_type::pong) {
        self->awaiting_pong = false;
        if (self->handlers.on_pong) self->handlers.on_pong();
      }
    });
    const std::string host_header =
        settings.port == 443 ? settings.host : fmt::format("{}:{}", settings.host, settings.port);
    websocket::response_type response;
    auto [error] = co_await stream->async_handshake(response, host_header, settings.target, kTuple);
    if (settings.trace) {
      std::ostringstream text;
      text << response.base();
      settings.trace("response header", text.str());
    }
    if (error) {
      const int status = static_cast<int>(response.result_int());
      if (status != 0 && status != 101) {
        std::vector<std::pair<std::string, std::string>> response_headers;
        std::ostringstream text;
        text << response.base();
        for (const auto& field : response) {
          response_headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        throw WebSocketHandshakeError(status, fmt::format("Handshake status {} {}", status, std::string(response.reason())),
                                      std::move(response_headers), text.str() + response.body());
      }
      throw beast::system_error(error);
    }
  }

  // The parameter keeps the state alive while the coroutine runs.
  asio::awaitable<void> writer(std::shared_ptr<Impl> /*keep_alive*/) {
    while (open) {
      if (queue.empty()) {
        wake_writer->expires_at(asio::steady_timer::time_point::max());
        co_await wake_writer->async_wait(kTuple);
        continue;
      }
      std::optional<std::string> item = std::move(queue.front());
      queue.pop_front();
      beast::error_code error;
      if (item) {
        std::tie(error, std::ignore) = co_await stream->async_write(asio::buffer(*item), kTuple);
      } else {
        const beast::websocket::ping_data payload;
        std::tie(error) = co_await stream->async_ping(payload, kTuple);
      }
      if (error) break;
    }
  }

  asio::awaitable<void> pinger(std::shared_ptr<Impl> /*keep_alive*/) {
    if (settings.ping_interval <= 0) co_return;
    while (open) {
      ping_timer->expires_after(seconds(settings.ping_interval));
      co_await ping_timer->async_wait(kTuple);
      if (!open) break;
      awaiting_pong = true;
      queue.emplace_back(std::nullopt);
      wake_writer->cancel();
      if (settings.ping_timeout <= 0) continue;
      ping_timer->expires_after(seconds(settings.ping_timeout));
      co_await ping_timer->async_wait(kTuple);
      if (open && awaiting_pong) {
        ping_timed_out = true;
        drop_socket();
        break;
      }
    }
  }

  asio::awaitable<void> session(std::shared_ptr<Impl> self) {
    std::exception_ptr failure;
    bool opened = false;
    std::optional<int> code;
    std::optional<std::string> reason;
    try {
      asio::ssl::context context(asio::ssl::context::tls_client);
      configure_tls(context);
      if (closing) throw std::runtime_error("Connection closed before it was opened");
      co_await connect_stream(context);
      auto executor = co_await asio::this_coro::executor;
      wake_writer = std::make_unique<asio::steady_timer>(executor);
      ping_timer = std::make_unique<asio::steady_timer>(executor);
      open = true;
      opened = true;
      if (handlers.on_open) handlers.on_open();
      if (closing) start_close();
      asio::co_spawn(executor, writer(self), asio::detached);
      asio::co_spawn(executor, pinger(self), asio::detached);
      for (;;) {
        beast::flat_buffer buffer;
        auto [error, size] = co_await stream->async_read(buffer, kTuple);
        // After our own close the read is cancelled once the peer answered the close frame.
        if (error == websocket::error::closed || (closing && error == asio::error::operation_aborted)) {
          code = static_cast<int>(stream->reason().code);
          reason = std::string(stream->reason().reason.c_str());
          break;
        }
        if (error) {
          if (ping_timed_out) throw std::runtime_error("ping/pong timed out");
          throw beast::system_error(error);
        }
        if (handlers.on_message) handlers.on_message(beast::buffers_to_string(buffer.data()));
      }
    } catch (...) {
      failure = std::current_exception();
    }
    open = false;
    if (wake_writer) wake_writer->cancel();
    if (ping_timer) ping_timer->cancel();
    drop_socket();
    // A stream whose handshake failed still has its handshake timer armed; nothing else uses it.
    if (!opened) stream.reset();
    if (failure && handlers.on_error) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& error) {
        handlers.on_error(error);
      }
    }
    if (handlers.on_close) handlers.on_close(code, reason);
  }

  void start_close() {
    closing = true;
    if (!open) {
      drop_socket();
      return;
    }
    auto self = shared_from_this();
    asio::co_spawn(
        stream->get_executor(),
        [self]() -> asio::awaitable<void> {
          // A peer that does not answer the close is dropped after the connect time-out.
          asio::steady_timer guard(co_await asio::this_coro::executor);
          guard.expires_after(seconds(self->settings.connect_timeout));
          guard.async_wait([self](beast::error_code error) {
            if (!error) self->drop_socket();
          });
          co_await self->stream->async_close(websocket::close_code::normal, kTuple);
          guard.cancel();
        },
        asio::detached);
  }
};

WebSocketClient::WebSocketClient(WebSocketSettings settings, WebSocketHandlers handlers)
    : impl_(std::make_shared<Impl>()) {
  impl_->settings = std::move(settings);
  impl_->handlers = std::move(handlers);
}

WebSocketClient::~WebSocketClient() = default;

void WebSocketClient::run() {
  asio::io_context loop(1);
  {
    std::lock_guard lock(impl_->mutex);
    impl_->loop = &loop;
  }
  asio::co_spawn(loop, impl_->session(impl_), asio::detached);
  loop.run();
  std::lock_guard lock(impl_->mutex);
  impl_->loop = nullptr;
  impl_->stream.reset();
  impl_->wake_writer.reset();
  impl_->ping_timer.reset();
}

void WebSocketClient::send_binary(std::string data) {
  auto impl = impl_;
  const bool posted = impl->post([impl, data = std::move(data)]() mutable {
    if (!impl->open) return;
    impl->queue.emplace_back(std::move(data));
    impl->wake_writer->cancel();
  });
  if (!posted) throw std::runtime_error("WebSocket connection is not open");
}

void WebSocketClient::close() {
  auto impl = impl_;
  if (!impl->post([impl] { impl->start_close(); })) impl->closing = true;
}

bool WebSocketClient::has_socket() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->loop != nullptr;
}

}  // namespace kelm::client
