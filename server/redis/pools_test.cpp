// Obtaining clients: waiting for a server that is not there yet or still loading, giving up after
// the time-out, credentials from the URL, TLS, and the pools of threads and event loops.
#include "server/redis/pools.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/testing/log_capture.hpp"
#include "server/redis/errors.hpp"
#include "server/redis/operations.hpp"
#include "server/redis/test_support.hpp"

namespace vozarerid::redis {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The error comes from the first attempt made after the time-out, not from the time-out itself, so
// each upper bound leaves room for one more interval of 2 s.
TEST(RedisPools, ClosedPortFailsOnceTheTimeoutHasPassed) {
  const std::string url = fmt::format("redis://127.0.0.1:{}", testing::free_port());
  const auto start = Clock::now();
  EXPECT_THROW(get_redis_connection(url, 0, 3), ConnectionError);
  // Attempts at 0, 2 and 4 s: the one after the time-out fails and is passed on.
  EXPECT_GE(seconds_since(start), 3.0);
  EXPECT_LT(seconds_since(start), 5.5);

  const auto async_start = Clock::now();
  // With a time-out of 1 s the attempts fall at 0 and 2 s, so the error arrives after about 2 s.
  EXPECT_THROW(testing::run_async(get_async_redis_connection(url, 0, 1)), ConnectionError);
  EXPECT_GE(seconds_since(async_start), 1.0);
  EXPECT_LT(seconds_since(async_start), 3.5);
}

// A wait without time-out says once that it waits, and ends when the process stops its waits.
TEST(RedisPools, AnEndlessWaitLogsOnceAndEndsWhenTheWaitsStop) {
  const std::string url = fmt::format("redis://127.0.0.1:{}", testing::free_port());
  // Set up before the waiter starts, because the warning is logged at the first failed attempt.
  const kelm::testing::LogCapture capture("vozarerid.redis");
  std::atomic<bool> failed = false;
  std::thread waiter([&] {
    try {
      (void)get_redis_connection(url, 0, 0);
    } catch (const ConnectionError&) {
      failed = true;
    }
  });
  // Three attempts, 2 s apart.
  std::this_thread::sleep_for(std::chrono::milliseconds(4500));
  const auto stopped = Clock::now();
  stop_connection_waits();
  waiter.join();
  // The stop applies to the whole process, so it is taken back here; otherwise later tests that
  // wait for a server would give up at their first failed attempt.
  stop_connection_waits(false);
  EXPECT_TRUE(failed);
  EXPECT_LT(seconds_since(stopped), 1.5);
  std::size_t waits = 0;
  for (const auto& record : capture.records()) {
    if (record.message.starts_with("Waiting for Redis, retrying every 2 s until it answers: ")) ++waits;
  }
  EXPECT_EQ(waits, 1u);
}

TEST(RedisPools, WaitsForAServerThatAppears) {
  testing::ExtraRedisServer server;
  std::thread starter([&] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    server.start(false);
  });
  const auto start = Clock::now();
  // The attempt at 0 s is refused, and the one at 2 s is the first that can succeed. The lower
  // bound shows that no client came before the server was started at 1 s; the upper one leaves
  // room for attempts at 4 and 6 s.
  RedisClient client = get_redis_connection(server.url(), 0, 20);
  starter.join();
  EXPECT_TRUE(client.command("PING").is_status("PONG"));
  EXPECT_GE(seconds_since(start), 1.0);
  EXPECT_LT(seconds_since(start), 8.0);
}

TEST(RedisPools, AsyncWaitsForAServerThatAppears) {
  testing::ExtraRedisServer server;
  std::thread starter([&] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    server.start(false);
  });
  // The closure is a temporary that lives to the end of this statement. The coroutine uses its
  // captures by reference, which works because run_async returns only with the coroutine's result.
  const Reply reply = testing::run_async([&]() -> asio::awaitable<Reply> {
    AsyncRedisClient client = co_await get_async_redis_connection(server.url(), 0, 20);
    co_return co_await client.command("PING");
  }());
  starter.join();
  EXPECT_TRUE(reply.is_status("PONG"));
}

// A stand-in server that answers "LOADING" to the first `loading` commands and "+PONG" after.
class LoadingServer {
 public:
  // Binds to port 0 of the loopback interface, so the system picks a free port, and reads the
  // choice back with getsockname. The thread starts last: by then the socket listens and `port_`
  // is set, so a client may connect at once and waits in the backlog until `serve` accepts it.
  explicit LoadingServer(int loading) : loading_(loading) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(listener_, 8);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoadingServer() {
    // Set before the shutdowns, which wake a thread blocked in read or accept: `serve` must find
    // the flag when it comes round to accept again. The join comes last, since the thread would
    // otherwise still be blocked.
    stopping_ = true;
    ::shutdown(client_.load(), SHUT_RDWR);
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  std::string url() const { return fmt::format("redis://127.0.0.1:{}", port_); }
  int answered_loading() const { return answered_loading_; }

 private:
  // Serves one client at a time. The count of LOADING answers runs on across connections, so a
  // client that reconnects for its retry gets PONG once the count is used up.
  void serve() {
    while (true) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0 || stopping_) return;
      client_ = fd;
      char buf[512];
      // Each read counts as one command without being parsed, which fits a client that sends one
      // short command and waits for its answer.
      while (::read(fd, buf, sizeof buf) > 0) {
        // With `loading_` at 1, the first command finds the count at 0 and gets LOADING; the
        // second finds it at 1 and gets PONG.
        const bool loading = answered_loading_ < loading_;
        const std::string answer = loading ? "-LOADING Redis is loading the dataset in memory\r\n" : "+PONG\r\n";
        if (loading) ++answered_loading_;
        if (::write(fd, answer.data(), answer.size()) < 0) break;
      }
      ::close(fd);
    }
  }

  int loading_;
  std::atomic<int> answered_loading_ = 0;
  // The socket being served, kept for the destructor to shut down; -1 before the first client.
  std::atomic<int> client_ = -1;
  std::atomic<bool> stopping_ = false;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(RedisPools, WaitsWhileTheServerIsLoading) {
  LoadingServer server(1);
  const auto start = Clock::now();
  // `test_connection` stays false, yet a PING is sent because the pool is new. It gets the one
  // LOADING answer, and the retry 2 s later gets PONG.
  RedisClient client = get_redis_connection(server.url(), 0, 10);
  EXPECT_EQ(server.answered_loading(), 1);
  EXPECT_GE(seconds_since(start), 2.0);
  EXPECT_TRUE(client.command("PING").is_status("PONG"));
}

TEST(RedisPools, RetryRedisCallRepeatsOnlyConnectionFailures) {
  int calls = 0;
  const auto start = Clock::now();
  EXPECT_EQ(retry_redis_call([&] {
              // Caught by the retry loop as a ConnectionError: the first call is followed by a
              // pause of 2 s and a second call, whose 7 is passed on.
              if (++calls == 1) throw BusyLoadingError("LOADING Redis is loading the dataset in memory");
              return 7;
            }),
            7);
  EXPECT_EQ(calls, 2);
  EXPECT_GE(seconds_since(start), 2.0);
  // A ResponseError is not caught by the retry loop and leaves it at the first call.
  EXPECT_THROW(retry_redis_call([]() -> int { throw ResponseError("ERR no"); }), ResponseError);
}

TEST(RedisPools, CredentialsFromTheUrl) {
  testing::ExtraRedisServer server({"--requirepass", "s3cret"});
  server.start();
  const std::string base = fmt::format("127.0.0.1:{}", server.port());
  EXPECT_TRUE(get_redis_connection("redis://:s3cret@" + base).command("PING").is_status("PONG"));
  // A password without a user name logs in as `default` too, so both forms of the URL reach the
  // same account.
  EXPECT_TRUE(get_redis_connection("redis://default:s3cret@" + base + "/2").command("PING").is_status("PONG"));
  // Wrong credentials are no reason to wait: they fail at once.
  const auto start = Clock::now();
  EXPECT_THROW(get_redis_connection("redis://:wrong@" + base, 0, 10), AuthenticationError);
  EXPECT_THROW(get_redis_connection("redis://" + base, 0, 10), AuthenticationError);
  // Less than the retry interval of 2 s, so neither call can have waited for a second attempt.
  EXPECT_LT(seconds_since(start), 1.5);
}

TEST(RedisPools, Tls) {
  // Not started in this test: only its directory is used, to hold the certificate and the key.
  testing::ExtraRedisServer server;
  const auto cert = (server.dir() / "cert.pem").string();
  const auto key = (server.dir() / "key.pem").string();
  if (testing::run_program({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                            "-days", "1", "-subj", "/CN=localhost", "-addext",
                            "subjectAltName=IP:127.0.0.1,DNS:localhost"}) != 0) {
    FAIL() << "openssl could not make a test certificate (scripts/install-deps installs openssl)";
  }
  const int tls_port = testing::free_port();
  // The certificate is self-signed, so the same file serves as the server's certificate and as the
  // CA that the client checks it against. Clients need no certificate of their own.
  testing::ExtraRedisServer tls_server({"--tls-port", std::to_string(tls_port), "--tls-cert-file", cert,
                                        "--tls-key-file", key, "--tls-ca-cert-file", cert, "--tls-auth-clients", "no"});
  tls_server.start(true, tls_port);
  if (!testing::port_open(tls_port)) GTEST_SKIP() << "redis-server without TLS support";

  RedisSettings settings;
  settings.tls_ca_file = cert;
  set_redis_settings(settings);
  // The certificate lists the address and the DNS name separately, so both forms of the host are
  // tried.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    RedisClient client = get_redis_connection(fmt::format("rediss://{}:{}", host, tls_port));
    // A TLS record carries at most 16 KiB, so 200000 bytes take at least 13 records in each
    // direction.
    const std::string big(200000, 'x');
    client.command("SET", "tls-test", big);
    EXPECT_EQ(client.command("GET", "tls-test").string(), big) << host;
  }
  const Reply reply = testing::run_async([&]() -> asio::awaitable<Reply> {
    AsyncRedisClient client = co_await get_async_redis_connection(fmt::format("rediss://127.0.0.1:{}", tls_port));
    co_return co_await client.command("PING");
  }());
  EXPECT_TRUE(reply.is_status("PONG"));

  // Without the CA the server's certificate is not trusted.
  set_redis_settings(RedisSettings{});
  // The URL without "/1" already has a pool that connected while the CA was set. "/1" asks for a
  // pool of its own, whose first connection has to pass the certificate check under the default
  // settings.
  EXPECT_THROW(get_redis_connection(fmt::format("rediss://127.0.0.1:{}/1", tls_port), 0, 0.1), ConnectionError);
}

TEST(RedisPools, PoolsPerUrlAndPerLoop) {
  REQUIRE_REDIS();
  testing::use_test_server();
  RedisClient a = redis_client();
  RedisClient b = redis_client();
  EXPECT_EQ(a.pool(), b.pool());
  EXPECT_NE(get_redis_connection(testing::redis_url(), 1).pool(), a.pool());

  auto pool_of_loop = [] {
    return testing::run_async([]() -> asio::awaitable<std::shared_ptr<AsyncPool>> {
      AsyncRedisClient first = co_await async_redis_client();
      AsyncRedisClient second = co_await async_redis_client();
      EXPECT_EQ(first.pool(), second.pool());
      co_return first.pool();
    }());
  };
  // Both pointers are held until the comparison is done, so the second pool cannot be allocated at
  // the address of a first one already freed.
  EXPECT_NE(pool_of_loop(), pool_of_loop());

  // A pool kept past its loop keeps no connection of that loop and makes no new one.
  const auto orphan = pool_of_loop();
  EXPECT_EQ(orphan->idle(), 0u);
  EXPECT_THROW(orphan->acquire(), ConnectionError);

  reset_redis_pools();
  // `a` still holds the forgotten pool, so the new one cannot have the same address.
  EXPECT_NE(redis_client().pool(), a.pool());
}

TEST(RedisPools, HandedOutConnectionsAndDisconnect) {
  REQUIRE_REDIS();
  testing::use_test_server();
  // Starts from a new pool, because the idle counts below are exact.
  reset_redis_pools();
  RedisClient client = redis_client();
  const std::string display = client.params().display;
  auto count = [&] {
    const auto all = get_redis_connections();
    return std::count(all.begin(), all.end(), display);
  };
  EXPECT_EQ(count(), 0);
  auto held = client.pipeline();
  const std::vector<std::string> keys = {"vozarerid-test-unused"};
  // WATCH is bound to one server connection, so from here on the pipeline keeps its connection
  // until it is reset.
  held.watch(keys);
  EXPECT_EQ(count(), 1);
  // The pipeline holds its connection, so this command runs on another one, which then goes idle.
  client.command("PING");
  EXPECT_EQ(client.pool()->idle(), 1u);

  pool_disconnect_connections();
  EXPECT_EQ(client.pool()->idle(), 0u);
  EXPECT_EQ(count(), 1);

  // Puts a connection back into the idle list, so that the next call meets one idle and one in
  // use.
  client.command("PING");
  pool_disconnect_connections(true);
  held.reset();  // the in-use connection is closed on return instead of kept
  EXPECT_EQ(count(), 0);
  EXPECT_EQ(client.pool()->idle(), 0u);
  EXPECT_TRUE(client.command("PING").is_status("PONG"));
}

// Settings of the test server with a small pool; restores the defaults afterwards.
class BoundedPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_REDIS();
    // Pools are forgotten before the settings change, so that the next client gets a pool with the
    // limits below and not one made earlier for the same URL.
    reset_redis_pools();
    RedisSettings settings;
    settings.internal_url = testing::redis_url();
    settings.max_connections = 2;
    settings.pool_timeout = 0.3;
    set_redis_settings(settings);
  }
  void TearDown() override {
    // The bounded pools go along with their settings; a later test on the same URL would otherwise
    // meet the limit of two connections.
    reset_redis_pools();
    set_redis_settings(RedisSettings{});
  }
};

TEST_F(BoundedPoolTest, ThreadsQueueForTheConnectionsOfAFullPool) {
  RedisClient client = redis_client();
  auto first = client.pool()->acquire();
  auto second = client.pool()->acquire();
  // Connected, so that it is fit to be handed on.
  second->run([](Connection& c) -> asio::awaitable<void> { co_await ops::call(c, Command("PING")); });
  // Full: a caller waits for as long as the time-out and then fails.
  EXPECT_THROW(client.command("PING"), ConnectionError);
  // The caller that gave up has left the queue; an entry left behind could be handed the next free
  // connection in place of a live waiter.
  EXPECT_EQ(client.pool()->waiting(), 0u);

  std::atomic<bool> answered = false;
  // The lease is released only once this thread is seen waiting. Released earlier, the connection
  // would simply be found idle and the hand-over would not be tested.
  std::thread caller([&] { answered = client.command("PING").is_status("PONG"); });
  while (client.pool()->waiting() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Noted before the lease is moved and ended, for the comparison at the end.
  Connection* handed_back = &second->connection();
  { auto released = std::move(second); }
  caller.join();
  EXPECT_TRUE(answered);
  // The waiter got the connection handed back; no third one was made.
  EXPECT_EQ(client.pool()->idle(), 1u);
  // `first` is still held, so the one idle connection must be the object that went from `second`
  // to the waiter.
  EXPECT_EQ(&client.pool()->acquire()->connection(), handed_back);
}

// Started all at once, the callers find the pool full and queue.
asio::awaitable<void> record_client_id(AsyncRedisClient client, std::vector<std::int64_t>* ids, int* running) {
  // An exception leaving the coroutine would be discarded by asio::detached and would skip the
  // count-down, and the test would then wait for `running` for ever.
  try {
    ids->push_back((co_await client.command("CLIENT", "ID")).as_int());
  } catch (const std::exception& error) {
    ADD_FAILURE() << error.what();
  }
  --*running;
}

TEST_F(BoundedPoolTest, CoroutinesOfOneLoopShareTheBoundedConnections) {
  RedisSettings settings = *redis_settings();
  // All 50 callers must get an answer however long they queue, so the fixture's 0.3 s is not kept.
  // The change comes before the first client, which makes the pool.
  settings.pool_timeout = 0;
  set_redis_settings(settings);
  const auto ids = testing::run_async([]() -> asio::awaitable<std::vector<std::int64_t>> {
    AsyncRedisClient client = co_await async_redis_client();
    const auto executor = co_await asio::this_coro::executor;
    std::vector<std::int64_t> ids;
    int running = 0;
    for (int i = 0; i < 50; ++i) {
      ++running;
      // The client is passed by value and lives in the coroutine's frame; `ids` and `running` are
      // locals of this coroutine, which does not return before `running` is 0.
      asio::co_spawn(executor, record_client_id(client, &ids, &running), asio::detached);
    }
    asio::steady_timer timer(executor);
    // Awaiting a timer gives the loop back to the callers between checks; a blocking sleep would
    // stop them all.
    while (running > 0) {
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(client.pool()->in_use(), 0u);
    EXPECT_EQ(client.pool()->waiting(), 0u);
    co_return ids;
  }());
  ASSERT_EQ(ids.size(), 50u);
  // CLIENT ID is unique per server connection, so 50 answers with at most two different numbers
  // show that no third connection was opened.
  EXPECT_LE(std::set<std::int64_t>(ids.begin(), ids.end()).size(), 2u);
}

TEST_F(BoundedPoolTest, AsyncCallerGivesUpAfterTheTimeout) {
  testing::run_async([]() -> asio::awaitable<void> {
    AsyncRedisClient client = co_await async_redis_client();
    auto first = co_await acquire_async(client.pool());
    auto second = co_await acquire_async(client.pool());
    // Both leases are held, so this third caller waits 0.3 s and fails.
    EXPECT_THROW(co_await client.command("PING"), ConnectionError);
    EXPECT_EQ(client.pool()->waiting(), 0u);
    { auto released = std::move(first); }
    EXPECT_TRUE((co_await client.command("PING")).is_status("PONG"));
  }());
}

// A connection handed back on the pool's loop reaches the caller waiting for it in the loop's next
// turn: the freed connection does not lie unused for a further round through a busy loop.
TEST_F(BoundedPoolTest, AHandedBackConnectionReachesItsWaiterInTheLoopsNextTurn) {
  asio::io_context loop;
  std::shared_ptr<AsyncPool> pool;
  // Optional, so that each lease can be ended at a chosen turn of the loop. Pool and leases are
  // declared after the loop and are thus destroyed before it.
  std::optional<AsyncPool::Lease> first;
  std::optional<AsyncPool::Lease> second;
  testing::run_on(loop, [&]() -> asio::awaitable<void> {
    AsyncRedisClient client = co_await async_redis_client();
    pool = client.pool();
    first = co_await acquire_async(pool);
    second = co_await acquire_async(pool);
  }());
  bool got = false;
  // Kept in a named variable: the coroutine reaches its captures through the closure and runs on
  // after the co_spawn statement.
  auto wait_for_one = [&]() -> asio::awaitable<void> {
    auto lease = co_await acquire_async(pool);
    got = true;
  };
  asio::co_spawn(loop, wait_for_one(), asio::detached);
  // The loop stopped when it ran out of work in run_on; without a restart poll_one would run
  // nothing.
  loop.restart();
  // Runs one handler at a time until the caller is queued. A return of 0 also ends the loop, so a
  // caller that never queues fails the assertion instead of hanging.
  while (pool->waiting() == 0 && loop.poll_one() != 0) {
  }
  ASSERT_EQ(pool->waiting(), 1u);
  // The first turn runs this release and the second must resume the waiter, so `got` is true after
  // exactly two handlers.
  asio::post(loop, [&] { first.reset(); });
  EXPECT_EQ(loop.poll_one(), 1u);
  EXPECT_EQ(loop.poll_one(), 1u);
  EXPECT_TRUE(got);
  second.reset();
  loop.run();
  EXPECT_TRUE(got);
  EXPECT_EQ(pool->in_use(), 0u);
}

// Pooled connections that the server dropped while they were idle: the next call still succeeds,
// on a new connection.
TEST(RedisPools, ConnectionsDroppedByTheServerAreReplacedBeforeUse) {
  testing::ExtraRedisServer server;
  server.start();
  const struct {
    const char* name;
    std::function<void()> drop;
  } cases[] = {
      {"restart", [&] {
         server.stop();
         server.start();
       }},
      {"client kill", [&] {
         // CLIENT KILL skips the connection that issues it, so redis-cli still gets its answer.
         testing::run_program({"redis-cli", "-p", std::to_string(server.port()), "CLIENT", "KILL", "TYPE", "normal"});
       }},
  };
  // Until the server has no client but the one asking (on a pool of its own, database 1).
  const auto wait_until_dropped = [&] {
    RedisClient observer = get_redis_connection(server.url(), 1);
    // The observer's own connection is the one client left in the count. 200 checks with pauses of
    // 10 ms give the server about 2 s.
    for (int i = 0; i < 200; ++i) {
      const auto clients = observer.info("clients").at("clients").as_map().at("connected_clients");
      if (clients.as_int() == 1) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the server kept its clients";
  };
  // Shared by both halves of each case: the asynchronous pool belongs to its loop, so a new loop
  // would start without the dropped connection.
  asio::io_context loop;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RedisClient client = get_redis_connection(server.url());
    EXPECT_TRUE(client.command("PING").is_status("PONG"));
    testing::run_on(loop, [&]() -> asio::awaitable<void> {
      AsyncRedisClient async_client = co_await get_async_redis_connection(server.url());
      EXPECT_TRUE((co_await async_client.command("PING")).is_status("PONG"));
    }());
    // Makes sure that a pooled connection exists to be dropped; without one the PING below would
    // prove nothing.
    ASSERT_EQ(client.pool()->idle(), 1u);

    c.drop();
    // Otherwise the PING could go out on a connection that the server has yet to close.
    wait_until_dropped();
    // Commands are not retried, so success means that the dropped connection was replaced before
    // the PING was sent.
    EXPECT_TRUE(client.command("PING").is_status("PONG"));
    testing::run_on(loop, [&]() -> asio::awaitable<void> {
      AsyncRedisClient async_client = co_await get_async_redis_connection(server.url());
      EXPECT_TRUE((co_await async_client.command("PING")).is_status("PONG"));
    }());
  }
}

}  // namespace
}  // namespace vozarerid::redis
