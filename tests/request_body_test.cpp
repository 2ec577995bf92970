// Request bodies against a running daemon: a peer that is not logged in cannot make a worker take
// memory for a large body, announced or sent.
#include "tests/daemon_fixture.hpp"

#include <functional>
#include <iostream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace {

namespace asio = boost::asio;
using vozarerid::e2e::DaemonTest;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// VmRSS of a process in KiB; -1 when it cannot be read.
long resident_kib(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// Sends `head` over TLS and then up to `body_bytes` of its body while collecting what the server
// answers, for at most 20 s; then, with the connection still open, calls `while_open`.
std::string send_request(int port, const std::string& head, std::size_t body_bytes, const std::function<void()>& while_open) {
  asio::io_context loop;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.set_verify_mode(asio::ssl::verify_none);
  asio::ssl::stream<asio::ip::tcp::socket> stream(loop, tls);
  std::string answer;
  bool answered = false;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        asio::ip::tcp::resolver resolver(loop);
        const auto endpoints = co_await resolver.async_resolve("127.0.0.1", std::to_string(port), asio::use_awaitable);
        co_await asio::async_connect(stream.next_layer(), endpoints, asio::use_awaitable);
        co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
        co_await asio::async_write(stream, asio::buffer(head), asio::use_awaitable);
        // The body goes out beside the reading of the answer, until the server ends the connection.
        asio::co_spawn(
            loop,
            [&]() -> asio::awaitable<void> {
              const std::string chunk(1 << 20, 'x');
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
          if (ec) break;
        }
        answered = true;
      },
      asio::detached);
  loop.run_for(20s);
  while_open();
  // The tasks still waiting end with the connection.
  boost::system::error_code ignored;
  stream.next_layer().close(ignored);
  loop.restart();
  loop.run_for(2s);
  return answer;
}

TEST_F(DaemonTest, AnnouncedBodiesOfPeersNotLoggedInAreRefusedUnread) {
  start_daemon({"--workers", "1"});
  ASSERT_TRUE(wait_for_log("Startup completed, all workers running"));
  const auto workers = worker_pids();
  ASSERT_EQ(workers.size(), 1u);
  const pid_t worker = workers.front();
  ASSERT_EQ(https_get("/").exit_code, 0);

  const struct {
    const char* name;
    std::string extra_header;
  } cases[] = {
      {"no credentials", ""},
      {"a session id that no session has", "Cookie: vozarerid-session=0123456789abcdef0123456789abcdef\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const long before = resident_kib(worker);
    long during = -1;
    // 2 GB announced, 256 MiB of it sent as fast as the server takes it.
    const std::string answer =
        send_request(port_,
                     "POST /rpc HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n" + c.extra_header +
                         "Content-Length: 2000000000\r\n\r\n",
                     std::size_t{256} << 20, [&] { during = resident_kib(worker); });
    std::cout << c.name << ": worker VmRSS before " << before << " KiB, with the request open " << during << " KiB\n";
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 413 Payload Too Large\r\n"));
    EXPECT_THAT(answer, HasSubstr("Connection: close"));
    ASSERT_GT(before, 0);
    EXPECT_LT(during - before, 8 * 1024);
  }
  // The worker goes on serving.
  EXPECT_EQ(https_get("/").exit_code, 0);
}

}  // namespace
