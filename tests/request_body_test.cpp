// Request bodies against a running daemon: a peer that is not logged in cannot make a worker take
// memory for a body it merely announces.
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

// Sends `head` (no body follows) over TLS and collects what the server answers within 10 s; then,
// with the connection still open, calls `while_open`.
std::string send_head(int port, const std::string& head, const std::function<void()>& while_open) {
  asio::io_context loop;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.set_verify_mode(asio::ssl::verify_none);
  asio::ssl::stream<asio::ip::tcp::socket> stream(loop, tls);
  std::string answer;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        asio::ip::tcp::resolver resolver(loop);
        const auto endpoints = co_await resolver.async_resolve("127.0.0.1", std::to_string(port), asio::use_awaitable);
        co_await asio::async_connect(stream.next_layer(), endpoints, asio::use_awaitable);
        co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
        co_await asio::async_write(stream, asio::buffer(head), asio::use_awaitable);
        char buffer[4096];
        for (;;) {
          auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
          answer.append(buffer, n);
          if (ec) break;
        }
      },
      asio::detached);
  loop.run_for(10s);
  while_open();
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
    const std::string answer =
        send_head(port_,
                  "POST /rpc HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n" + c.extra_header +
                      "Content-Length: 2000000000\r\n\r\n",
                  [&] { during = resident_kib(worker); });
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
