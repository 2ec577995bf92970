/*
 * Covers the INFO parser, the version comparison and the statistics of a live server. The first
 * tests work on fixed texts alone. The later ones run coroutines against the test server and do
 * their checks after run_async has returned the result.
 */
#include "server/redis/info.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "server/redis/keys.hpp"
#include "server/redis/operations.hpp"
#include "server/redis/pools.hpp"
#include "server/redis/test_support.hpp"

namespace vozarerid::redis {
namespace {

using kelm::types::Map;
using kelm::types::Value;
namespace asio = boost::asio;

TEST(InfoValues, Conversion) {
  struct Case {
    std::string name;
    std::string value;
    Value expected;
  };
  // Version fields stay text even when they consist of digits, as "10804" shows, while other
  // numeric values become integers or floats. A list of name=value pairs becomes a map only if
  // each part has a "=": "a=1,b" remains text as a whole.
  const std::vector<Case> cases = {
      {"redis_version", "7.0.15", Value("7.0.15")},
      {"ver", "10804", Value("10804")},
      {"used_memory", "1048576", Value(1048576)},
      {"mem_fragmentation_ratio", "1.25", Value(1.25)},
      {"role", "master", Value("master")},
      {"config_file", "", Value("")},
      {"bind", "0.0.0.0", Value("0.0.0.0")},
      {"db0", "keys=12,expires=3", Value(Map{{"keys", 12}, {"expires", 3}})},
      {"cmdstat_get", "calls=2,usec_per_call=1.50,x=y", Value(Map{{"calls", 2}, {"usec_per_call", 1.5}, {"x", "y"}})},
      {"module", "name=timeseries,ver=10804", Value(Map{{"name", "timeseries"}, {"ver", "10804"}})},
      {"odd", "a=1,b", Value("a=1,b")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(convert_info_value(c.name, c.value), c.expected) << c.name;
  }
}

TEST(InfoValues, ParseSections) {
  const Map info = parse_info("# Server\r\nredis_version:7.0.15\r\nuptime_in_seconds:5\r\n\r\n# Keyspace\r\n"
                              "db0:keys=1,expires=0\r\n");
  const Map expected{{"server", Map{{"redis_version", "7.0.15"}, {"uptime_in_seconds", 5}}},
                     {"keyspace", Map{{"db0", Map{{"keys", 1}, {"expires", 0}}}}}};
  EXPECT_EQ(Value(info), Value(expected));
}

// "10.0" guards against comparing as text, where "1" would sort before "6". "6.2" against itself
// shows that the minimum is included.
TEST(RedisVersion, Comparison) {
  EXPECT_TRUE(redis_version_at_least("7.0.15", "6.2"));
  EXPECT_TRUE(redis_version_at_least("6.2", "6.2"));
  EXPECT_TRUE(redis_version_at_least("6.2.0", "6.2"));
  EXPECT_FALSE(redis_version_at_least("6.0.16", "6.2"));
  EXPECT_FALSE(redis_version_at_least("5.0.14", "6.2"));
  EXPECT_TRUE(redis_version_at_least("10.0", "6.2"));
}

TEST(RedisVersion, OfTheTestServer) {
  REQUIRE_REDIS();
  testing::use_test_server();
  const auto [version, minid] = testing::run_async([]() -> asio::awaitable<std::pair<std::string, bool>> {
    AsyncRedisClient client = co_await testing::async_test_client();
    std::string version = co_await get_redis_version(client);
    co_return std::pair{std::move(version), co_await redis_supports_xtrim_minid(client)};
  }());
  ASSERT_FALSE(version.empty());
  EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(version[0]))) << version;
  // The expected flag is derived from the version just read, so the test holds for servers on
  // either side of 6.2.
  EXPECT_EQ(minid, redis_version_at_least(version, "6.2"));
}

TEST(AsyncRedisInfo, CountsKeysPerTypeAndParsesInfo) {
  REQUIRE_REDIS();
  // p has to be the prefix in redis_settings(), since async_get_redis_info takes its scan pattern
  // and key types from there.
  const std::string p = testing::use_test_server();
  Map info = testing::run_async([&]() -> asio::awaitable<Map> {
    AsyncRedisClient client = co_await async_redis_client();
    // Both this key and the next start with a prefix of "rpc" as well as that of "stats". They
    // must count for "rpc" alone, which leaves one key for "stats".
    co_await client.command("SET", p + ":stats:rpcs", "1");
    co_await client.command("SET", p + ":stats:num_rpcs", "1");
    co_await client.command("SET", p + ":stats:memory", "1");
    co_await client.command("SET", p + ":session:abc", "1");
    // Three additions to one stream make one key with three entries, so the two counters can be
    // told apart.
    for (int i = 0; i < 3; ++i) co_await client.command("XADD", p + ":messagebus:channels:c", "*", "f", "v");
    // This key matches no listed prefix and so has to end up in "misc".
    co_await client.command("SET", p + ":other", "1");
    Map result = co_await async_get_redis_info(client);
    // The keys are deleted before the expectations run, so a failing expectation does not leave
    // them on the server.
    co_await async_delete_recursively(client, p);
    co_return result;
  }());
  const Map& key_info = info.at("key_info").as_map();
  auto field = [&](const char* type, const char* name) { return key_info.at(type).as_map().at(name).as_int(); };
  EXPECT_EQ(field("rpc", "keys"), 2);
  EXPECT_EQ(field("stats", "keys"), 1);
  EXPECT_EQ(field("session", "keys"), 1);
  EXPECT_EQ(field("messagebus", "keys"), 1);
  EXPECT_EQ(field("messagebus", "entries"), 3);
  EXPECT_EQ(field("misc", "keys"), 1);
  // A type without keys is still reported, with zeros.
  EXPECT_EQ(field("log", "keys"), 0);
  EXPECT_GT(field("rpc", "memory"), 0);
  // XLEN on the plain string key answers with an error, which must not add to the entries.
  EXPECT_EQ(field("stats", "entries"), 0);
  EXPECT_TRUE(info.at("server").as_map().at("redis_version").is_string());
  EXPECT_TRUE(info.at("server").as_map().at("uptime_in_seconds").is_int());
  EXPECT_TRUE(info.at("slowlog").is_list());
  // Iterating the map shows that the types keep the order in which they were inserted.
  std::vector<std::string> names;
  for (const auto& [name, value] : key_info) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"rpc", "stats", "session", "log", "state", "messagebus", "misc"}));
}

}  // namespace
}  // namespace vozarerid::redis
