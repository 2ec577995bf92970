/*
 * Checks a call's statistics from the record built in memory, through numbering and trimming in
 * Redis, to the debug files on disk. The Redis tests prepare keys under `prefix_` with a
 * synchronous client, run the coroutine under test on an event loop, and read the keys back with
 * the same client. The queue tests fill the queue before their loop runs, so that what is pending
 * or dropped at that moment is predictable. The debug file tests move the system root to a
 * temporary directory, so nothing is written to the real one.
 */
#include "server/jsonrpc/rpc_statistics.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "common/logging/levels.hpp"
#include "common/logging/secret_filter.hpp"
#include "common/testing/log_capture.hpp"
#include "common/testing/scoped_state.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/types/json.hpp"
#include "common/utils/msgpack.hpp"
#include "server/redis/client.hpp"
#include "server/redis/pools.hpp"
#include "server/redis/test_support.hpp"

namespace vozarerid::jsonrpc {
namespace {

// The client text has a part before and a part behind a "/", because the account of deprecated
// calls keeps only the part behind it. The duration of 0.25 has an exact binary form, so the debug
// file test can compare it for equality after a trip through JSON.
JsonRpcRequest request_of(std::string method, Value params, std::string client = "10.1.2.3/agent 1.0") {
  JsonRpcRequest request;
  request.method = std::move(method);
  request.params = std::move(params);
  request.info.client = std::move(client);
  request.info.duration = 0.25;
  return request;
}

// The cases fix how results are counted: a list counts its elements (0 and 3 here), a map or a
// null result counts as 1, and a failed call counts as 0. Parameters given as a map with one entry
// count as 1.
TEST(RpcInfoRecordTest, CountsParamsAndResults) {
  const JsonRpcResponse failed{.is_error = true, .error_message = "bad"};
  const struct {
    Value params;
    JsonRpcResponse response;
    std::int64_t num_params;
    bool error;
    std::int64_t num_results;
  } cases[] = {
      {List{}, failed, 0, true, 0},
      {List{1, 2}, JsonRpcResponse{.result = List{}}, 2, false, 0},
      {Map{{"a", 1}}, JsonRpcResponse{.result = List{1, 2, 3}}, 1, false, 3},
      {List{1}, JsonRpcResponse{.result = Map{{"a", 1}}}, 1, false, 1},
      {List{1}, JsonRpcResponse{.result = Value()}, 1, false, 1},
  };
  for (const auto& c : cases) {
    const Map record = rpc_info_record(7, request_of("host_getObjects", c.params), c.response, 2);
    std::vector<std::string> names;
    for (const auto& [name, value] : record) names.push_back(name);
    // The names are compared in iteration order, so a field that moved fails the test just as a
    // missing one does.
    EXPECT_EQ(names, (std::vector<std::string>{"rpc_num", "method", "deprecated", "num_params", "date", "client", "error",
                                               "num_results", "duration", "worker"}));
    EXPECT_EQ(record.at("num_params"), Value(c.num_params));
    EXPECT_EQ(record.at("error"), Value(c.error));
    EXPECT_EQ(record.at("num_results"), Value(c.num_results));
    EXPECT_EQ(record.at("rpc_num"), Value(7));
    EXPECT_EQ(record.at("worker"), Value(2));
    // Only the width of 20 characters is asked of the date, so the test does not depend on its
    // value.
    EXPECT_EQ(record.at("date").as_string().size(), 20u);
  }
}

class RpcStatisticsRedisTest : public redis::testing::PrefixedRedisTest {
 protected:
  static redis::RedisClient client() { return redis::redis_client(); }
};

TEST_F(RpcStatisticsRedisTest, KeepsTheNewest9999Records) {
  // 9999 older records and a call count of 9999 stand for the calls before.
  redis::Command fill("RPUSH", prefix_ + ":stats:rpcs");
  // The old entries travel as arguments of a single RPUSH, which spares 9999 round trips.
  for (int i = 0; i < kMaxRpcRecords; ++i) fill.arg("old");
  client().call(fill);
  client().command("SET", prefix_ + ":stats:num_rpcs", "9999");

  // One more call makes 9999 + 1 = 10000 entries, so exactly one must be trimmed. The call count
  // is not bounded by the list and goes on to 10000.
  redis::testing::run_async(store_rpc_info(redis::testing::test_access(), request_of("host_getObjects", List{1}), JsonRpcResponse{.result = List{}}, 1));
  EXPECT_EQ(client().command("GET", prefix_ + ":stats:num_rpcs").as_int(), 10000);
  EXPECT_EQ(client().command("LLEN", prefix_ + ":stats:rpcs").as_int(), kMaxRpcRecords);
  // Index 0 is the head of the list. Finding number 10000 there shows that the new record was
  // pushed in front and that trimming took an old entry from the tail.
  const Value record = kelm::utils::msgpack_decode(client().command("LINDEX", prefix_ + ":stats:rpcs", 0).string());
  EXPECT_EQ(record.as_map().at("rpc_num"), Value(10000));
  EXPECT_EQ(record.as_map().at("method"), Value("host_getObjects"));
  EXPECT_EQ(record.as_map().at("client"), Value("10.1.2.3/agent 1.0"));
}

// The account is reached by both routes, once through the deprecated flag of a stored call and
// once directly, so the count must be 1 + 1 = 2. The two clients show that text behind the first
// "/" is kept as the application, while text without a "/" is kept whole.
TEST_F(RpcStatisticsRedisTest, AccountsDeprecatedCalls) {
  JsonRpcRequest request = request_of("getDepot_hash", List{});
  request.info.deprecated = true;
  redis::testing::run_async(store_rpc_info(redis::testing::test_access(), request, JsonRpcResponse{.result = Map{}}, 1));
  redis::testing::run_async(store_deprecated_call(redis::testing::test_access(), "getDepot_hash", "no-slash-client"));
  const std::string base = prefix_ + ":stats:rpcs:deprecated:getDepot_hash";
  EXPECT_EQ(client().command("SISMEMBER", prefix_ + ":stats:rpcs:deprecated:methods", "getDepot_hash").as_int(), 1);
  EXPECT_EQ(client().command("GET", base + ":count").as_int(), 2);
  EXPECT_EQ(client().command("SISMEMBER", base + ":clients", "agent 1.0").as_int(), 1);
  EXPECT_EQ(client().command("SISMEMBER", base + ":clients", "no-slash-client").as_int(), 1);
  // Each TTL may have run down since the write, hence the margin of 60 seconds: a value above
  // 2591940 and up to 2592000 passes.
  for (const char* key : {":count", ":clients", ":last_call"}) {
    const auto ttl = client().command("TTL", base + key).as_int();
    EXPECT_GT(ttl, kDeprecatedCallExpiry - 60) << key;
    EXPECT_LE(ttl, kDeprecatedCallExpiry) << key;
  }
  // Redis answers -1 for a key that exists without an expiry, so the set of method names must
  // outlive the per-method keys.
  EXPECT_EQ(client().command("TTL", prefix_ + ":stats:rpcs:deprecated:methods").as_int(), -1);
}

// The counter starts at 5, so 2500 calls must get the numbers 6 to 2505. The call with i == 1 is
// the only deprecated one and gets number 7, which puts it next to last in a list that runs newest
// first.
TEST_F(RpcStatisticsRedisTest, ABatchIsNumberedInOrderAndWrittenOnOneConnection) {
  client().command("SET", prefix_ + ":stats:num_rpcs", "5");
  std::vector<RpcCallStats> calls;
  for (int i = 0; i < 2500; ++i) {
    JsonRpcRequest request = request_of(i == 1 ? "getDepot_hash" : "host_getIdents", List{i});
    request.info.deprecated = i == 1;
    calls.push_back(rpc_call_stats(request, JsonRpcResponse{.result = List{}}));
  }
  boost::asio::io_context loop;
  // The same loop is used again below to look at the connection pool, so the connection opened
  // here is the one that is counted there.
  redis::testing::run_on(loop, store_rpc_info(redis::testing::test_access(), calls, 3));

  EXPECT_EQ(client().command("GET", prefix_ + ":stats:num_rpcs").as_int(), 2505);
  EXPECT_EQ(client().command("LLEN", prefix_ + ":stats:rpcs").as_int(), 2500);
  const auto record_at = [&](int index) {
    return kelm::utils::msgpack_decode(client().command("LINDEX", prefix_ + ":stats:rpcs", index).string()).as_map();
  };
  // Newest first: the batch's last call at the head, its first at the tail.
  EXPECT_EQ(record_at(0).at("rpc_num"), Value(2505));
  EXPECT_EQ(record_at(-1).at("rpc_num"), Value(6));
  EXPECT_EQ(record_at(-2).at("method"), Value("getDepot_hash"));
  EXPECT_EQ(record_at(-2).at("worker"), Value(3));
  EXPECT_EQ(client().command("GET", prefix_ + ":stats:rpcs:deprecated:getDepot_hash:count").as_int(), 1);

  const auto pool = redis::testing::run_on(loop, redis::testing::async_test_client()).pool();
  // The batch needs a write for the records and another for the deprecated call. One idle
  // connection afterwards means that both shared it and gave it back.
  EXPECT_EQ(pool->idle(), 1u);
}

// The call number is put into each record on the server: the records must come out byte for byte
// as the codec encodes them whole, whatever the number's form.
TEST_F(RpcStatisticsRedisTest, RecordsAreEncodedAsTheCodecDoesForEveryNumberForm) {
  // The numbers lie on both sides of the points where MessagePack changes to a wider integer form,
  // for example 127 and 128, 65535 and 65536, or -32 and -33. The outermost values are plus and
  // minus (2^53 - 1), up to which a double, the number type of Redis scripts, holds each integer
  // exactly.
  const std::int64_t numbers[] = {1,           127,         128,          255,         256,
                                  65535,       65536,       4294967295LL, 4294967296LL, 9007199254740991LL,
                                  -1,          -32,         -33,          -128,        -129,
                                  -32768,      -32769,      -2147483648LL, -2147483649LL, -9007199254740991LL};
  const RpcCallStats call = rpc_call_stats(request_of("host_getObjects", List{1, 2}), JsonRpcResponse{.result = List{1}});
  for (const std::int64_t number : numbers) {
    // The script increments before it uses the count, so the key is set to one less: 127 becomes
    // 128 in the record.
    client().command("SET", prefix_ + ":stats:num_rpcs", number - 1);
    redis::testing::run_async(store_rpc_info(redis::testing::test_access(), std::vector<RpcCallStats>{call}, 2));
    // The raw bytes are compared, not the decoded values, because a number in a wider form than
    // needed would decode to the same value and go unnoticed.
    EXPECT_EQ(client().command("LINDEX", prefix_ + ":stats:rpcs", 0).string(),
              kelm::utils::msgpack_encode(Value(rpc_info_record(number, call, 2))))
        << number;
  }
}

// A server that lost its scripts (restart, SCRIPT FLUSH) gets the script again with the records.
TEST_F(RpcStatisticsRedisTest, StoresAfterTheServerForgotItsScripts) {
  const RpcCallStats call = rpc_call_stats(request_of("host_getIdents", List{}), JsonRpcResponse{.result = List{}});
  redis::testing::run_async(store_rpc_info(redis::testing::test_access(), std::vector<RpcCallStats>{call}, 1));
  client().command("SCRIPT", "FLUSH");
  // The first call made sure that the script had been loaded before the flush. A total of 1 + 2 =
  // 3 then shows that the retry neither lost the batch nor counted it twice.
  redis::testing::run_async(store_rpc_info(redis::testing::test_access(), std::vector<RpcCallStats>{call, call}, 1));
  EXPECT_EQ(client().command("GET", prefix_ + ":stats:num_rpcs").as_int(), 3);
  EXPECT_EQ(client().command("LLEN", prefix_ + ":stats:rpcs").as_int(), 3);
  const Value newest = kelm::utils::msgpack_decode(client().command("LINDEX", prefix_ + ":stats:rpcs", 0).string());
  EXPECT_EQ(newest.as_map().at("rpc_num"), Value(3));
}

TEST_F(RpcStatisticsRedisTest, TheQueueWritesTheCallsOfManyRequests) {
  const auto queue = std::make_shared<RpcStatisticsQueue>();
  boost::asio::io_context loop;
  // 40 requests of 25 calls, queued while the writer is still on its first batch.
  for (int request = 0; request < 40; ++request) {
    std::vector<RpcCallStats> calls;
    for (int i = 0; i < 25; ++i) calls.push_back(rpc_call_stats(request_of("host_getIdents", List{request, i}), JsonRpcResponse{.result = List{}}));
    queue->record(std::move(calls), redis::testing::test_access(), 4, loop.get_executor());
  }
  // The loop has not run until here, so all 40 * 25 = 1000 records are waiting. That is below both
  // the queue's capacity of 20000 and the batch size of 5000. `run` returns when the writer has
  // found the queue empty and has no work left.
  loop.run();
  EXPECT_EQ(queue->pending(), 0u);
  EXPECT_EQ(queue->dropped(), 0u);
  EXPECT_EQ(client().command("GET", prefix_ + ":stats:num_rpcs").as_int(), 1000);
  EXPECT_EQ(client().command("LLEN", prefix_ + ":stats:rpcs").as_int(), 1000);
  const Value newest = kelm::utils::msgpack_decode(client().command("LINDEX", prefix_ + ":stats:rpcs", 0).string());
  EXPECT_EQ(newest.as_map().at("rpc_num"), Value(1000));
  EXPECT_EQ(newest.as_map().at("num_params"), Value(2));
  EXPECT_EQ(newest.as_map().at("worker"), Value(4));
}

// A capacity of 3 and 5 calls separate the two ways of losing records: 2 find the queue full
// inside `record`, before the loop runs, and the other 3 are lost when their batch gets no
// connection within 0.1 seconds.
TEST(RpcStatisticsQueueTest, DropsAndCountsRecordsWhileRedisIsGone) {
  redis::RedisSettings settings;
  settings.internal_url = fmt::format("redis://127.0.0.1:{}", redis::testing::free_port());
  settings.prefix = "vozarerid-test-gone";
  const redis::RedisAccess gone(settings);
  const auto queue = std::make_shared<RpcStatisticsQueue>(3, 0.1);
  kelm::testing::LogCapture capture("vozarerid.jsonrpc");
  boost::asio::io_context loop;
  std::vector<RpcCallStats> calls(5, rpc_call_stats(request_of("host_getIdents", List{}), JsonRpcResponse{.result = List{}}));
  queue->record(std::move(calls), gone, 1, loop.get_executor());
  // Two found the queue full; the writer's batch of three fails.
  EXPECT_EQ(queue->dropped(), 2u);
  loop.run();
  EXPECT_EQ(queue->dropped(), 5u);
  EXPECT_EQ(queue->pending(), 0u);
  const auto warnings = capture.at_least(kelm::logging::WARNING);
  // Both losses must come in one warning. Its first number counts the records not yet reported,
  // the second the total, and here both are 5.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings.front().message.starts_with("Dropped 5 JSON-RPC call records (5 so far): ")) << warnings.front().message;
}

// The order of the members matters: the system root and `dir_` are built from `root_`, and on
// destruction the override ends before the temporary directory goes.
class DebugLogTest : public ::testing::Test {
 protected:
  kelm::testing::TempDir root_;
  kelm::testing::ScopedSystemRoot system_root_{root_.path().string()};
  std::filesystem::path dir_ = root_.path() / "tmp/vozarerid-rpc-debug";
};

TEST_F(DebugLogTest, WritesOneOwnerOnlyFileWithSecretsMasked) {
  kelm::logging::secret_filter().add_secrets({"s3cr3t-host-key"});
  const JsonRpcRequest request = request_of("host_updateObject", List{Map{{"hostKey", "s3cr3t-host-key"}}});
  const JsonRpcResponse response{.result = Value()};
  const std::filesystem::path path = write_debug_log(&request, response, std::nullopt);
  // The filter is shared by the whole process, so the secret is taken out again for the other
  // tests. The file is already written by then and its masking cannot be affected.
  kelm::logging::secret_filter().remove_secrets({"s3cr3t-host-key"});

  EXPECT_EQ(path.parent_path(), dir_);
  // The name starts with the client text, in which the dots, the slash and the space have become
  // underscores.
  EXPECT_TRUE(path.filename().string().starts_with("10_1_2_3_agent_1_0-")) << path;
  EXPECT_EQ(path.extension(), ".log");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  const std::string text = kelm::testing::read_file(path);
  EXPECT_EQ(text.find("s3cr3t-host-key"), std::string::npos);
  // Decoding the text also proves that masking the secret left the JSON well formed.
  const Value content = kelm::types::json_decode(text);
  EXPECT_EQ(content.as_map().at("client"), Value("10.1.2.3/agent 1.0"));
  EXPECT_EQ(content.as_map().at("description"), Value("Processing request from 10.1.2.3/agent 1.0 for method 'host_updateObject'"));
  EXPECT_EQ(content.as_map().at("request").as_map().at("info").as_map().at("duration"), Value(0.25));
  EXPECT_EQ(content.as_map().at("error"), Value());

  // A request that failed as a whole has no request and no client.
  const JsonRpcResponse failed{.is_error = true, .error_message = "Request data empty", .error_class = "ValueError"};
  const Value whole = kelm::types::json_decode(kelm::testing::read_file(write_debug_log(nullptr, failed, "Request data empty")));
  EXPECT_EQ(whole.as_map().at("client"), Value());
  EXPECT_EQ(whole.as_map().at("request"), Value());
  EXPECT_EQ(whole.as_map().at("error"), Value("Request data empty"));
}

TEST_F(DebugLogTest, RefusesADirectoryThatIsALink) {
  // The link's target is an ordinary directory made by this same process, so the link itself is
  // what must cause the refusal.
  std::filesystem::create_directories(root_.path() / "tmp/elsewhere");
  std::filesystem::create_directory_symlink(root_.path() / "tmp/elsewhere", dir_);
  const JsonRpcResponse response{.result = Value()};
  EXPECT_THROW((void)write_debug_log(nullptr, response, std::nullopt), std::runtime_error);
  // The refusal must come before anything is written, so the directory behind the link stays
  // empty.
  EXPECT_TRUE(std::filesystem::is_empty(root_.path() / "tmp/elsewhere"));
}

}  // namespace
}  // namespace vozarerid::jsonrpc
