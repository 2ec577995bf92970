/*
 * Tests the guards that can refuse a connection: by network address, by user agent and console
 * version, and after too many failed logins. The address and agent checks are plain calls driven
 * by tables, and each refusal is turned into its message text so that one comparison covers both
 * outcomes. The failed-login tests talk to a Redis test server through coroutines run on the
 * fixture's own event loop. One of them moves a clock by hand, the other checks that a locally
 * kept answer gives way as soon as the block key changes.
 */
#include "server/auth/login_guards.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/exceptions/errors.hpp"
#include "common/testing/error_of.hpp"
#include "server/redis/client.hpp"
#include "server/redis/client_cache.hpp"
#include "server/redis/pools.hpp"
#include "server/redis/test_support.hpp"
#include "server/redis/time_series.hpp"

namespace vozarerid::auth {
namespace {

namespace asio = boost::asio;
using kelm::exceptions::KelmServiceConnectionRefusedError;

// "" when the call passes, else the refusal's message.
template <class F>
std::string refusal(F&& check) {
  try {
    check();
  } catch (const KelmServiceConnectionRefusedError& error) {
    // Only the refusal type is caught, so an exception of another type leaves the helper and fails
    // the test instead of passing as a refusal.
    return error.message();
  }
  return "";
}

TEST(NetworkCheckTest, Decisions) {
  struct Case {
    std::string address;
    std::vector<std::string> networks;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"192.168.1.5", {"192.168.0.0/16", "127.0.0.1/32"}, true},
      {"10.1.1.1", {"192.168.0.0/16", "127.0.0.1/32"}, false},
      {"127.0.0.1", {"192.168.0.0/16", "127.0.0.1/32"}, true},
      {"::ffff:192.168.1.5", {"192.168.0.0/16"}, true},
      {"2001:db8::1", {"2001:db8::/32"}, true},
      {"2001:db8::1", {"192.168.0.0/16"}, false},
      {"10.0.0.7", {"10.0.0.7"}, true},
      // A domain entry admits what the name resolves to.
      {"127.0.0.1", {"localhost"}, true},
      {"192.0.2.1", {"localhost"}, false},
      // A name that does not resolve admits nothing.
      {"192.0.2.1", {"no-such-host.invalid"}, false},
      {"not an address", {"0.0.0.0/0"}, false},
  };
  for (const Case& c : cases) {
    // Emptied for each case so that the first call below works out its decision and the second can
    // use the remembered one.
    clear_network_cache();
    EXPECT_EQ(ip_address_in_networks_or_domains(c.address, c.networks), c.allowed)
        << c.address << " in " << ::testing::PrintToString(c.networks);
    // The cached decision is the same.
    EXPECT_EQ(ip_address_in_networks_or_domains(c.address, c.networks), c.allowed) << c.address;
  }
}

TEST(NetworkCheckTest, RefusalsAndAdminNetworks) {
  // An empty network list restricts nobody; the same address is refused once a list is given that
  // does not contain it.
  EXPECT_EQ(refusal([] { check_network("10.1.1.1", {}); }), "");
  EXPECT_EQ(refusal([] { check_network("10.1.1.1", {"192.168.0.0/16", "127.0.0.1/32"}); }),
            "Host '10.1.1.1' is not allowed to connect");
  EXPECT_TRUE(admin_network_allowed("10.1.1.1", {}));
  EXPECT_FALSE(admin_network_allowed("10.1.1.1", {"192.168.0.0/16"}));
  EXPECT_EQ(refusal([] { refuse_admin_network("adminuser", "10.1.1.1"); }),
            "Admin user 'adminuser' is not allowed to connect from '10.1.1.1'");
}

TEST(UserAgentCheckTest, AgentsAndConsoleVersions) {
  struct Case {
    std::string agent;
    std::vector<std::string> allowed;
    std::string minimum;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"", {"kelmclientd"}, "4.3.2.18", ""},
      {"kelmclientd/4.3", {"kelmclientd"}, "4.3.2.18", ""},
      {"curl/8.0", {"kelmclientd", "vestrel"}, "4.3.2.18", "User-Agent 'curl/8.0' is not allowed to connect"},
      {"KELM vestrel 4.3.2.18", {}, "4.3.2.18", ""},
      {"kelm vestrel 4.3.10.1", {}, "4.3.2.18", ""},
      {"kelm vestrel 4.3.2.17", {}, "4.3.2.18",
       "Vestrel 4.3.2.17 is not allowed to connect (min-vestrel-version: 4.3.2.18)"},
      {"kelm vestrel 4.3.2.18rc1", {}, "4.3.2.18",
       "Vestrel 4.3.2.18rc1 is not allowed to connect (min-vestrel-version: 4.3.2.18)"},
      {"kelm vestrel beta", {}, "4.3.2.18",
       "Vestrel kelm vestrel beta is not allowed to connect (min-vestrel-version: 4.3.2.18)"},
      {"kelm vestrel 1.0", {}, "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal([&] { check_user_agent(c.agent, c.allowed, c.minimum); }), c.refusal) << c.agent;
  }
}

TEST(UserAgentCheckTest, VersionOrder) {
  // The result is an optional, so it is compared with true and false; EXPECT_TRUE would only ask
  // whether it holds a value.
  EXPECT_EQ(version_at_least("4.3.2.18", "4.3.2.18"), true);
  // The first differing part decides: 3 against 2 in third place, whatever follows.
  EXPECT_EQ(version_at_least("4.3.3", "4.3.2.18"), true);
  // Absent parts count as zero, so 4.3 equals 4.3.0.0.
  EXPECT_EQ(version_at_least("4.3", "4.3.0.0"), true);
  EXPECT_EQ(version_at_least("4.3.2.18a1", "4.3.2.18b1"), false);
  EXPECT_EQ(version_at_least("4.3.2.18.dev1", "4.3.2.18"), false);
  // A text that is no version gives no answer, which differs from "too old".
  EXPECT_EQ(version_at_least("x4.3", "4.3"), std::nullopt);
}

class FailedLoginsTest : public redis::testing::PrefixedRedisTest {
 protected:
  void SetUp() override {
    PrefixedRedisTest::SetUp();
    // A skip in the base set-up only returns from that function, so it has to be asked for here
    // before going on.
    if (IsSkipped()) return;
    redis::set_time_series_mode(redis::TimeSeriesMode::plain);
  }
  void TearDown() override {
    // The mode is set through a free function and not held by the fixture, so it is put back here
    // for the tests that follow.
    redis::reset_time_series_mode();
    PrefixedRedisTest::TearDown();
  }
  template <class T>
  T run(asio::awaitable<T> operation) {
    return redis::testing::run_on(loop_, std::move(operation));
  }
  // The coroutine counterpart of refusal(): drives one check to its end on the loop and gives ""
  // or the message.
  std::string check(const FailedLogins& logins, const GuardOptions& options) {
    try {
      run(logins.check_blocked("192.0.2.7", options));
    } catch (const KelmServiceConnectionRefusedError& error) {
      return error.message();
    }
    return "";
  }

  asio::io_context loop_;
  // Handed to FailedLogins as its clock; the tests advance it themselves, so no real waiting is
  // needed.
  std::int64_t now_ = 1700000040000;
};

TEST_F(FailedLoginsTest, BlocksAfterTheLimitInTheLastBucket) {
  FailedLogins logins(redis::testing::test_access(), [this] { return now_; });
  GuardOptions options;
  options.max_auth_failures = 3;
  EXPECT_EQ(check(logins, options), "") << "a series that does not exist counts 0";
  // With the limit at 3, two recorded failures still pass; the third one makes the next check
  // refuse.
  for (int i = 0; i < 2; ++i) {
    run(logins.post_failed_authenticate("192.0.2.7"));
    now_ += 1000;
  }
  EXPECT_EQ(check(logins, options), "");
  run(logins.post_failed_authenticate("192.0.2.7"));
  now_ += 1000;
  EXPECT_EQ(check(logins, options), "Client '192.0.2.7' is blocked");
  const auto ttl = run([&logins]() -> asio::awaitable<std::int64_t> {
    auto client = co_await redis::testing::async_test_client();
    co_return (co_await client.command("TTL", logins.blocked_key("192.0.2.7"))).as_int();
  }());
  // The lower bound also rejects the negative answers of TTL, -2 for a missing key and -1 for a
  // key without expiry.
  EXPECT_GT(ttl, 100);
  EXPECT_LE(ttl, 120);
  // While blocked, every attempt is refused; once the block key is gone, the counting goes on in
  // a new interval.
  EXPECT_EQ(check(logins, options), "Client '192.0.2.7' is blocked");
  run([&logins]() -> asio::awaitable<void> {
    auto client = co_await redis::testing::async_test_client();
    co_await client.command("DEL", logins.blocked_key("192.0.2.7"));
  }());
  // The DEL removed only the block key, not the recorded failures, so the clock moves on before
  // the next check counts again.
  now_ += 240000;
  EXPECT_EQ(check(logins, options), "");
}

// An address found unblocked is kept in a tracking cache; a block set by another connection
// refuses the very next check all the same, and its removal lets the one after through.
TEST_F(FailedLoginsTest, KeptAbsenceOfABlockEndsWithTheBlock) {
  FailedLogins logins(redis::testing::test_access());
  redis::ClientCacheSettings settings;
  settings.prefixes = {blocked_keys_prefix(redis::testing::test_access())};
  redis::ClientCache kept(redis::make_connection_params(redis::testing::redis_url(), 0, *redis::redis_settings()),
                          std::move(settings));
  asio::co_spawn(loop_, kept.run(), asio::detached);
  // Waits for tracking to start, for at most 2000 steps of 5 ms, about 10 seconds. A loop that ran
  // out of work stays stopped until restart(), and run_for would then return at once.
  for (int step = 0; step < 2000 && !kept.tracking(); ++step) {
    loop_.restart();
    loop_.run_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(kept.tracking());
  // The loop keeps the tracking task: it runs until the check has ended, not until it is idle.
  const auto check_kept = [&] {
    // Stays unset until the coroutine ends, which tells "still running" apart from "passed", whose
    // text is empty.
    std::optional<std::string> outcome;
    asio::co_spawn(
        loop_,
        [&]() -> asio::awaitable<void> {
          try {
            co_await logins.check_not_blocked("192.0.2.8", &kept);
            outcome = "";
          } catch (const KelmServiceConnectionRefusedError& error) {
            outcome = error.message();
          }
        },
        asio::detached);
    for (int step = 0; step < 2000 && !outcome; ++step) {
      loop_.restart();
      // One handler at a time, so that the wait ends as soon as the outcome is there.
      loop_.run_one_for(std::chrono::milliseconds(5));
    }
    return outcome.value_or("no outcome");
  };
  EXPECT_EQ(check_kept(), "");
  // A non-null entry for a key that does not exist: the absence itself is what is kept.
  ASSERT_NE(kept.find(logins.blocked_key("192.0.2.8")), nullptr);
  redis::testing::test_client().command("SET", logins.blocked_key("192.0.2.8"), "1");
  // Before the loop has read anything: the report of the write waits unread, so nothing is kept.
  EXPECT_EQ(kept.find(logins.blocked_key("192.0.2.8")), nullptr);
  EXPECT_EQ(check_kept(), "Client '192.0.2.8' is blocked");
  EXPECT_EQ(check_kept(), "Client '192.0.2.8' is blocked");
  redis::testing::test_client().command("DEL", logins.blocked_key("192.0.2.8"));
  EXPECT_EQ(check_kept(), "");
  // The detached task uses `kept`, so it is told to stop and the loop gets 20 ms to let it finish
  // before `kept` is destroyed.
  kept.stop();
  loop_.restart();
  loop_.run_for(std::chrono::milliseconds(20));
}

}  // namespace
}  // namespace vozarerid::auth
