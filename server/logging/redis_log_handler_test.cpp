/*
 * Tests the Redis log stream handler end to end: a test logs through a logger of its own, the
 * handler's thread writes to a test Redis server, and the stream is read back and compared. The
 * fixture holds the stream key and the logger, `make` ties a handler to both, and `entries`
 * decodes what arrived. Because sending happens on another thread, the tests poll with
 * `eventually` before they compare, except after `stop`, which itself waits for the last batch.
 */
#include "server/logging/redis_log_handler.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "common/logging/context.hpp"
#include "common/logging/levels.hpp"
#include "common/logging/logger.hpp"
#include "common/logging/secret_filter.hpp"
#include "common/testing/eventually.hpp"
#include "common/utils/msgpack.hpp"
#include "server/redis/pools.hpp"
#include "server/redis/streams.hpp"
#include "server/redis/test_support.hpp"

namespace vozarerid::logging {
namespace {

using namespace std::chrono_literals;
using kelm::types::Map;
using kelm::types::Value;

using kelm::testing::eventually;

// One stream entry, split the way the handler builds it: the context texts on one side, the
// decoded MessagePack map on the other.
struct Entry {
  Map fields;
  Map record;
};

class RedisLogHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_REDIS();
    key_ = redis::testing::use_test_server() + ":log:node1";
  }
  // The key is deleted last. Once the logger lets go of the handler, its destructor stops the
  // thread, which may still send a batch, and an XADD after the DEL would create the stream again.
  void TearDown() override {
    if (logger_) {
      for (const auto& h : *logger_->handlers()) logger_->remove_handler(h.get());
      logger_->set_propagate(true);
    }
    kelm::logging::secret_filter().clear_secrets();
    // The key is still empty when SetUp ended before choosing one; then there is nothing to
    // delete.
    if (!key_.empty()) redis::redis_client().command("DEL", key_);
  }

  std::shared_ptr<RedisLogHandler> make(RedisLogHandlerSettings settings = {},
                                        std::optional<redis::RedisAccess> access = std::nullopt) {
    // Replaces any key the caller set, so tests pass only the options they are about.
    settings.stream_key = key_;
    auto handler = std::make_shared<RedisLogHandler>(std::move(settings), access.value_or(redis::testing::test_access()));
    // Any level but SECRET makes `emit` mask secrets, so masking is on unless a test changes the
    // level.
    handler->set_level(kelm::logging::TRACE);
    // A logger of the test's own that passes nothing to the root logger.
    logger_ = &kelm::logging::get_logger("vozarerid.logstream." + std::to_string(++counter_));
    logger_->set_propagate(false);
    logger_->set_level(kelm::logging::SECRET);
    logger_->add_handler(handler);
    return handler;
  }

  // XRANGE from "-" to "+" returns the whole stream, oldest first, so an index here follows the
  // order of logging.
  std::vector<Entry> entries() {
    std::vector<Entry> out;
    for (const auto& e : redis::parse_stream_entries(redis::redis_client().command("XRANGE", key_, "-", "+"))) {
      Entry entry;
      for (const auto& [k, v] : e.fields) {
        if (k == "record") {
          entry.record = kelm::utils::msgpack_decode(v).as_map();
        } else {
          entry.fields.insert_or_assign(k, v);
        }
      }
      out.push_back(std::move(entry));
    }
    return out;
  }

  // XLEN gives 0 for a key that does not exist, so polling may start before the first batch has
  // created the stream.
  std::int64_t length() { return redis::redis_client().command("XLEN", key_).as_int(); }

  std::string key_;
  kelm::logging::KELMLogger* logger_ = nullptr;
  static inline int counter_ = 0;
};

TEST_F(RedisLogHandlerTest, RecordsReachTheStreamWithContextAndFinalMessage) {
  kelm::logging::secret_filter().add_secrets({"s3cr3t-token"});
  // The limit counts the ellipsis and applies after masking: "token ***secret*** used" is cut to
  // its first 19 characters plus the ellipsis, 20 in all, and thirty x become 19 and the ellipsis.
  auto handler = make({.max_msg_len = 20});
  {
    // The context ends with the block, so only the first record carries the client address.
    auto scope = kelm::logging::log_context(Map{{"client_address", "192.168.20.101"}});
    logger_->warning("token {} used", "s3cr3t-token");
  }
  logger_->info("{}", std::string(30, 'x'));
  ASSERT_TRUE(eventually([&] { return length() == 2; }));

  const auto stored = entries();
  EXPECT_EQ(stored[0].fields.at("client_address"), Value("192.168.20.101"));
  EXPECT_EQ(stored[0].fields.at("logger"), Value(logger_->name()));
  EXPECT_EQ(stored[0].record.at("msg"), Value("token ***secret*** \u2026"));
  EXPECT_EQ(stored[0].record.at("levelname"), Value("WARNING"));
  EXPECT_EQ(stored[0].record.at("context").as_map().at("client_address"), Value("192.168.20.101"));
  EXPECT_FALSE(stored[1].fields.contains("client_address"));
  EXPECT_EQ(stored[1].record.at("msg"), Value(std::string(19, 'x') + "\u2026"));
}

TEST_F(RedisLogHandlerTest, StackInfoOnlyWhenTheCallAsksForIt) {
  auto handler = make();
  logger_->error("without a stack");
  logger_->log(kelm::logging::ERROR, kelm::logging::stack_info, "with a stack");
  ASSERT_TRUE(eventually([&] { return length() == 2; }));
  const auto stored = entries();
  // The key is present with a null value; `at` would throw if it were left out.
  EXPECT_TRUE(stored[0].record.at("stack_info").is_null());
  const Value& stack = stored[1].record.at("stack_info");
  ASSERT_TRUE(stack.is_string());
  EXPECT_TRUE(stack.as_string().starts_with(" 0# ")) << stack.as_string();
}

TEST_F(RedisLogHandlerTest, NoMaskingAtLevelSecret) {
  kelm::logging::secret_filter().add_secrets({"s3cr3t-token"});
  auto handler = make();
  // The handler reads its level when it encodes a record in `emit`, so the level has to be set
  // before the warning is logged.
  handler->set_level(kelm::logging::SECRET);
  logger_->warning("token s3cr3t-token");
  ASSERT_TRUE(eventually([&] { return length() == 1; }));
  EXPECT_EQ(entries()[0].record.at("msg"), Value("token s3cr3t-token"));
}

TEST_F(RedisLogHandlerTest, StreamStaysNearItsBound) {
  auto handler = make({.stream_max_records = 100});
  for (int i = 0; i < 2000; ++i) logger_->info("record {}", i);
  // An empty queue only shows that the thread has taken the records, not that they were sent; the
  // next wait looks for the last record in the stream itself. All 2000 fit the default queue bound
  // of 10000, so none is dropped.
  ASSERT_TRUE(eventually([&] { return handler->queued() == 0; }));
  // Approximate trimming removes whole nodes of the stream (100 entries by default).
  ASSERT_TRUE(eventually([&] {
    const auto items = entries();
    return !items.empty() && items.back().record.at("msg") == Value("record 1999");
  }));
  EXPECT_GE(length(), 100);
  EXPECT_LE(length(), 300);
}

TEST_F(RedisLogHandlerTest, StopSendsTheLastBatch) {
  // The pause of 5 s is longer than the 3 s that `stop` waits, so the test passes only if the stop
  // flag wakes the thread from its pause.
  auto handler = make({.max_delay = 5s});
  logger_->info("last words");
  handler->stop();
  EXPECT_TRUE(handler->stopped());
  EXPECT_EQ(length(), 1);
  // Records after the stop are never sent.
  logger_->info("too late");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(length(), 1);
}

TEST_F(RedisLogHandlerTest, BoundedQueueReportsDroppedRecordsWhenRedisIsBack) {
  // First a server that refuses the connection.
  redis::RedisSettings unreachable = *redis::redis_settings();
  const std::string reachable_url = unreachable.internal_url;
  unreachable.internal_url = fmt::format("redis://127.0.0.1:{}", redis::testing::free_port());
  const redis::RedisAccess access(unreachable);

  // With room for 5 entries, the first 5 of 20 records are queued and the other 15 only counted.
  auto handler = make({.max_queued_records = 5, .retry_interval = 100ms}, access);
  for (int i = 0; i < 20; ++i) logger_->warning("record {}", i);
  EXPECT_EQ(handler->queued(), 5u);
  EXPECT_EQ(handler->dropped(), 15u);
  // Long enough for several attempts at 100 ms. A refused connection throws before the loop takes
  // the queue, so the five entries survive each failed attempt.
  std::this_thread::sleep_for(300ms);

  // A reload of the settings reaches the handler.
  redis::RedisSettings back = unreachable;
  back.internal_url = reachable_url;
  access.update(back);
  // Five queued records plus one report, sent as a single transaction.
  ASSERT_TRUE(eventually([&] { return length() == 6; }));
  const auto stored = entries();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(stored[i].record.at("msg"), Value(fmt::format("record {}", i)));
  EXPECT_EQ(stored[5].record.at("msg"), Value("Dropped 15 log records while Redis was unreachable (queue limit 5)"));
  EXPECT_EQ(stored[5].record.at("levelname"), Value("WARNING"));
  EXPECT_EQ(stored[5].fields.at("logger"), Value("vozarerid.general"));
  EXPECT_EQ(handler->dropped(), 0u);

  // Sending goes on normally, without a second report.
  logger_->warning("after");
  ASSERT_TRUE(eventually([&] { return length() == 7; }));
  EXPECT_EQ(entries()[6].record.at("msg"), Value("after"));
}

}  // namespace
}  // namespace vozarerid::logging
