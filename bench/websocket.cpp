// The message bus's WebSocket side beside a bare Beast TLS WebSocket echo server (in a process of
// this program, with the daemon's TLS options, certificate and cipher list), both driven by the
// same bare Beast client in this process:
//   messages    bus messages per second from one bus connection to another through the broker
//               ("/messagebus/v1": an event sent to the receiver's session channel), beside the
//               same frames sent to the echo server and read back, 256 in flight at most, in
//               interleaved rounds (medians count); aim: at least 0.25 times the echo;
//   idle        resident memory per idle connection: the growth of the worker's resident set over
//               1 000 bus connections (each after its subscription event), beside the echo
//               server's over 1 000 connections; aim: at most 2 times the echo's.
// Each pair prints its ratio, its aim and one verdict.
//
// The daemon is the one of this build, started with one worker on a port, a database and a Redis
// prefix of its own (see bench/bench_daemon.hpp); the bus connections share one administrator
// session.
//
//   VOZARERID_REDIS_INTERNAL_URL=redis://... VOZARERID_MYSQL_INTERNAL_URL=mysql://... bench_websocket
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "bench/bench_daemon.hpp"
#include "bench/local_server.hpp"
#include "bench/ratio_reporter.hpp"
#include "common/messagebus/message.hpp"
#include "common/system/execute.hpp"
#include "common/system/process.hpp"
#include "server/manager/worker_manager.hpp"

// g++ 12 with optimisation takes Asio's coroutine-frame allocator for a mismatched delete: a false
// positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using vozarerid::bench::median;
using vozarerid::bench::verdict;
using kelm::messagebus::Message;
using kelm::messagebus::MessageType;
using WsStream = websocket::stream<asio::ssl::stream<tcp::socket>>;

const int kRounds = vozarerid::bench::bench_rounds();
constexpr int kMessages = 8000;
constexpr int kInFlight = 256;
constexpr int kIdleConnections = 1000;
constexpr double kMessagesAim = 0.25;
constexpr double kMemoryAim = 2.0;
constexpr const char* kUserAgent = "vozarerid bench websocket";

void raise_descriptor_limit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// The echo server: one thread, the daemon's TLS options, each binary frame sent back unchanged.
asio::awaitable<void> echo(tcp::socket socket, asio::ssl::context& tls) {
  socket.set_option(tcp::no_delay(true));
  WsStream ws(std::move(socket), tls);
  co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
  co_await ws.async_accept(asio::use_awaitable);
  ws.binary(true);
  beast::flat_buffer buffer;
  for (;;) {
    co_await ws.async_read(buffer, asio::use_awaitable);
    co_await ws.async_write(buffer.data(), asio::use_awaitable);
    buffer.consume(buffer.size());
  }
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, asio::ssl::context& tls) {
  for (;;) {
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    asio::co_spawn(acceptor.get_executor(), echo(std::move(socket), tls), asio::detached);
  }
}

int serve_echo(const std::string& cert, const std::string& key, std::uint16_t port) {
  asio::io_context loop(1);
  asio::ssl::context tls(asio::ssl::context::tls_server);
  tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                  asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
  SSL_CTX_set_options(tls.native_handle(), SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_mode(tls.native_handle(), SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_cipher_list(tls.native_handle(), vozarerid::bench::kBenchTlsCiphers);
  tls.use_certificate_chain_file(cert);
  tls.use_private_key_file(key, asio::ssl::context::pem);
  tcp::acceptor acceptor(loop, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  acceptor.listen(4096);
  asio::co_spawn(loop, accept_loop(acceptor, tls), asio::detached);
  asio::signal_set signals(loop, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) { loop.stop(); });
  loop.run();
  return 0;
}

// The client side: bare Beast connections of this process, all on one loop.
class Clients {
 public:
  Clients() { tls_.set_verify_mode(asio::ssl::verify_none); }

  // A connected WebSocket to `target` on the port, with the cookie line when given.
  asio::awaitable<std::unique_ptr<WsStream>> open(std::uint16_t port, std::string target, std::string cookie) {
    auto ws = std::make_unique<WsStream>(loop_, tls_);
    auto& socket = beast::get_lowest_layer(*ws);
    co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    co_await ws->next_layer().async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    ws->set_option(websocket::stream_base::decorator([cookie](websocket::request_type& request) {
      request.set(beast::http::field::user_agent, kUserAgent);
      if (!cookie.empty()) request.set(beast::http::field::cookie, cookie);
    }));
    co_await ws->async_handshake("localhost", target, asio::use_awaitable);
    ws->binary(true);
    co_return ws;
  }

  // Runs `task` to its end on the loop and returns its result; rethrows its failure.
  template <typename T>
  T run(asio::awaitable<T> task) {
    std::optional<T> result;
    std::exception_ptr failure;
    asio::co_spawn(loop_, std::move(task), [&](std::exception_ptr error, T value) {
      failure = error;
      if (!error) result.emplace(std::move(value));
    });
    loop_.restart();
    while (!result && !failure) loop_.run_one();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }

  asio::io_context& loop() { return loop_; }

 private:
  asio::io_context loop_;
  asio::ssl::context tls_{asio::ssl::context::tls_client};
};

// The first message the broker sends on a new connection: the subscription event naming the
// connection's session channel.
asio::awaitable<std::string> session_channel(WsStream& ws) {
  beast::flat_buffer buffer;
  co_await ws.async_read(buffer, asio::use_awaitable);
  const Message event = Message::from_msgpack(beast::buffers_to_string(buffer.data()));
  if (event.message_class().type() != MessageType::CHANNEL_SUBSCRIPTION_EVENT) {
    throw std::runtime_error("unexpected first message: " + event.text_form());
  }
  for (const auto& channel : event.get("subscribed_channels").as_list()) {
    if (channel.as_string().starts_with("session:")) co_return channel.as_string();
  }
  throw std::runtime_error("no session channel in " + event.text_form());
}

// Sends `frame` `count` times on `out` and reads as many frames on `in`, `kInFlight` in flight at
// most; messages per second. Fails when nothing arrives for 10 s (a broker that refused a message
// says so in its log and on `out`).
asio::awaitable<double> stream_frames(WsStream& out, WsStream& in, std::string frame, int count) {
  int received = 0;
  const auto start = std::chrono::steady_clock::now();
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer wake(executor);
  // Waits for the reader's next step; throws when it took too long.
  const auto wait = [&wake]() -> asio::awaitable<void> {
    wake.expires_after(std::chrono::seconds(10));
    boost::system::error_code ec;
    co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) throw std::runtime_error("no frame arrived for 10 s");
  };
  std::exception_ptr reader_failure;
  bool reader_done = false;
  asio::co_spawn(executor, [&]() -> asio::awaitable<void> {
    beast::flat_buffer buffer;
    while (received < count) {
      co_await in.async_read(buffer, asio::use_awaitable);
      buffer.consume(buffer.size());
      ++received;
      wake.cancel();
    }
  }, [&](std::exception_ptr error) {
    reader_failure = error;
    reader_done = true;
    wake.cancel();
  });
  for (int sent = 0; sent < count;) {
    if (reader_failure) std::rethrow_exception(reader_failure);
    if (sent - received >= kInFlight) {
      co_await wait();
      continue;
    }
    co_await out.async_write(asio::buffer(frame), asio::use_awaitable);
    ++sent;
  }
  while (!reader_done) co_await wait();
  if (reader_failure) std::rethrow_exception(reader_failure);
  co_return count / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Sends one message from `out` and checks that `in` receives it as an event.
asio::awaitable<bool> delivered(WsStream& out, WsStream& in, std::string frame) {
  co_await out.async_write(asio::buffer(frame), asio::use_awaitable);
  beast::flat_buffer buffer;
  co_await in.async_read(buffer, asio::use_awaitable);
  const Message message = Message::from_msgpack(beast::buffers_to_string(buffer.data()));
  co_return message.message_class().type() == MessageType::EVENT && message.get("event").as_string() == "bench";
}

// Resident bytes that each of `kIdleConnections` idle WebSockets adds to the process `pid` (for
// the bus: once the broker has sent its subscription event, its set-up done).
double bytes_per_idle_connection(Clients& clients, pid_t pid, std::uint16_t port, const std::string& target,
                                 const std::string& cookie, bool bus) {
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto before = vozarerid::manager::read_resident_memory(pid).value_or(0);
  std::vector<std::unique_ptr<WsStream>> connections;
  // Opened 50 at a time: a burst of handshakes would measure the backlog, not idle connections.
  constexpr int kBatch = 50;
  for (int opened = 0; opened < kIdleConnections; opened += kBatch) {
    auto batch = clients.run([&]() -> asio::awaitable<std::vector<std::unique_ptr<WsStream>>> {
      std::vector<std::unique_ptr<WsStream>> opened_now;
      for (int i = 0; i < kBatch; ++i) opened_now.push_back(co_await clients.open(port, target, cookie));
      if (bus) {
        for (auto& ws : opened_now) (void)co_await session_channel(*ws);
      }
      co_return opened_now;
    }());
    for (auto& ws : batch) connections.push_back(std::move(ws));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const auto after = vozarerid::manager::read_resident_memory(pid).value_or(0);
  return (static_cast<double>(after) - static_cast<double>(before)) / kIdleConnections;
}

int run() {
  // The idle connections come from one address and one session, above the default caps per
  // address and, for bus connections, per session.
  vozarerid::bench::BenchDaemon daemon("bench_websocket", {},
                                       {"--max-connections-per-ip", std::to_string(2 * kIdleConnections),
                                        "--messagebus-max-connections-per-session", "0",
                                        "--messagebus-max-connections-per-address", "0"});
  if (!daemon.ready()) {
    std::fprintf(stderr, "%s\n", daemon.failure().c_str());
    return 1;
  }
  const std::string cookie = daemon.log_in(kUserAgent);
  const std::uint16_t echo_port = vozarerid::bench::free_port();
  kelm::system::ProcessOptions options;
  options.args = {fs::read_symlink("/proc/self/exe").string(), "--serve", daemon.cert_file(), daemon.key_file(),
                  std::to_string(echo_port)};
  options.stdin_mode = kelm::system::Stdio::null;
  kelm::system::Popen echo_server =
      vozarerid::bench::ServerLayout::get().start_server([&] { return kelm::system::Popen(std::move(options)); });
  vozarerid::bench::wait_for_port(echo_port);

  Clients clients;
  auto sender = clients.run(clients.open(daemon.port(), "/messagebus/v1", cookie));
  (void)clients.run(session_channel(*sender));
  // A read stays pending on the sender's connection: it answers the broker's pings and shows
  // what the broker answers to a message it refuses.
  bool sender_closed = false;
  asio::co_spawn(clients.loop(), [&sender]() -> asio::awaitable<void> {
    beast::flat_buffer buffer;
    for (;;) {
      co_await sender->async_read(buffer, asio::use_awaitable);
      std::fprintf(stderr, "the broker answered: %s\n",
                   Message::from_msgpack(beast::buffers_to_string(buffer.data())).text_form().c_str());
      buffer.consume(buffer.size());
    }
  }, [&sender_closed](std::exception_ptr) { sender_closed = true; });
  auto receiver = clients.run(clients.open(daemon.port(), "/messagebus/v1", cookie));
  const std::string channel = clients.run(session_channel(*receiver));
  const std::string frame =
      Message::create(MessageType::EVENT,
                      kelm::types::Map{{"sender", "@"}, {"channel", channel}, {"event", "bench"},
                                       {"data", kelm::types::Map{{"text", std::string(64, 'x')}}}})
          .to_msgpack();
  if (!clients.run(delivered(*sender, *receiver, frame))) throw std::runtime_error("the bus delivered something else");
  auto echo = clients.run(clients.open(echo_port, "/", ""));

  std::vector<double> bus_rates;
  std::vector<double> echo_rates;
  for (int round = 0; round < kRounds; ++round) {
    const auto bus = [&] { bus_rates.push_back(clients.run(stream_frames(*sender, *receiver, frame, kMessages))); };
    const auto bare = [&] { echo_rates.push_back(clients.run(stream_frames(*echo, *echo, frame, kMessages))); };
    if (round % 2 == 0) {
      bus();
      bare();
    } else {
      bare();
      bus();
    }
    std::printf("round %d: bus %.0f messages/s, echo %.0f messages/s\n", round + 1, bus_rates.back(), echo_rates.back());
  }
  const double echo_bytes = bytes_per_idle_connection(clients, echo_server.pid(), echo_port, "/", "", false);
  const double bus_bytes =
      bytes_per_idle_connection(clients, daemon.worker_pid(), daemon.port(), "/messagebus/v1", cookie, true);
  echo_server.terminate();
  echo_server.wait();
  beast::get_lowest_layer(*sender).close();
  while (!sender_closed) clients.loop().run_one();

  const double bus_rate = median(bus_rates);
  const double echo_rate = median(echo_rates);
  const std::vector<double> ratios = vozarerid::bench::round_ratios(bus_rates, echo_rates);
  const double ratio = median(ratios);
  std::printf("\nmedians of %d interleaved rounds of %d messages of %zu bytes, %s\n", kRounds, kMessages, frame.size(),
              vozarerid::bench::ServerLayout::get().describe().c_str());
  std::printf("%-22s bus %9.0f messages/s, echo %9.0f messages/s, ratio %6.3f (%s; aim >= %.2f): %s\n", "messages",
              bus_rate, echo_rate, ratio, vozarerid::bench::range_text(ratios).c_str(), kMessagesAim,
              verdict(ratio >= kMessagesAim));
  std::printf("%-22s bus %9.0f bytes, echo %9.0f bytes, ratio %6.2fx (aim <= %.0fx): %s\n", "idle connection", bus_bytes,
              echo_bytes, bus_bytes / echo_bytes, kMemoryAim, verdict(bus_bytes / echo_bytes <= kMemoryAim));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  raise_descriptor_limit();
  if (argc == 5 && std::string(argv[1]) == "--serve") {
    return serve_echo(argv[2], argv[3], static_cast<std::uint16_t>(std::stoi(argv[4])));
  }
  try {
    return run();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_websocket: %s\n", error.what());
    return 1;
  }
}
