// Deleting below a key, dumping and restoring keys, against the test server.
#include "server/redis/keys.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/exceptions/errors.hpp"
#include "server/redis/errors.hpp"
#include "server/redis/pools.hpp"
#include "server/redis/test_support.hpp"

namespace vozarerid::redis {
namespace {

namespace asio = boost::asio;
using kelm::types::Bytes;
using kelm::types::Map;
using kelm::types::Value;

// System clock rather than a steady one, because DumpedKey::expires counts milliseconds since the
// epoch and is compared with this value.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Builds by hand the reply a server gives for a refused command, so that the error path can be
// tested without provoking one.
Reply error_reply(std::string text) {
  Reply r;
  r.type = Reply::Type::Error;
  r.str = std::move(text);
  return r;
}

// Works on hand-made replies with a fixed time of 1000 and needs no server, so the expected
// expiries are exact.
TEST(DumpedKeyFromReplies, VanishedKeysAndExpiry) {
  const Reply payload = Reply::from_string("\x00\x01payload");
  // PTTL answers -1 for a key that exists without an expiry, and that becomes an empty `expires`.
  EXPECT_EQ(dumped_key_from_replies("k", payload, Reply::from_integer(-1), 1000),
            (DumpedKey{"k", Bytes(payload.str), std::nullopt}));
  // PTTL is a remaining time and `expires` an absolute one: 1000 + 5000 = 6000.
  EXPECT_EQ(dumped_key_from_replies("k", payload, Reply::from_integer(5000), 1000),
            (DumpedKey{"k", Bytes(payload.str), 6000}));
  // Gone between the scan and the dump, or its lifetime reads as gone: skipped, never restored
  // without expiry.
  EXPECT_FALSE(dumped_key_from_replies("k", Reply(), Reply::from_integer(-2), 1000));
  // Either reply alone is enough to drop the key: here DUMP is nil although PTTL still gave a
  // lifetime, in the next line the payload is there but PTTL reports the key gone.
  EXPECT_FALSE(dumped_key_from_replies("k", Reply(), Reply::from_integer(5000), 1000));
  EXPECT_FALSE(dumped_key_from_replies("k", payload, Reply::from_integer(-2), 1000));
  try {
    // An integer is a reply type that DUMP should not give. The message names type, key and value,
    // so that a failed backup can be traced to its key.
    dumped_key_from_replies("k", Reply::from_integer(3), Reply::from_integer(-1), 1000);
    // Without this line the test would pass silently if nothing were thrown.
    ADD_FAILURE() << "no error";
  } catch (const RedisError& e) {
    EXPECT_STREQ(e.what(), "Invalid value type 'int' of key 'k' (value=3)");
  }
  // A server error in the place of the payload comes out as ResponseError, not as the message
  // about an invalid value type.
  EXPECT_THROW(dumped_key_from_replies("k", error_reply("ERR x"), Reply::from_integer(-1), 1000), ResponseError);
}

// Covers the two forms of "value": bytes are taken as they are, text is decoded as base64.
TEST(DumpedKeyFromDict, Forms) {
  EXPECT_EQ(DumpedKey::from_dict(Map{{"name", "a"}, {"value", Bytes("\x01\x02")}, {"expires", Value()}}),
            (DumpedKey{"a", Bytes("\x01\x02"), std::nullopt}));
  // The expected bytes contain a NUL, so their length is given explicitly; a plain literal would
  // end at the first byte.
  EXPECT_EQ(DumpedKey::from_dict(Map{{"name", "a"}, {"value", "AAEC/w=="}, {"expires", 1700000000000}}),
            (DumpedKey{"a", Bytes(std::string("\x00\x01\x02\xff", 4)), 1700000000000}));
  // "expires" may be left out altogether, which means the same as null. The refused maps below
  // that lack it therefore fail for another reason.
  EXPECT_EQ(DumpedKey::from_dict(Map{{"name", "a"}, {"value", "YWI="}}).value, Bytes("ab"));
  // In order: no name, text that is not base64, a value that is neither bytes nor text, and an
  // expiry that is not an integer.
  for (const Map& bad : {Map{{"value", "YQ=="}}, Map{{"name", "a"}, {"value", "not base64"}},
                         Map{{"name", "a"}, {"value", 1}}, Map{{"name", "a"}, {"value", "YQ=="}, {"expires", "x"}}}) {
    // The printed map tells which case of the loop failed.
    EXPECT_THROW(DumpedKey::from_dict(bad), kelm::exceptions::ValueError) << kelm::types::repr(Value(bad));
  }
}

TEST(Excludes, KeyOrBelow) {
  const std::vector<std::string> excludes = {"p:locks", "p:x"};
  EXPECT_TRUE(is_excluded("p:locks", excludes));
  EXPECT_TRUE(is_excluded("p:locks:a", excludes));
  // Shares its first letters with "p:locks" but has no colon after them, so it is a different key
  // and not one below the exclude.
  EXPECT_FALSE(is_excluded("p:locksmith", excludes));
  EXPECT_FALSE(is_excluded("p:y", excludes));
}

// Runs against the test server, with all keys under one prefix that TearDown clears.
class RedisKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_REDIS();
    prefix_ = testing::use_test_server();
    client_.emplace(redis_client());
  }
  void TearDown() override {
    // TearDown also runs when SetUp ended early, and then there is no client to clean up with.
    if (client_) delete_recursively(*client_, prefix_);
  }
  std::string key(const std::string& name) const { return prefix_ + ":" + name; }
  void set(const std::vector<std::string>& names) {
    for (const auto& n : names) client_->command("SET", key(n), "v");
  }
  // The pattern has no colon before the star, so it also finds the prefix key itself. A set is
  // returned because SCAN promises no order and may report a key twice.
  std::set<std::string> remaining() {
    auto keys = client_->scan_keys(prefix_ + "*");
    return {keys.begin(), keys.end()};
  }

  std::string prefix_;
  std::optional<RedisClient> client_;
};

TEST_F(RedisKeysTest, DeleteRecursively) {
  // "ab" begins like "a" but is not below it, and "a:b2" begins like the later exclude "a:b"
  // without being covered by it.
  const std::vector<std::string> names = {"a", "a:b", "a:b:c", "ab", "a:x", "a:b2"};
  // Both ways of removing keys must leave the same result.
  for (bool piped : {true, false}) {
    SCOPED_TRACE(piped);
    set(names);
    delete_recursively(*client_, key("a"), piped);
    EXPECT_EQ(remaining(), (std::set<std::string>{key("ab")}));

    set(names);
    // The exclude keeps "a:b" and "a:b:c"; "a", "a:x" and "a:b2" go, and "ab" was never in reach.
    const std::vector<std::string> excludes = {key("a:b")};
    delete_recursively(*client_, key("a"), piped, excludes);
    EXPECT_EQ(remaining(), (std::set<std::string>{key("ab"), key("a:b"), key("a:b:c")}));
    // Clears the prefix, so that the next mode starts with no leftovers.
    delete_recursively(*client_, prefix_);
    EXPECT_TRUE(remaining().empty());
  }
}

TEST_F(RedisKeysTest, DeleteRecursivelyTakesGlobCharactersLiterally) {
  set({"x*", "x*:1", "xy:1", "x?:1"});
  // Put unescaped into a scan pattern, "x*:*" would also match "xy:1" and "x?:1", and both would
  // be lost.
  delete_recursively(*client_, key("x*"));
  EXPECT_EQ(remaining(), (std::set<std::string>{key("xy:1"), key("x?:1")}));
}

TEST_F(RedisKeysTest, AsyncDeleteRecursively) {
  set({"a", "a:b", "a:b:c", "ab"});
  // The lambda is a temporary, but it lives until run_async returns, so the captures the coroutine
  // uses stay valid.
  testing::run_async([&]() -> boost::asio::awaitable<void> {
    AsyncRedisClient client = co_await testing::async_test_client();
    co_await async_delete_recursively(client, key("a"));
  }());
  EXPECT_EQ(remaining(), (std::set<std::string>{key("ab")}));
  set({"a", "a:b"});
  testing::run_async([&]() -> boost::asio::awaitable<void> {
    AsyncRedisClient client = co_await testing::async_test_client();
    // The second round removes each key as it is found; "ab" is still there from the first.
    co_await async_delete_recursively(client, key("a"), false);
  }());
  EXPECT_EQ(remaining(), (std::set<std::string>{key("ab")}));
}

TEST_F(RedisKeysTest, DumpAndRestoreKeepExpiry) {
  client_->command("SET", key("plain"), "1");
  client_->command("SET", key("expiring"), "2", "PX", 5000);
  client_->command("RPUSH", key("list"), "x", "y");
  client_->command("SET", key("locks:l"), "held");
  // A dump covers what lies below the prefix, so this key must not turn up in it.
  client_->command("SET", prefix_, "the key itself");
  const std::vector<std::string> excludes = {key("locks")};

  const auto before = now_ms();
  const std::vector<DumpedKey> dumped = dump(*client_, prefix_, excludes);
  // Indexed by name because the scan gives the keys in no fixed order.
  std::map<std::string, DumpedKey> by_name;
  for (const auto& k : dumped) by_name.emplace(k.name, k);
  // Of the five keys written, "locks:l" is excluded and the prefix key is not below itself, which
  // leaves three.
  ASSERT_EQ(by_name.size(), 3u);
  EXPECT_FALSE(by_name.at(key("plain")).expires);
  ASSERT_TRUE(by_name.at(key("expiring")).expires);
  // The expiry is worked out from the clock and the remaining time at the dump, hence the
  // tolerance of 500 ms.
  EXPECT_NEAR(static_cast<double>(*by_name.at(key("expiring")).expires), static_cast<double>(before + 5000), 500);

  client_->command("DEL", key("plain"), key("expiring"), key("list"));
  // The name is taken again with another value, so the restore must replace it and not merely
  // create it.
  client_->command("SET", key("plain"), "replaced");
  restore(*client_, dumped);
  EXPECT_EQ(client_->command("GET", key("plain")).string(), "1");
  EXPECT_EQ(client_->command("PTTL", key("plain")).integer, -1);
  const auto ttl = client_->command("PTTL", key("expiring")).integer;
  // The restored expiry is the old absolute time, so the lifetime has gone on running: at most
  // 5000 ms, and above 4000 if the steps since the SET took less than a second.
  EXPECT_GT(ttl, 4000);
  EXPECT_LE(ttl, 5000);
  EXPECT_EQ(client_->command("LRANGE", key("list"), 0, -1).elements.size(), 2u);
}

TEST_F(RedisKeysTest, DumpSkipsKeysThatVanished) {
  client_->command("SET", key("here"), "1", "PX", 60000);
  std::vector<DumpedKey> dumped;
  client_->run([&](Connection& c) {
    // Calls dump_keys directly with a name that was never set, which gives the same replies as a
    // key lost after the scan found it.
    return dump_keys(c, {key("here"), key("gone")}, [&](DumpedKey&& k) { dumped.push_back(std::move(k)); });
  });
  ASSERT_EQ(dumped.size(), 1u);
  EXPECT_EQ(dumped[0].name, key("here"));
  EXPECT_TRUE(dumped[0].expires);
}

}  // namespace
}  // namespace vozarerid::redis
