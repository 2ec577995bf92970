// Connections of peers that are not logged in, against a running daemon: many of them ending at
// once cost the worker nothing but the connections, and a header that only looks like credentials
// does not open the way to a large body.
#include "tests/daemon_fixture.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace {

namespace asio = boost::asio;
using vozarerid::e2e::DaemonLoginTest;
using vozarerid::e2e::DaemonTest;
using namespace std::chrono_literals;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using TlsSocket = asio::ssl::stream<asio::ip::tcp::socket>;

// `count` TLS connections that each send a request head and one byte of its body, then end all at
// once, `linger` after half of them sent their head (or once all of them did, if that comes
// later): for many of them the server's idle time-out, armed at the end of the handshake, fires
// while it takes in the burst of ends. Every other one ends with a reset, the rest with a plain
// FIN. At most 64 are between their connect and their head at a time, so that none waits on a
// loaded machine until the server's handshake time-out ends it. The number of connections that
// sent their head.
int close_together(int port, int count, std::chrono::milliseconds linger) {
  constexpr int kOpening = 64;
  asio::io_context loop;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.set_verify_mode(asio::ssl::verify_none);
  const asio::ip::tcp::endpoint server(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  std::vector<std::unique_ptr<TlsSocket>> streams;
  for (int i = 0; i < count; ++i) streams.push_back(std::make_unique<TlsSocket>(loop, tls));
  int sent = 0;
  int failed = 0;
  for (int lane = 0; lane < std::min(count, kOpening); ++lane) {
    asio::co_spawn(
        loop,
        [&, lane]() -> asio::awaitable<void> {
          for (int i = lane; i < count; i += kOpening) {
            TlsSocket& stream = *streams[static_cast<std::size_t>(i)];
            try {
              co_await stream.next_layer().async_connect(server, asio::use_awaitable);
              co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
              const std::string head =
                  "POST /rpc HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{";
              co_await asio::async_write(stream, asio::buffer(head), asio::use_awaitable);
            } catch (const std::exception&) {
              ++failed;
              continue;
            }
            ++sent;
            // Until the connection ends.
            asio::co_spawn(
                loop,
                [&stream]() -> asio::awaitable<void> {
                  char byte = 0;
                  (void)co_await stream.next_layer().async_read_some(asio::buffer(&byte, 1),
                                                                     asio::as_tuple(asio::use_awaitable));
                },
                asio::detached);
          }
        },
        [](std::exception_ptr) {});
  }
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer wait(loop);
        const auto give_up = std::chrono::steady_clock::now() + 120s;
        std::optional<std::chrono::steady_clock::time_point> half_sent;
        for (auto now = std::chrono::steady_clock::now(); now < give_up; now = std::chrono::steady_clock::now()) {
          if (!half_sent && sent >= count / 2) half_sent = now;
          if (half_sent && now >= *half_sent + linger && sent + failed == count) break;
          wait.expires_after(5ms);
          co_await wait.async_wait(asio::use_awaitable);
        }
        for (std::size_t i = 0; i < streams.size(); ++i) {
          auto& socket = streams[i]->next_layer();
          boost::system::error_code ignored;
          if (i % 2 == 0) {
            socket.set_option(asio::socket_base::linger(true, 0), ignored);
          } else {
            socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
          }
          socket.close(ignored);
        }
      },
      asio::detached);
  loop.run_for(180s);
  return sent;
}

// Sends `head` over TLS and then up to `body_bytes` of body bytes while collecting the answer, for
// at most 20 s; the answer.
std::string send_request(int port, const std::string& head, std::size_t body_bytes) {
  asio::io_context loop;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.set_verify_mode(asio::ssl::verify_none);
  TlsSocket stream(loop, tls);
  std::string answer;
  bool answered = false;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        const asio::ip::tcp::endpoint server(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
        co_await stream.next_layer().async_connect(server, asio::use_awaitable);
        co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
        co_await asio::async_write(stream, asio::buffer(head), asio::use_awaitable);
        asio::co_spawn(
            loop,
            [&]() -> asio::awaitable<void> {
              const std::string chunk(64 << 10, 'x');
              for (std::size_t sent = 0; sent < body_bytes && !answered; sent += chunk.size()) {
                auto [ec, n] = co_await asio::async_write(stream, asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
                (void)n;
                if (ec) break;
              }
            },
            asio::detached);
        char buffer[4096];
        for (;;) {
          auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
          answer.append(buffer, n);
          if (ec || answer.find("\r\n\r\n") != std::string::npos) break;
        }
        answered = true;
      },
      [](std::exception_ptr) {});
  loop.run_for(20s);
  boost::system::error_code ignored;
  stream.next_layer().close(ignored);
  loop.restart();
  loop.run_for(2s);
  return answer;
}

// An Authorization header that is only there, or holds credentials nobody verified, leaves a
// request under the small body limit on every path: a large body is refused before more than
// the small limit of it is read. Basic credentials that logged in lift the limit for the calls
// that send them again.
TEST_F(DaemonLoginTest, FakeCredentialsDoNotOpenTheWayToLargeBodies) {
  start_daemon({"--mysql-internal-url", mysql_url(), "--workers", "1"});
  ASSERT_TRUE(wait_for_workers(1));
  const std::string forwarded = "X-Forwarded-For: 192.0.2.50\r\n";
  const std::vector<std::string> authorizations = {"Authorization:\r\n", "Authorization: x\r\n",
                                                   "authorization: Basic eA==\r\n", "Authorization: Basic eA==\r\n",
                                                   "Authorization: Basic YWRtaW51c2VyOndyb25n\r\n"};
  for (const std::string path : {"/rpc", "/static/x", "/auth/login", "/dav/x", "/admin/"}) {
    for (const std::string& authorization : authorizations) {
      for (const bool chunked : {false, true}) {
        SCOPED_TRACE(fmt::format("{} {}{}", path, authorization, chunked ? " chunked" : ""));
        std::string head = fmt::format("POST {} HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n", path);
        head += forwarded + authorization;
        // A single chunk of 1 MiB: its first 64 KiB pass the limit, the rest would not.
        head += chunked ? "Transfer-Encoding: chunked\r\n\r\n100000\r\n" : "Content-Length: 2000000000\r\n\r\n";
        const std::string answer = send_request(port_, head, std::size_t{1} << 20);
        EXPECT_THAT(answer, AnyOf(StartsWith("HTTP/1.1 413 "), StartsWith("HTTP/1.1 401 "))) << answer;
      }
    }
  }

  // The administrator's credentials, once verified, lift the limit of the calls that send them.
  EXPECT_THAT(request("admin", "/rpc",
                      {"-u", "adminuser:admin-secret", "-H", "Content-Type: application/json", "--data",
                       R"({"id":1,"method":"backend_getInterface","params":[]})"}),
              HasSubstr("HTTP/1.1 200"));
  const std::string large = send_request(
      port_,
      "POST /rpc HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n" + forwarded +
          "Authorization: Basic YWRtaW51c2VyOmFkbWluLXNlY3JldA==\r\nContent-Length: 1048576\r\n\r\n",
      std::size_t{1} << 20);
  EXPECT_THAT(large, Not(StartsWith("HTTP/1.1 413 "))) << large;
  EXPECT_THAT(large, StartsWith("HTTP/1.1 ")) << large;
}

// Many connections without credentials that end at the moment their idle time-out fires leave
// the worker running: no handler of a connection runs after the connection's state is gone.
TEST_F(DaemonTest, ConnectionsEndingTogetherLeaveTheWorkerRunning) {
  start_daemon({"--workers", "1"});
  ASSERT_TRUE(wait_for_log("Startup completed, all workers running"));
  const auto workers = worker_pids();
  ASSERT_EQ(workers.size(), 1u);
  ASSERT_EQ(https_get("/").exit_code, 0);

  // Each round meets the fault with some luck; before it was mended, one of the first two did.
  for (int round = 0; round < 6; ++round) {
    // The server's idle time-out is 5 s, taken from the end of the TLS handshake.
    EXPECT_EQ(close_together(port_, 500, 5000ms), 500);
    // The worker has gone through the ends of all of them before it answers this.
    EXPECT_EQ(https_get("/").exit_code, 0);
    ASSERT_THAT(log(), Not(HasSubstr("AddressSanitizer"))) << "round " << round;
    ASSERT_EQ(worker_pids(), workers) << log();
  }
}


// Plain TCP connections to the daemon, one after the other, each of which starts a TLS handshake
// with its hello; the number of them that the daemon took. The daemon closes a refused one at once
// unanswered, and answers the hello of one it took (then waits for the rest of the handshake until
// its time-out, holding it open): the next connection comes once the last one had the one or the
// other, however long the daemon took to accept it.
int connections_held_open(int port, int count) {
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<std::uint16_t>(port));
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  std::vector<std::pair<int, SSL*>> connections;
  int open = 0;
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
      ::close(fd);
      continue;
    }
    SSL* ssl = SSL_new(tls.get());
    connections.emplace_back(fd, ssl);
    // Sends the hello; the handshake then waits for the server's answer.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    SSL_set_fd(ssl, fd);
    (void)SSL_connect(ssl);
    pollfd answer{fd, POLLIN, 0};
    if (::poll(&answer, 1, 120'000) != 1) continue;
    // A handshake record: the server's hello; nothing, or a reset: the daemon closed it.
    unsigned char first = 0;
    if (::recv(fd, &first, 1, MSG_PEEK) == 1 && first == 0x16) ++open;
  }
  for (const auto& [fd, ssl] : connections) {
    SSL_free(ssl);
    ::close(fd);
  }
  return open;
}

// The cap of connections per client address holds for the daemon: its two workers together hold
// no more than the cap, and take connections again once those went.
TEST_F(DaemonTest, TheCapOfConnectionsPerAddressHoldsForAllWorkersTogether) {
  set_workers(2);
  start_daemon({"--max-connections-per-ip", "3"});
  ASSERT_TRUE(wait_for_workers());
  // Each of the two workers takes about half of them; counted by worker, six would stay open.
  // They come one at a time: no two workers take one at the same moment (each might let one more
  // in then).
  const int open = connections_held_open(port_, 12);
  EXPECT_EQ(open, 3) << log();
  EXPECT_TRUE(wait_for_log("further ones are refused")) << log();
  // Once the workers have seen those go, three are taken again.
  int open_again = 0;
  for (const auto deadline = std::chrono::steady_clock::now() + 30s;
       open_again < 3 && std::chrono::steady_clock::now() < deadline;) {
    open_again = connections_held_open(port_, 3);
  }
  EXPECT_EQ(open_again, 3) << log();
  EXPECT_EQ(https_get("/").exit_code, 0);
  daemon_->send_signal(SIGINT);
  EXPECT_EQ(daemon_->wait_for(kelm::system::Seconds(30)), 0) << log();
}

// A connection to the daemon's port; -1 when it could not be made.
int connect_to(int port) {
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<std::uint16_t>(port));
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether something (or the connection's end) arrives on `fd` within `timeout`.
bool answered_within(int fd, std::chrono::milliseconds timeout) {
  pollfd answer{fd, POLLIN, 0};
  return ::poll(&answer, 1, static_cast<int>(timeout.count())) == 1;
}

// The worker takes one handshake at a time and drops it after the time-out: while a silent
// connection holds the one place, a client's hello waits unanswered in the backlog; once the
// silent one was dropped the hello is answered and requests are served.
TEST_F(DaemonTest, TheHandshakeBoundAndTimeOutOptionsApply) {
  start_daemon({"--max-handshakes-in-progress", "1", "--tls-handshake-timeout", "3"});
  ASSERT_TRUE(wait_for_workers());
  ASSERT_EQ(https_get("/").exit_code, 0);
  const int silent = connect_to(port_);
  ASSERT_GE(silent, 0);
  const int hello = connect_to(port_);
  ASSERT_GE(hello, 0);
  const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  SSL* ssl = SSL_new(tls.get());
  ::fcntl(hello, F_SETFL, ::fcntl(hello, F_GETFL) | O_NONBLOCK);
  SSL_set_fd(ssl, hello);
  (void)SSL_connect(ssl);
  EXPECT_FALSE(answered_within(hello, 1000ms));
  // The silent one goes at its time-out, unanswered; then the hello gets the server's.
  ASSERT_TRUE(answered_within(silent, 60'000ms));
  char byte = 0;
  EXPECT_EQ(::recv(silent, &byte, 1, 0), 0);
  ASSERT_TRUE(answered_within(hello, 60'000ms));
  unsigned char first = 0;
  EXPECT_EQ(::recv(hello, &first, 1, MSG_PEEK), 1);
  EXPECT_EQ(first, 0x16);
  SSL_free(ssl);
  ::close(hello);
  ::close(silent);
  EXPECT_EQ(https_get("/").exit_code, 0);
  daemon_->send_signal(SIGINT);
  EXPECT_EQ(daemon_->wait_for(kelm::system::Seconds(30)), 0) << log();
}

// Silent connections while the worker's descriptors run out: each handshake ends at its time-out
// while the accepts fail for want of descriptors, and the worker lives on to serve. (Under the
// sanitizers a virtual call they had not seen before is checked through a pipe, which cannot be
// made then: the time-out's error once drew such a check and the worker died.)
TEST_F(DaemonTest, HandshakesTimeOutWhileTheWorkersDescriptorsRunOut) {
  start_daemon({"--tls-handshake-timeout", "1"});
  ASSERT_TRUE(wait_for_workers());
  ASSERT_EQ(https_get("/").exit_code, 0);
  const auto workers = worker_pids();
  ASSERT_EQ(workers.size(), 1u);
  const pid_t worker = workers.front();
  std::size_t open_now = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", worker))) ++open_now;
  rlimit previous{};
  ASSERT_EQ(::prlimit(worker, RLIMIT_NOFILE, nullptr, &previous), 0);
  constexpr std::size_t kRoom = 16;
  rlimit lower = previous;
  lower.rlim_cur = open_now + kRoom;
  ASSERT_EQ(::prlimit(worker, RLIMIT_NOFILE, &lower, nullptr), 0);

  // Four times as many as the worker has room for: the accepts fail until time-outs end some.
  std::vector<int> silent;
  for (std::size_t i = 0; i < 4 * kRoom; ++i) {
    const int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  // The worker ends each one unanswered (its end, or a reset), unless it died.
  std::size_t ended = 0;
  for (const auto deadline = std::chrono::steady_clock::now() + 120s;
       std::chrono::steady_clock::now() < deadline && !vozarerid::e2e::process_ended(worker);
       std::this_thread::sleep_for(200ms)) {
    ended = static_cast<std::size_t>(
        std::count_if(silent.begin(), silent.end(), [](int fd) { return answered_within(fd, 0ms); }));
    if (ended == silent.size()) break;
  }
  for (const int fd : silent) ::close(fd);
  EXPECT_EQ(ended, silent.size()) << log();
  EXPECT_THAT(log(), HasSubstr("Failed to accept connection"));
  EXPECT_THAT(log(), Not(AnyOf(HasSubstr("runtime error:"), HasSubstr("Sanitizer")))) << log();
  EXPECT_EQ(worker_pids(), workers) << log();
  ::prlimit(worker, RLIMIT_NOFILE, &previous, nullptr);
  EXPECT_EQ(https_get("/").exit_code, 0) << log();
}

}  // namespace
