/*
 * Checks that worker start data survives encoding and decoding, and runs a `WorkerServer` inside
 * the test process with real loopback sockets and, for its record, Redis. The server's event loop,
 * the clients and the test share one thread: coroutines spawned on `loop_` advance only while
 * `run_until` turns it, and report through plain flags that the test reads between turns. `SetUp`
 * binds the listening socket, and each server test hands it over.
 */
#include "server/worker/worker_process.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/exceptions/errors.hpp"
#include "common/utils/fixed_paths.hpp"
#include "common/utils/temp_dir.hpp"
#include "server/config/config.hpp"
#include "server/http/http_server.hpp"
#include "server/http/listen_socket.hpp"
#include "server/redis/client.hpp"
#include "server/redis/pools.hpp"
#include "server/redis/settings.hpp"
#include "server/redis/test_support.hpp"

namespace vozarerid::worker {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

TEST(WorkerStartTest, RoundTripAndBadData) {
  WorkerStart start;
  start.worker.node_name = "node1";
  start.worker.worker_num = 3;
  start.worker.create_time = 12.5;
  start.args = {"--port", "4447"};
  start.config_items = kelm::types::Map{{"workers", 2}, {"interface", "::"}};
  start.manager_pid = 4321;
  const WorkerStart back = decode_worker_start(encode_worker_start(start));
  EXPECT_EQ(back.manager_pid, 4321);
  EXPECT_EQ(back.worker.id(), "node1:3");
  EXPECT_EQ(back.worker.create_time, 12.5);
  EXPECT_EQ(back.args, start.args);
  EXPECT_EQ(back.config_items, start.config_items);
  EXPECT_THROW(decode_worker_start("\x93\x01\x02\x03"), kelm::exceptions::ValueError);
  EXPECT_THROW(decode_worker_start(""), std::exception);
}

// A worker server on a loopback port with the process-wide configuration read below a temporary
// root; plain HTTP.
class WorkerServerTest : public ::testing::Test {
 protected:
  static const std::filesystem::path& root() {
    static const kelm::utils::TempDir dir = kelm::utils::make_temp_dir(std::filesystem::temp_directory_path());
    return dir.path();
  }
  // Runs once, before `SetUp` builds a server. The path root is set before `config()` is used
  // here, so that the options are read below the temporary directory.
  static void SetUpTestSuite() {
    std::filesystem::create_directories(root() / "etc/kelm");
    kelm::utils::set_fixed_path_root(root().string());
    config::config().set("ssl", false);
    config::config().set("executor_workers", 2);
  }
  static void TearDownTestSuite() { kelm::utils::set_fixed_path_root("/"); }

  void SetUp() override {
    worker_ = std::make_shared<Worker>();
    worker_->node_name = "node1";
    worker_->worker_num = 2;
    worker_->pid = ::getpid();
    server_ = std::make_unique<WorkerServer>(loop_, worker_, app_, config::config(), redis_);
    // Less than the 5000 ms `run_until` allows, so even a full wait in `close_connections` fits in
    // it.
    server_->connection_close_wait = 1000ms;
    fd_ = http::bind_listening_socket("0.0.0.0", 0, 16);
  }

  void TearDown() override {
    server_.reset();
    if (fd_ >= 0) ::close(fd_);
  }

  // Turns the loop in slices of 20 ms, checking `done` before each. A timeout is not reported, so
  // callers check their condition again. The loop is never restarted: once it has run out of work,
  // later calls would run nothing, so something must stay pending between calls.
  void run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done() && std::chrono::steady_clock::now() < deadline) loop_.run_for(20ms);
  }

  // Declared before `server_`, which holds references to the loop and the application and so must
  // be destroyed first.
  asio::io_context loop_;
  application::VozareridApp app_;
  static redis::RedisSettings test_redis() {
    redis::RedisSettings settings;
    settings.internal_url = redis::testing::redis_url();
    settings.prefix = redis::testing::unique_prefix();
    return settings;
  }
  redis::RedisAccess redis_{test_redis()};
  std::shared_ptr<Worker> worker_;
  std::unique_ptr<WorkerServer> server_;
  // -1 means there is nothing for `TearDown` to close; a test sets it once the server has taken
  // the socket over.
  int fd_ = -1;
};

// An idle client bound to `source`; `ended` once the server closed its side.
struct IdleClient {
  explicit IdleClient(asio::io_context& loop) : socket(loop) {}
  tcp::socket socket;
  bool connected = false;
  bool ended = false;
};

asio::awaitable<void> connect_idle(IdleClient& client, std::string source, std::uint16_t port) {
  client.socket.open(tcp::v4());
  client.socket.bind(tcp::endpoint(asio::ip::make_address(source), 0));
  co_await client.socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
  client.connected = true;
  char byte;
  // The client sends nothing, so this read stays pending until the connection ends. With
  // `as_tuple` an end of file or a reset comes back as a value instead of an exception, and
  // `ended` is set either way.
  auto [ec, n] = co_await asio::async_read(client.socket, asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
  (void)ec;
  (void)n;
  client.ended = true;
}

TEST_F(WorkerServerTest, CloseConnectionsKeepsTheExceptedAddresses) {
  server_->http_server().listen(fd_);
  const std::uint16_t port = server_->http_server().port();
  fd_ = -1;
  IdleClient local(loop_);
  IdleClient other(loop_);
  asio::co_spawn(loop_, connect_idle(local, "127.0.0.1", port), asio::detached);
  asio::co_spawn(loop_, connect_idle(other, "127.0.0.2", port), asio::detached);
  // A client can be connected while its connection still waits in the listen queue, so the
  // server's own count is awaited too.
  run_until([&] { return local.connected && other.connected && server_->get_connection_count() == 2; });
  ASSERT_EQ(server_->get_connection_count(), 2u);

  bool done = false;
  asio::co_spawn(loop_, [&]() -> asio::awaitable<void> {
    std::optional<std::vector<std::string>> exceptions(std::vector<std::string>{"127.0.0.1/32", "::1/128"});
    co_await server_->close_connections(std::move(exceptions), true);
    done = true;
  }, asio::detached);
  run_until([&] { return done; });
  EXPECT_TRUE(done);
  EXPECT_TRUE(other.ended);
  EXPECT_FALSE(local.ended);
  ASSERT_EQ(app_.connections.list().size(), 1u);
  EXPECT_EQ(app_.connections.list()[0]->client().host, "127.0.0.1");
  // `rfind` with position 0 tests for a prefix; the client's port, which varies, is left out.
  EXPECT_EQ(app_.connections.list()[0]->text().rfind("HttpProtocol(127.0.0.1:", 0), 0u);
}

TEST_F(WorkerServerTest, RecordLivesWhileTheServerServes) {
  REQUIRE_REDIS();
  const std::string prefix = redis_.settings()->prefix;

  bool ended = false;
  // The rethrown error leaves through `run_until` and fails the test.
  asio::co_spawn(loop_, server_->serve(fd_), [&](std::exception_ptr error) {
    ended = true;
    if (error) std::rethrow_exception(error);
  });
  fd_ = -1;
  const std::string key = prefix + ":state:workers:node1:2";
  auto client = redis_.client();
  // `serve` writes the record before it accepts connections, so from here on the key can be read.
  run_until([&] { return server_->http_server().accepting(); });
  ASSERT_TRUE(server_->http_server().accepting());
  EXPECT_EQ(client.command("HGET", key, "worker_num").string(), "2");
  EXPECT_EQ(client.command("HGET", key, "pid").string(), std::to_string(::getpid()));
  // Redis answers -1 for a key without expiry and -2 for a missing one, so a positive value proves
  // that the record expires.
  const auto ttl = client.command("TTL", key).as_int();
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, 60);

  // A maintenance state lands in the record once handled; an accomplished one changes nothing.
  bool handled = false;
  asio::co_spawn(loop_, [&]() -> asio::awaitable<void> {
    std::vector<std::string> exceptions{"127.0.0.1/32"};
    co_await server_->on_app_state_change("maintenance", false, std::move(exceptions));
    std::vector<std::string> none;
    // Awaited after the maintenance change: had it been applied, the record would show "normal"
    // below.
    co_await server_->on_app_state_change("normal", true, std::move(none));
    handled = true;
  }, asio::detached);
  run_until([&] { return handled; });
  EXPECT_EQ(client.command("HGET", key, "app_state").string(), "maintenance");

  // One call asks for the graceful exit; a second would force it. `serve` returns only after
  // deleting the record, so `ended` must be awaited before the key is checked.
  server_->exit();
  run_until([&] { return ended; });
  EXPECT_TRUE(ended);
  EXPECT_EQ(client.command("EXISTS", key).as_int(), 0);
}

}  // namespace
}  // namespace vozarerid::worker
