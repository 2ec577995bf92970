// The batched commands of concurrent coroutines against the real test server.
#include "server/redis/command_batch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "server/redis/errors.hpp"
#include "server/redis/pools.hpp"
#include "server/redis/settings.hpp"
#include "server/redis/test_support.hpp"
#include "server/redis/url.hpp"

namespace vozarerid::redis {
namespace {

namespace asio = boost::asio;

using CommandBatchTest = testing::PrefixedRedisTest;

TEST_F(CommandBatchTest, ConcurrentCallersGetTheirOwnRepliesOverOneConnection) {
  constexpr int kCallers = 40;
  const std::string text_key = prefix_ + ":text";
  // A text value makes INCR below fail with an error reply while the connection itself stays
  // usable.
  redis_client().command("SET", text_key, "no number");
  // Each key holds another value, key 7 holding 21, so a reply handed to the wrong caller shows
  // up.
  for (int i = 0; i < kCallers; ++i) redis_client().command("SET", prefix_ + ":n" + std::to_string(i), i * 3);

  asio::io_context loop(1);
  AsyncRedisClient client = testing::run_on(loop, async_redis_client());
  CommandBatch batch;
  std::vector<std::string> got(kCallers);
  std::string refusal;
  std::string after_refusal;
  // co_spawn keeps each lambda alive while its coroutine runs.
  for (int i = 0; i < kCallers; ++i) {
    // `i` is captured by value because the coroutines run in `loop.run()`, after this for loop has
    // ended.
    asio::co_spawn(loop, [&, i]() -> asio::awaitable<void> {
      got[i] = (co_await batch.call(client, Command("GET", prefix_ + ":n" + std::to_string(i)))).string();
    }, asio::detached);
  }
  // An error reply reaches only its own caller; the next batch goes on.
  asio::co_spawn(loop, [&]() -> asio::awaitable<void> {
    try {
      co_await batch.call(client, Command("INCR", text_key));
    } catch (const ResponseError& e) {
      refusal = e.what();
    }
    after_refusal = (co_await batch.call(client, Command("GET", text_key))).string();
  }, asio::detached);
  // An io_context that has run out of work stays stopped, and `run` would return at once; this
  // loop was already given to `run_on`.
  loop.restart();
  loop.run();

  for (int i = 0; i < kCallers; ++i) EXPECT_EQ(got[i], std::to_string(i * 3)) << i;
  EXPECT_EQ(refusal, "ERR value is not an integer or out of range");
  EXPECT_EQ(after_refusal, "no number");
  // One connection served every batch.
  EXPECT_EQ(client.pool()->idle(), 1u);
  EXPECT_EQ(client.pool()->in_use(), 0u);
}

TEST_F(CommandBatchTest, AFailedExchangeReachesEveryCallerOfTheBatchAndTheNextBatchGoesOn) {
  // Nothing listens on the port: every connection is refused.
  const auto params = make_connection_params(fmt::format("redis://127.0.0.1:{}/0", testing::free_port()), 0, RedisSettings{});
  // Declared before the client, so the loop outlives the pool and the connections bound to its
  // executor.
  asio::io_context loop(1);
  AsyncRedisClient client(
      std::make_shared<AsyncPool>(params, [&loop, params] { return std::make_shared<Connection>(loop.get_executor(), params); }));
  CommandBatch batch;
  int failures = 0;
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(loop, [&]() -> asio::awaitable<void> {
      // The second round shows that a failed batch still passes on or releases the role of sender.
      // Were it kept, the waiting callers would sleep on timers that do not expire, and
      // `loop.run()` would hang instead of failing an expectation.
      for (int round = 0; round < 2; ++round) {
        try {
          co_await batch.call(client, Command("PING"));
        } catch (const ConnectionError&) {
          ++failures;
        }
      }
    }, asio::detached);
  }
  loop.run();
  // Five coroutines with two failed calls each give 10.
  EXPECT_EQ(failures, 10);
}

}  // namespace
}  // namespace vozarerid::redis
