#include "server/http/connection_stream.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <stdexcept>

#include <boost/asio/ssl/error.hpp>

namespace vozarerid::http {
namespace {

namespace asio = boost::asio;
using Step = ConnectionStream::Step;

boost::system::error_code ssl_error(unsigned long code) {
  return {static_cast<int>(code), asio::error::get_ssl_category()};
}

// What an OpenSSL call that returned `result` asks for. Reads errno first: nothing may run in
// between.
Step step_of(SSL* ssl, int result, std::size_t bytes) {
  const int saved_errno = errno;
  if (result > 0) return Step{Step::done, {}, bytes};
  switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_WANT_READ:
      return Step{Step::read, {}, 0};
    case SSL_ERROR_WANT_WRITE:
      return Step{Step::write, {}, 0};
    case SSL_ERROR_ZERO_RETURN:
      return Step{Step::done, asio::error::eof, 0};
    case SSL_ERROR_SYSCALL: {
      if (const unsigned long code = ERR_get_error(); code != 0) return Step{Step::done, ssl_error(code), 0};
      if (saved_errno != 0) return Step{Step::done, {saved_errno, boost::system::system_category()}, 0};
      return Step{Step::done, asio::ssl::error::stream_truncated, 0};
    }
    default: {
      const unsigned long code = ERR_get_error();
      // The peer closed the socket without its close notification.
      if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        return Step{Step::done, asio::ssl::error::stream_truncated, 0};
      }
      return Step{Step::done, code != 0 ? ssl_error(code) : boost::system::error_code(asio::error::fault), 0};
    }
  }
}

// A socket BIO whose writes never raise SIGPIPE: a peer that closed its end must cost only its own
// connection, also in processes that keep SIGPIPE's default action.
int bio_write(BIO* bio, const char* data, int size) {
  const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
  BIO_clear_retry_flags(bio);
  const ssize_t sent = ::send(fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
  if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
  return static_cast<int>(sent);
}

int bio_read(BIO* bio, char* data, int size) {
  const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
  BIO_clear_retry_flags(bio);
  const ssize_t received = ::recv(fd, data, static_cast<std::size_t>(size), 0);
  if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
  if (received == 0) BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
  return static_cast<int>(received);
}

long bio_ctrl(BIO* bio, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    default:
      return 0;
  }
}

int bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// The result of a system call on a plain connection's socket: `done` bytes, or waiting.
Step plain_step(ssize_t result, Step::Want want) {
  if (result >= 0) return Step{Step::done, {}, static_cast<std::size_t>(result)};
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Step{want, {}, 0};
  return Step{Step::done, {errno, boost::system::system_category()}, 0};
}

const BIO_METHOD* socket_bio_method() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "vozarerid socket");
    if (made == nullptr || BIO_meth_set_write(made, bio_write) != 1 || BIO_meth_set_read(made, bio_read) != 1 ||
        BIO_meth_set_ctrl(made, bio_ctrl) != 1 || BIO_meth_set_create(made, bio_create) != 1) {
      throw std::runtime_error("Failed to make the TLS socket BIO");
    }
    return made;
  }();
  return method;
}

}  // namespace

ConnectionStream::Core::Core(asio::ip::tcp::socket socket_, SSL_CTX* context, boost::beast::role_type role)
    : socket(std::move(socket_)), timer(socket.get_executor()) {
  socket.native_non_blocking(true);
  if (context == nullptr) return;
  ssl = SSL_new(context);
  if (ssl == nullptr) throw std::runtime_error("Failed to make a TLS session");
  // Beast writes the rest of a partly written buffer itself.
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  // A record in one read instead of its header and then its body: one system call less for each
  // request. Every read asks OpenSSL first, so bytes it holds ahead are never waited for.
  SSL_set_read_ahead(ssl, 1);
  // The socket stays ours: the session's BIO does not close it.
  BIO* bio = BIO_new(socket_bio_method());
  if (bio == nullptr) {
    SSL_free(ssl);
    throw std::runtime_error("Failed to make a TLS session");
  }
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(socket.native_handle())));
  SSL_set_bio(ssl, bio, bio);
  if (role == boost::beast::role_type::server) {
    SSL_set_accept_state(ssl);
  } else {
    SSL_set_connect_state(ssl);
  }
}

ConnectionStream::Core::Core(const asio::any_io_executor& executor) : socket(executor), timer(executor) {}

ConnectionStream::Core::~Core() { SSL_free(ssl); }

Step ConnectionStream::Core::handshake() {
  ERR_clear_error();
  errno = 0;
  return step_of(ssl, SSL_do_handshake(ssl), 0);
}

Step ConnectionStream::Core::read(void* data, std::size_t size) {
  if (ssl == nullptr) {
    const ssize_t received = ::recv(socket.native_handle(), data, size, 0);
    if (received == 0 && size != 0) return Step{Step::done, asio::error::eof, 0};
    return plain_step(received, Step::read);
  }
  ERR_clear_error();
  errno = 0;
  std::size_t bytes = 0;
  const int result = SSL_read_ex(ssl, data, size, &bytes);
  return step_of(ssl, result, bytes);
}

Step ConnectionStream::Core::write(const void* data, std::size_t size) {
  if (ssl == nullptr) return plain_step(::send(socket.native_handle(), data, size, MSG_NOSIGNAL), Step::write);
  ERR_clear_error();
  errno = 0;
  std::size_t bytes = 0;
  const int result = SSL_write_ex(ssl, data, size, &bytes);
  return step_of(ssl, result, bytes);
}

Step ConnectionStream::Core::write(const asio::const_buffer* buffers, std::size_t count) {
  std::array<iovec, kMaxPlainBuffers> pieces{};
  count = std::min(count, pieces.size());
  for (std::size_t i = 0; i < count; ++i) {
    pieces[i].iov_base = const_cast<void*>(buffers[i].data());
    pieces[i].iov_len = buffers[i].size();
  }
  msghdr message{};
  message.msg_iov = pieces.data();
  message.msg_iovlen = count;
  return plain_step(::sendmsg(socket.native_handle(), &message, MSG_NOSIGNAL), Step::write);
}

Step ConnectionStream::Core::shutdown() {
  if (ssl == nullptr) {
    // The peer's answer to our end is its own end (or what it still sent): then the socket closes.
    if (!send_shut) {
      send_shut = true;
      if (::shutdown(socket.native_handle(), SHUT_WR) != 0) return Step{Step::done, {errno, boost::system::system_category()}, 0};
    }
    std::array<char, 2048> scratch;
    Step step = plain_step(::recv(socket.native_handle(), scratch.data(), scratch.size(), 0), Step::read);
    if (step.want == Step::done && !step.ec) close();
    step.bytes = 0;
    return step;
  }
  // Without a finished handshake there is nothing to close.
  if (!SSL_is_init_finished(ssl)) return Step{};
  ERR_clear_error();
  errno = 0;
  int result = SSL_shutdown(ssl);
  // 0: ours left, the peer's is still to come. Closing the socket before it arrives would answer
  // it with a reset, which may cost the peer our notification, so it is awaited. The peer's may
  // have been read ahead already: the second call looks there before the socket is waited for.
  if (result == 0) {
    ERR_clear_error();
    errno = 0;
    result = SSL_shutdown(ssl);
    if (result == 0) return Step{Step::read, {}, 0};
  }
  return result == 1 ? Step{} : step_of(ssl, result, 0);
}

// The timer is moved only to an earlier deadline: a later one (the usual next step of a connection)
// is taken up when the timer fires, so most operations leave it alone.
bool ConnectionStream::Core::arm() {
  if (deadline == clock::time_point::max()) return false;
  if (clock::now() >= deadline) return true;
  if (timer_armed && armed_at <= deadline) return false;
  timer_armed = true;
  armed_at = deadline;
  timer.expires_at(deadline);
  // Weak: the handler may be queued already (fired) when the stream ends and the core with it; the
  // timer's cancellation cannot reach it then.
  timer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    // Aborted: moved to an earlier deadline, or the stream is gone.
    if (ec) return;
    if (const auto core = weak.lock()) core->expired();
  });
  return false;
}

void ConnectionStream::Core::expired() {
  timer_armed = false;
  if (waiting == 0) return;
  if (clock::now() >= deadline) {
    time_out();
  } else {
    arm();
  }
}

void ConnectionStream::Core::time_out() {
  timed_out = true;
  if (ssl == nullptr) {
    close();
  } else {
    boost::system::error_code ignored;
    socket.cancel(ignored);
  }
}

void ConnectionStream::Core::close() {
  boost::system::error_code ignored;
  socket.close(ignored);
}

void ConnectionStream::Core::set_deadline(clock::time_point when) {
  deadline = when;
  timed_out = false;
  if (waiting > 0 && arm()) time_out();
}

ConnectionStream::ConnectionStream(asio::ip::tcp::socket socket, SSL_CTX* context, boost::beast::role_type role)
    : core_(std::make_shared<Core>(std::move(socket), context, role)) {}

ConnectionStream::ConnectionStream(ConnectionStream&& other)
    : core_(std::move(other.core_)) {
  other.core_ = std::make_shared<Core>(core_->socket.get_executor());
}

ConnectionStream::~ConnectionStream() {
  if (!core_) return;
  boost::system::error_code ignored;
  core_->socket.close(ignored);
}

void teardown(boost::beast::role_type, ConnectionStream& stream, boost::system::error_code& ec) {
  ec = {};
  if (stream.tls() && stream.socket().is_open() && SSL_is_init_finished(stream.native_handle())) {
    ERR_clear_error();
    SSL_shutdown(stream.native_handle());
  }
  stream.socket().close(ec);
}

}  // namespace vozarerid::http
