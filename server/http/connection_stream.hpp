#pragma once
// One TCP connection, TLS or plain, on either side, reading and writing the socket itself: the one
// stream type of the server's connections and of its HTTP client, so that their sessions and
// Beast's operations over them are made once.
// With TLS, OpenSSL reads and writes the socket. A stream over memory buffers keeps two
// record-sized buffers per connection for its whole life; this one keeps none, and with
// SSL_MODE_RELEASE_BUFFERS an idle connection holds only its session state.
// It is its own lowest layer and bounds its operations the way Beast's tcp_stream does
// (`expires_after`, `expires_never`, `cancel`; an operation past the expiry ends with
// asio::error::timed_out; a plain connection is closed then, as tcp_stream closes it).
// Included by the server's sources only, since it brings Asio's composed operations and Beast.

#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>

namespace vozarerid::http {

class ConnectionStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using clock = std::chrono::steady_clock;

  // The outcome of one OpenSSL call: done (with an error or not), or waiting for the socket.
  struct Step {
    enum Want { done, read, write } want = done;
    boost::system::error_code ec;
    std::size_t bytes = 0;
  };

  // The state that the operations reach; it stays in place when the stream is moved. Each pending
  // operation holds it, and the expiry timer's handler reaches it only while it exists: a handler
  // that was queued before the stream ended finds nothing to touch.
  struct Core : std::enable_shared_from_this<Core> {
    // Without a context: plain.
    Core(boost::asio::ip::tcp::socket socket, SSL_CTX* context, boost::beast::role_type role);
    // Closed, without a session.
    explicit Core(const boost::asio::any_io_executor& executor);
    ~Core();

    // Steps of the operations: one OpenSSL call each.
    Step handshake();
    Step read(void* data, std::size_t size);
    Step write(const void* data, std::size_t size);
    // Plain connections only: the buffers in one system call.
    Step write(const boost::asio::const_buffer* buffers, std::size_t count);
    // TLS: the close notifications. Plain: the end of our sending, then the peer's bytes up to its
    // end.
    Step shutdown();

    // Starts the expiry timer for the deadline when a wait is pending; true when the deadline has
    // passed already.
    bool arm();
    // The timer fired for `armed_at`.
    void expired();
    // The deadline has passed with a wait pending: the wait ends (plain: the socket closes).
    void time_out();
    void set_deadline(clock::time_point when);
    void wait_done() { --waiting; }
    void close();

    template <class Handler>
    void wait(Step::Want want, Handler&& handler) {
      ++waiting;
      if (arm()) {
        timed_out = true;
        if (ssl == nullptr) close();
        boost::asio::post(socket.get_executor(),
                          boost::asio::append(std::forward<Handler>(handler),
                                              boost::system::error_code(boost::asio::error::operation_aborted)));
        return;
      }
      socket.async_wait(want == Step::read ? boost::asio::ip::tcp::socket::wait_read
                                           : boost::asio::ip::tcp::socket::wait_write,
                        std::forward<Handler>(handler));
    }

    boost::asio::ip::tcp::socket socket;
    boost::asio::steady_timer timer;
    SSL* ssl = nullptr;
    clock::time_point deadline = clock::time_point::max();
    // Where the timer is set while `timer_armed`.
    clock::time_point armed_at;
    int waiting = 0;
    bool timer_armed = false;
    bool timed_out = false;
    // Plain: our end of the sending is shut.
    bool send_shut = false;
  };

  // Takes over a connected socket, for TLS with `context` (its handshake is `async_handshake`, in
  // the given role), plain without one; std::runtime_error when OpenSSL cannot make the session.
  ConnectionStream(boost::asio::ip::tcp::socket socket, SSL_CTX* context,
                   boost::beast::role_type role = boost::beast::role_type::server);
  // A moved-from stream is closed, not empty: its owner may still ask for its socket.
  ConnectionStream(ConnectionStream&& other);
  ConnectionStream& operator=(ConnectionStream&&) = delete;
  // Closes the socket: an operation still pending ends with operation_aborted and then lets go of
  // the core.
  ~ConnectionStream();

  executor_type get_executor() noexcept { return core_->socket.get_executor(); }
  boost::asio::ip::tcp::socket& socket() { return core_->socket; }
  // None when plain.
  SSL* native_handle() { return core_->ssl; }
  bool tls() const { return core_->ssl != nullptr; }

  void expires_after(clock::duration duration) { core_->set_deadline(clock::now() + duration); }
  void expires_never() { core_->set_deadline(clock::time_point::max()); }
  // Ends the pending operations with operation_aborted.
  void cancel() { core_->socket.cancel(); }

  template <class Token>
  auto async_handshake(Token&& token) {
    return start<false>([](Core& core) { return core.handshake(); }, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return start<true>(
        [buffers](Core& core) {
          for (const auto buffer : boost::beast::buffers_range_ref(buffers)) {
            if (buffer.size() != 0) return core.read(buffer.data(), buffer.size());
          }
          return Step{};
        },
        std::forward<Token>(token));
  }

  // Small pieces (an answer's head and body) are gathered into one record; a plain connection
  // writes them in one system call.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return start<true>(
        [buffers](Core& core) {
          if (core.ssl == nullptr) {
            std::array<boost::asio::const_buffer, kMaxPlainBuffers> pieces;
            std::size_t count = 0;
            for (const auto buffer : boost::beast::buffers_range_ref(buffers)) {
              if (buffer.size() != 0) pieces[count++] = buffer;
              if (count == pieces.size()) break;
            }
            return count == 0 ? Step{} : core.write(pieces.data(), count);
          }
          thread_local std::array<char, kGatherSize> gathered;
          std::size_t used = 0;
          for (const auto buffer : boost::beast::buffers_range_ref(buffers)) {
            if (buffer.size() == 0) continue;
            if (used == 0 && buffer.size() >= kGatherSize) return core.write(buffer.data(), buffer.size());
            const std::size_t take = std::min(buffer.size(), kGatherSize - used);
            std::memcpy(gathered.data() + used, buffer.data(), take);
            used += take;
            if (used == kGatherSize) break;
          }
          return used == 0 ? Step{} : core.write(gathered.data(), used);
        },
        std::forward<Token>(token));
  }

  // TLS: sends the close notification and waits for the peer's. Plain: shuts our sending and reads
  // up to the peer's end.
  template <class Token>
  auto async_shutdown(Token&& token) {
    return start<false>([](Core& core) { return core.shutdown(); }, std::forward<Token>(token));
  }

 private:
  static constexpr std::size_t kGatherSize = 16 * 1024;
  static constexpr std::size_t kMaxPlainBuffers = 16;

  template <bool kWithSize, class Action>
  struct Operation {
    std::shared_ptr<Core> held;
    Core& core;
    Action action;
    bool waited = false;

    template <class Self>
    void operator()(Self& self) {
      run(self);
    }
    // The socket became ready (or the wait ended).
    template <class Self>
    void operator()(Self& self, boost::system::error_code ec) {
      core.wait_done();
      if (ec) {
        // ETIMEDOUT of the system category: a category object that lives as long as the
        // process, where Beast's own function-local one draws the sanitizers' objections.
        if (ec == boost::asio::error::operation_aborted && core.timed_out) ec = boost::asio::error::timed_out;
        finish(self, ec, 0);
        return;
      }
      run(self);
    }
    // A result that was there at once, posted.
    template <class Self>
    void operator()(Self& self, boost::system::error_code ec, std::size_t bytes) {
      finish(self, ec, bytes);
    }

    template <class Self>
    void run(Self& self) {
      Step step = core.socket.is_open() ? action(core) : Step{Step::done, boost::asio::error::bad_descriptor, 0};
      if (step.want != Step::done) {
        waited = true;
        core.wait(step.want, std::move(self));
        return;
      }
      if (waited) {
        finish(self, step.ec, step.bytes);
      } else {
        boost::asio::post(core.socket.get_executor(), boost::asio::append(std::move(self), step.ec, step.bytes));
      }
    }

    template <class Self>
    static void finish(Self& self, boost::system::error_code ec, std::size_t bytes) {
      if constexpr (kWithSize) {
        self.complete(ec, bytes);
      } else {
        self.complete(ec);
      }
    }
  };

  template <bool kWithSize, class Action, class Token>
  auto start(Action action, Token&& token) {
    using Signature = std::conditional_t<kWithSize, void(boost::system::error_code, std::size_t),
                                         void(boost::system::error_code)>;
    return boost::asio::async_compose<Token, Signature>(Operation<kWithSize, Action>{core_, *core_, std::move(action)},
                                                        token, core_->socket);
  }

  std::shared_ptr<Core> core_;
};

// Beast's closing of the stream's socket (a failed WebSocket handshake, a time-out).
inline void beast_close_socket(ConnectionStream& stream) {
  boost::system::error_code ignored;
  stream.socket().close(ignored);
}

// The WebSocket stream's end of the connection: the close notification (TLS), then the socket.
void teardown(boost::beast::role_type role, ConnectionStream& stream, boost::system::error_code& ec);

// TLS: the close notifications; plain: our sending shut, then the peer's bytes up to its end.
template <class Handler>
void async_teardown(boost::beast::role_type, ConnectionStream& stream, Handler&& handler) {
  stream.async_shutdown(std::forward<Handler>(handler));
}

}  // namespace vozarerid::http
