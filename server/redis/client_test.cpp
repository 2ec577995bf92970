// The clients against the real test server: commands, pipelines, transactions, scans, streams,
// scripts, the unix socket and the database from the URL.
#include "server/redis/client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "server/redis/errors.hpp"
#include "server/redis/keys.hpp"
#include "server/redis/pools.hpp"
#include "server/redis/streams.hpp"
#include "server/redis/test_support.hpp"

namespace vozarerid::redis {
namespace {

namespace asio = boost::asio;
using kelm::types::Bytes;
using kelm::types::List;
using kelm::types::Value;

// Tests build their keys with `key()`, under the prefix that TearDown cleans up.
class RedisClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_REDIS();
    prefix_ = testing::use_test_server();
  }
  void TearDown() override {
    // googletest calls TearDown even after SetUp was skipped or failed; the prefix is still empty
    // then.
    if (!prefix_.empty()) testing::delete_test_keys(prefix_);
  }
  std::string key(const std::string& name) const { return prefix_ + ":" + name; }

  std::string prefix_;
};

TEST_F(RedisClientTest, SyncCommandsAndReplyTypes) {
  RedisClient client = redis_client();
  // The explicit length keeps the zero byte and what follows it; built from the literal alone, the
  // string would end after "a".
  const std::string binary("a\0b\xff", 4);
  EXPECT_TRUE(client.command("SET", key("s"), binary).is_status("OK"));
  EXPECT_EQ(client.command("GET", key("s")).string(), binary);
  EXPECT_TRUE(client.command("GET", key("missing")).is_nil());
  // A missing key counts as 0, so adding 5 gives 5.
  EXPECT_EQ(client.command("INCRBY", key("n"), 5).integer, 5);
  EXPECT_EQ(client.command("RPUSH", key("l"), "x", "y").integer, 2);
  EXPECT_EQ(client.command("LRANGE", key("l"), 0, -1).to_value(), Value(List{Value(Bytes("x")), Value(Bytes("y"))}));
  try {
    // The key holds the binary text from above, which is no number, so the server answers with an
    // error and the client throws it.
    client.command("INCR", key("s"));
    ADD_FAILURE() << "no error";
  } catch (const ResponseError& e) {
    EXPECT_STREQ(e.what(), "ERR value is not an integer or out of range");
  }
  // The connection stays usable after an error reply.
  EXPECT_EQ(client.command("EXISTS", key("s")).integer, 1);
}

TEST_F(RedisClientTest, LargeValuesAndLongPipelinesCrossManyReads) {
  RedisClient client = redis_client();
  // 3145745 bytes, far more than one socket read usually returns, so the reply has to be put
  // together from pieces.
  const std::string big(3 * 1024 * 1024 + 17, 'v');
  client.command("SET", key("big"), big);
  EXPECT_EQ(client.command("GET", key("big")).string(), big);

  std::vector<Command> commands;
  for (int i = 0; i < 20000; ++i) commands.emplace_back("INCR", key("counter"));
  const auto replies = client.call_all(commands);
  ASSERT_EQ(replies.size(), 20000u);
  // The last reply is 20000 only if each INCR ran exactly once and the replies kept the order of
  // the commands.
  EXPECT_EQ(replies.back().integer, 20000);
}

TEST_F(RedisClientTest, AsyncCommands) {
  const std::string k = key("a");
  // The lambda lives until the end of this statement, and `run_async` hands back the result within
  // it, so capturing by reference is fine. Inside coroutines only EXPECT macros work: ASSERT
  // expands to a plain `return`, which a coroutine may not contain.
  const Value got = testing::run_async([&]() -> asio::awaitable<Value> {
    AsyncRedisClient client = co_await async_redis_client();
    co_await client.command("SET", k, "value");
    co_await client.command("EXPIRE", k, 100);
    Reply ttl = co_await client.command("TTL", k);
    // Leaves about ten seconds of slack for a slow run.
    EXPECT_GT(ttl.integer, 90);
    bool failed = false;
    try {
      co_await client.command("LPUSH", k, "x");
    } catch (const ResponseError& e) {
      failed = std::string(e.what()).starts_with("WRONGTYPE");
    }
    EXPECT_TRUE(failed);
    co_return (co_await client.command("GET", k)).to_value();
  }());
  EXPECT_EQ(got, Value(Bytes("value")));
}

TEST_F(RedisClientTest, ClientsShareConnectionsAcrossThreadsAndCoroutines) {
  RedisClient client = redis_client();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) client.command("INCR", key("threads"));
    });
  }
  for (auto& t : threads) t.join();
  // GET answers with text, so `as_int` parses it, whereas INCR fills `integer` directly. 8 threads
  // times 100 increments make 800.
  EXPECT_EQ(client.command("GET", key("threads")).as_int(), 800);
  // Each thread uses one connection at a time, so 8 threads never need more than 8.
  EXPECT_LE(client.pool()->idle(), 8u);

  const std::string k = key("coroutines");
  std::size_t pool_size = 0;
  asio::io_context loop;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        AsyncRedisClient async_client = co_await async_redis_client();
        auto ex = co_await asio::this_coro::executor;
        std::atomic<int> running = 50;
        for (int c = 0; c < 50; ++c) {
          // These coroutines refer to `async_client` and `running` in the outer coroutine's frame,
          // so that frame must not end before they do.
          asio::co_spawn(
              ex,
              [&]() -> asio::awaitable<void> {
                for (int i = 0; i < 20; ++i) co_await async_client.command("INCR", k);
                --running;
              },
              asio::detached);
        }
        while (running > 0) co_await async_client.command("PING");
        pool_size = async_client.pool()->idle();
      },
      asio::detached);
  loop.run();
  // 50 coroutines times 20 increments.
  EXPECT_EQ(client.command("GET", k).as_int(), 1000);
  // One connection for each of the 50 coroutines and one for the PING loop at most. At least 2
  // shows that commands really overlapped instead of queueing on a single connection.
  EXPECT_LE(pool_size, 51u);
  EXPECT_GE(pool_size, 2u);
}

TEST_F(RedisClientTest, PipelinesReturnOrRaiseErrorReplies) {
  RedisClient client = redis_client();
  client.command("SET", key("text"), "x");
  auto pipeline = client.pipeline(false);
  pipeline.command("SET", key("p"), "1").command("INCR", key("text")).command("GET", key("p"));
  // With `false`, error replies come back in their places instead of being thrown. The failed INCR
  // in the middle does not keep the GET after it from running.
  const auto replies = pipeline.execute(false);
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_TRUE(replies[0].is_status("OK"));
  EXPECT_TRUE(replies[1].is_error());
  EXPECT_EQ(replies[2].string(), "1");
  // `execute` empties the pipeline, so the same object can be filled again below.
  EXPECT_EQ(pipeline.size(), 0u);

  pipeline.command("INCR", key("text"));
  // Without the argument, the error reply is thrown.
  EXPECT_THROW(pipeline.execute(), ResponseError);
}

TEST_F(RedisClientTest, TransactionsAndWatchConflicts) {
  RedisClient client = redis_client();
  auto tx = client.pipeline();
  tx.command("INCR", key("t")).command("INCR", key("t"));
  const auto replies = tx.execute();
  // Only the replies of the two queued commands are returned, not those of MULTI or EXEC.
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[1].integer, 2);

  // A watched key changed by another connection aborts EXEC.
  const std::vector<std::string> watched = {key("t")};
  auto conflict = client.pipeline();
  conflict.watch(watched);
  // Runs at once instead of being queued, so a caller can read a watched value and decide what to
  // write. It sees 2 from the two increments above.
  EXPECT_EQ(conflict.immediate(Command("GET", key("t"))).as_int(), 2);
  client.command("SET", key("t"), "100");
  conflict.command("SET", key("t"), "3");
  EXPECT_THROW(conflict.execute(), WatchError);
  // The value from the other connection stands; the queued "3" was never written.
  EXPECT_EQ(client.command("GET", key("t")).as_int(), 100);

  // Without a change it goes through.
  auto calm = client.pipeline();
  calm.watch(watched);
  calm.command("SET", key("t"), "4");
  calm.execute();
  EXPECT_EQ(client.command("GET", key("t")).as_int(), 4);

  // A command refused while queued aborts the whole transaction.
  auto aborted = client.pipeline();
  // The second SET lacks its value, so the server refuses it while queueing, and EXEC then
  // discards the valid SET as well: the key stays at 4.
  aborted.command("SET", key("t"), "5").command("SET", key("t"));
  EXPECT_THROW(aborted.execute(), ResponseError);
  EXPECT_EQ(client.command("GET", key("t")).as_int(), 4);

  // Reset unwatches and hands the connection back for reuse.
  auto reset = client.pipeline();
  reset.watch(watched);
  reset.reset();
  // If the connection went back to the pool still watching, this write would make the next
  // transaction that picks it up fail.
  client.command("SET", key("t"), "6");
  auto after = client.pipeline();
  after.command("SET", key("t"), "7");
  after.execute();
  EXPECT_EQ(client.command("GET", key("t")).as_int(), 7);
}

TEST_F(RedisClientTest, AsyncTransactionWithWatchConflict) {
  const std::string k = key("at");
  const bool conflicted = testing::run_async([&]() -> asio::awaitable<bool> {
    AsyncRedisClient client = co_await async_redis_client();
    co_await client.command("SET", k, "1");
    auto tx = client.pipeline();
    std::vector<std::string> watched{k};
    co_await tx.watch(std::move(watched));
    co_await client.command("SET", k, "2");
    tx.command("SET", k, "3");
    // Carries the outcome out of the handler, since `co_await` is not allowed inside one and more
    // awaits follow.
    bool watch_error = false;
    try {
      co_await tx.execute();
    } catch (const WatchError&) {
      watch_error = true;
    }
    auto ok = client.pipeline();
    ok.command("INCR", k).command("INCR", k);
    auto replies = co_await ok.execute();
    // The aborted transaction left "2", so two increments give 3 and then 4. Had the "3" been
    // written, this would be 5.
    EXPECT_EQ(replies.at(1).integer, 4);
    co_return watch_error;
  }());
  EXPECT_TRUE(conflicted);
}

TEST_F(RedisClientTest, ScanFindsEveryKeyOnce) {
  RedisClient client = redis_client();
  std::vector<Command> commands;
  std::set<std::string> expected;
  for (int i = 0; i < 2500; ++i) {
    expected.insert(key("scan:" + std::to_string(i)));
    commands.emplace_back("SET", key("scan:" + std::to_string(i)), i);
  }
  client.call_all(commands);
  // Shares the beginning but lacks the colon of the pattern, so a scan that matched too loosely
  // would return it.
  client.command("SET", key("scanx"), "not matched");

  const auto keys = client.scan_keys(key("scan:*"));
  // SCAN itself may report a key more than once; comparing the count catches duplicates that the
  // set below would hide.
  EXPECT_EQ(keys.size(), expected.size());
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), expected);

  const auto async_keys = testing::run_async([&]() -> asio::awaitable<std::vector<std::string>> {
    AsyncRedisClient async_client = co_await async_redis_client();
    co_return co_await async_client.scan_keys(key("scan:*"), 100);
  }());
  EXPECT_EQ(std::set<std::string>(async_keys.begin(), async_keys.end()), expected);
}

TEST_F(RedisClientTest, Streams) {
  RedisClient client = redis_client();
  const std::string stream = key("stream");
  std::vector<std::string> ids;
  // "*" lets the server choose each ID; the returned ones are kept for the checks and the XACK
  // below.
  for (int i = 0; i < 3; ++i) ids.push_back(client.command("XADD", stream, "*", "n", i, "f", "v").string());

  const auto range = parse_stream_entries(client.command("XRANGE", stream, "-", "+"));
  ASSERT_EQ(range.size(), 3u);
  EXPECT_EQ(range[1].id, ids[1]);
  EXPECT_EQ(range[1].fields, (std::vector<std::pair<std::string, std::string>>{{"n", "1"}, {"f", "v"}}));

  // Starting at "0" makes the group deliver entries added before it existed; "$" would skip all
  // three.
  client.command("XGROUP", "CREATE", stream, "g", "0");
  const auto read = parse_stream_read(
      client.command("XREADGROUP", "GROUP", "g", "c1", "COUNT", 10, "STREAMS", stream, ">"));
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].stream, stream);
  EXPECT_EQ(read[0].entries, range);
  // All three were pending for the group after the read, so all three count as acknowledged.
  EXPECT_EQ(client.command("XACK", stream, "g", ids[0], ids[1], ids[2]).integer, 3);

  // A blocking read that times out answers nil.
  EXPECT_TRUE(parse_stream_read(client.command("XREAD", "BLOCK", 10, "STREAMS", stream, "$")).empty());

  const auto async_read = testing::run_async([&]() -> asio::awaitable<std::vector<StreamMessages>> {
    AsyncRedisClient async_client = co_await async_redis_client();
    co_await async_client.command("XADD", stream, "*", "n", "3");
    // ">" asks for entries not yet delivered to the group. The first three went to c1, so c2 gets
    // only the one just added.
    co_return parse_stream_read(
        co_await async_client.command("XREADGROUP", "GROUP", "g", "c2", "STREAMS", stream, ">"));
  }());
  ASSERT_EQ(async_read.size(), 1u);
  ASSERT_EQ(async_read[0].entries.size(), 1u);
  EXPECT_EQ(async_read[0].entries[0].fields[0].second, "3");
}

TEST_F(RedisClientTest, ScriptsLoadThemselvesWhenUnknown) {
  RedisClient client = redis_client();
  // A source of its own, so the server cannot know it yet and EVALSHA must fall back to EVAL.
  const Script script("-- " + prefix_ + "\nreturn redis.call('INCRBY', KEYS[1], ARGV[1])");
  const std::vector<std::string> keys = {key("script")};
  const std::vector<std::string> args = {"5"};
  // Confirms the starting point: if the server already knew the script, the fallback would go
  // untested.
  EXPECT_EQ(client.command("SCRIPT", "EXISTS", script.sha()).elements.at(0).integer, 0);
  EXPECT_EQ(client.run_script(script, keys, args).integer, 5);
  // EVAL also stores the script, so the next run can go by its hash alone.
  EXPECT_EQ(client.command("SCRIPT", "EXISTS", script.sha()).elements.at(0).integer, 1);
  EXPECT_EQ(client.run_script(script, keys, args).integer, 10);
  const Reply async_reply = testing::run_async([&]() -> asio::awaitable<Reply> {
    AsyncRedisClient async_client = co_await async_redis_client();
    co_return co_await async_client.run_script(script, keys, args);
  }());
  // The third run on the same key: 5, 10, 15.
  EXPECT_EQ(async_reply.integer, 15);
  // An error raised inside a script must reach the caller, unlike the unknown-script reply that
  // leads to the fallback.
  EXPECT_THROW(client.run_script(Script("return redis.call('NOPE')")), ResponseError);
}

TEST_F(RedisClientTest, UnixSocketAndDatabaseFromUrl) {
  const std::string socket = testing::redis_socket_path();
  if (!std::filesystem::exists(socket)) GTEST_SKIP() << "no unix socket at " << socket;
  RedisClient over_socket = get_redis_connection("unix://" + socket + "?db=0");
  over_socket.command("SET", key("unix"), "via socket");
  EXPECT_EQ(redis_client().command("GET", key("unix")).string(), "via socket");

  // Database 3 from the URL's path wins over the argument.
  const std::string base = testing::redis_url().substr(0, testing::redis_url().rfind('/'));
  RedisClient db3 = get_redis_connection(base + "/3", 0);
  db3.command("SET", key("db"), "three");
  // The default client looks in another database, so it must not see the key.
  EXPECT_TRUE(redis_client().command("GET", key("db")).is_nil());
  EXPECT_EQ(get_redis_connection("unix://" + socket + "?db=3").command("GET", key("db")).string(), "three");
  // The key lives in database 3, so it is deleted through the client that uses it.
  db3.command("DEL", key("db"));
}

TEST_F(RedisClientTest, SocketTimeoutDropsTheConnection) {
  testing::use_test_server(0.3);
  // Drops the existing pools, so that the client below works with the 0.3 second timeout just set.
  reset_redis_pools();
  RedisClient client = redis_client();
  const auto start = std::chrono::steady_clock::now();
  // The server would hold this for 5 seconds, well past the client's timeout.
  EXPECT_THROW(client.command("BLPOP", key("never"), 5), TimeoutError);
  // Below the 5 seconds of BLPOP, so it was the client that gave up.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  // The connection must not be reused: the late BLPOP reply would be taken for the answer to the
  // next command.
  EXPECT_EQ(client.pool()->idle(), 0u);
  EXPECT_TRUE(client.command("PING").is_status("PONG"));
  // The prefix returned by the second `use_test_server` call was not kept, so it is read back here
  // for TearDown.
  prefix_ = redis_settings()->prefix;
}

}  // namespace
}  // namespace vozarerid::redis
