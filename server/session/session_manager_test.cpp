#include "server/session/session_manager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/exceptions/http_error.hpp"
#include "common/utils/msgpack.hpp"
#include "server/redis/client.hpp"
#include "server/redis/client_cache.hpp"
#include "server/redis/pools.hpp"
#include "server/redis/test_support.hpp"

namespace vozarerid::session {
namespace {

namespace asio = boost::asio;
using kelm::types::Map;
using kelm::types::Value;

// Two managers on one loop play two workers of one daemon against the test Redis server.
class SessionManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_REDIS();
    prefix_ = redis::testing::use_test_server();
    options_ = std::make_shared<SessionOptions>();
    options_->max_sessions_excludes = {"127.0.0.1", "::1"};
    make_workers();
  }

  // The two managers on the current Redis settings.
  void make_workers() {
    auto settings = [this] {
      SessionManagerSettings s;
      s.redis = redis::testing::test_access();
      s.options = [options = options_] { return *options; };
      s.publish = [this](const std::shared_ptr<KELMSession>& session) { published_ = session; };
      return s;
    };
    worker1_ = std::make_unique<SessionManager>(settings());
    worker2_ = std::make_unique<SessionManager>(settings());
  }

  void TearDown() override {
    if (!prefix_.empty()) {
      // The managers go first: they hold clients of the loop's pools.
      worker1_.reset();
      worker2_.reset();
      run([]() -> asio::awaitable<void> {
        auto client = co_await redis::async_redis_client();
        const auto keys = co_await client.scan_keys(redis::prefixed_key("*"));
        for (const auto& key : keys) co_await client.command("DEL", key);
      }());
    }
  }

  template <class T>
  T run(asio::awaitable<T> operation) {
    return redis::testing::run_on(loop_, std::move(operation));
  }

  std::shared_ptr<KELMSession> get(SessionManager& manager, std::string address,
                                   std::optional<std::string> id = std::nullopt, const HeaderFields* headers = &agent_,
                                   bool create_new = true) {
    return run(manager.get_session(std::move(address), headers, std::move(id), create_new));
  }

  redis::Reply redis_command(std::vector<std::string> args) {
    return run([](std::vector<std::string> words) -> asio::awaitable<redis::Reply> {
      auto client = co_await redis::async_redis_client();
      redis::Command command;
      command.args(words);
      co_return co_await client.call(std::move(command));
    }(std::move(args)));
  }

  std::optional<std::string> stored_field(const KELMSession& session, const std::string& field) {
    const auto reply = redis_command({"HGET", session.redis_key(redis::testing::test_access()), field});
    if (reply.is_nil()) return std::nullopt;
    return reply.str;
  }

  std::vector<std::string> address_set(std::string_view address) {
    std::vector<std::string> ids;
    for (const auto& member : redis_command({"SMEMBERS", address_sessions_key(redis::testing::test_access(), address)}).elements) {
      ids.push_back(member.str);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  void store(SessionManager& manager, const std::shared_ptr<KELMSession>& session, bool modifications_only = false) {
    run(manager.store(session, true, modifications_only));
  }

  static inline const HeaderFields agent_ = {{"User-Agent", "vestrel/4.3"}};
  asio::io_context loop_;
  std::string prefix_;
  std::shared_ptr<SessionOptions> options_;
  std::unique_ptr<SessionManager> worker1_;
  std::unique_ptr<SessionManager> worker2_;
  std::shared_ptr<KELMSession> published_;
};

TEST_F(SessionManagerTest, NewSessionReachesTheOtherWorkerWithItsFirstStore) {
  auto session = get(*worker1_, "10.1.0.1");
  ASSERT_TRUE(session->session_id);
  EXPECT_EQ(session->session_id->size(), 32u);
  EXPECT_EQ(session->session_id->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(session->version().size(), 36u);
  EXPECT_EQ(published_, session);
  EXPECT_EQ(worker1_->sessions.at(*session->session_id), session);
  EXPECT_EQ(session->get_cookie()->find("vozarerid-session=" + *session->session_id + ";"), 0u);

  // Not stored yet: the other worker does not find it and makes a new one.
  auto elsewhere = get(*worker2_, "10.1.0.1", session->session_id);
  EXPECT_NE(elsewhere->session_id, session->session_id);

  store(*worker1_, session);
  EXPECT_EQ(stored_field(*session, "user_agent"), "vestrel/4.3");
  EXPECT_EQ(stored_field(*session, "version"), session->version());
  EXPECT_EQ(stored_field(*session, "authenticated"), "0");
  EXPECT_EQ(stored_field(*session, "host_id"), "");
  const auto ttl = redis_command({"TTL", session->redis_key(redis::testing::test_access())}).integer;
  EXPECT_GT(ttl, kSessionHashExpiry - 10);
  EXPECT_LE(ttl, kSessionHashExpiry);
  EXPECT_EQ(address_set("10.1.0.1"), std::vector<std::string>{*session->session_id});
  EXPECT_GT(redis_command({"TTL", address_sessions_key(redis::testing::test_access(), "10.1.0.1")}).integer, kAddressSessionsExpiry - 10);

  auto found = get(*worker2_, "10.1.0.1", session->session_id);
  EXPECT_EQ(found->session_id, session->session_id);
  EXPECT_EQ(found->version(), session->version());
  EXPECT_EQ(found->user_agent(), "vestrel/4.3");
  EXPECT_EQ(worker2_->sessions.count(*session->session_id), 1u);
}

TEST_F(SessionManagerTest, ChangesOfOneWorkerReachTheOther) {
  auto session = get(*worker1_, "10.1.0.2");
  store(*worker1_, session);
  auto copy = get(*worker2_, "10.1.0.2", session->session_id);
  ASSERT_EQ(copy->session_id, session->session_id);

  // Each worker changes its own fields; the stores of modifications merge field by field.
  session->set_username("alice");
  session->set_authenticated(true);
  session->add_auth_methods({AuthenticationMethod::PASSWORD_DATABASE});
  copy->set_is_read_only(true);
  store(*worker2_, copy, true);
  store(*worker1_, session, true);
  EXPECT_EQ(stored_field(*session, "is_read_only"), "1");
  EXPECT_EQ(stored_field(*session, "username"), "alice");

  // The next request on worker 2 finds a newer version and reloads the whole hash.
  auto reloaded = get(*worker2_, "10.1.0.2", session->session_id);
  EXPECT_EQ(reloaded, copy);
  EXPECT_EQ(copy->username(), "alice");
  EXPECT_TRUE(copy->authenticated());
  EXPECT_TRUE(copy->is_read_only());
  EXPECT_EQ(copy->auth_methods(), std::set<AuthenticationMethod>{AuthenticationMethod::PASSWORD_DATABASE});
  EXPECT_EQ(copy->version(), session->version());
}

TEST_F(SessionManagerTest, ExpiryHandlingFollowsTheStoredVersion) {
  auto session = get(*worker1_, "10.1.0.3");
  store(*worker1_, session);
  auto copy = get(*worker2_, "10.1.0.3", session->session_id);
  const auto id = *session->session_id;

  // Worker 1 renewed the session after worker 2's copy went stale.
  session->set_username("renewed");
  store(*worker1_, session, true);
  copy->set_last_used(copy->last_used() - 1000);
  run(worker2_->manager_pass());
  EXPECT_EQ(worker2_->sessions.count(id), 0u);
  EXPECT_EQ(stored_field(*session, "username"), "renewed");

  // Now worker 1's own copy expires with its version still the stored one: it is deleted.
  session->set_last_used(session->last_used() - 1000);
  run(worker1_->manager_pass());
  EXPECT_EQ(worker1_->sessions.count(id), 0u);
  EXPECT_EQ(redis_command({"EXISTS", session->redis_key(redis::testing::test_access())}).integer, 0);
  EXPECT_TRUE(address_set("10.1.0.3").empty());
}

TEST_F(SessionManagerTest, DeletedOrMissingSessionGivesANewOneUnlessCreationIsOff) {
  auto session = get(*worker1_, "10.1.0.4");
  store(*worker1_, session);
  run(worker1_->delete_session(*session));
  EXPECT_TRUE(session->deleted);
  EXPECT_NE(session->get_cookie()->find("; Max-Age=0"), std::string::npos);
  EXPECT_EQ(redis_command({"EXISTS", session->redis_key(redis::testing::test_access())}).integer, 0);

  auto fresh = get(*worker1_, "10.1.0.4", session->session_id);
  EXPECT_NE(fresh->session_id, session->session_id);
  EXPECT_THROW(get(*worker2_, "10.1.0.4", std::string(32, 'a'), &agent_, false),
               kelm::exceptions::KelmServiceAuthenticationError);
  // A deleted session leaves the cache with the next pass.
  run(worker1_->manager_pass());
  EXPECT_EQ(worker1_->sessions.count(*session->session_id), 0u);
}

TEST_F(SessionManagerTest, ConcurrentRequestsEachCheckTheStoredSession) {
  auto session = get(*worker1_, "10.1.0.5");
  store(*worker1_, session);
  auto concurrent_requests = [&] {
    std::vector<std::shared_ptr<KELMSession>> got(12);
    for (std::size_t i = 0; i < got.size(); ++i) {
      asio::co_spawn(loop_, [&, i]() -> asio::awaitable<void> {
        got[i] = co_await worker1_->get_session("10.1.0.5", &agent_, session->session_id);
      }, asio::detached);
    }
    loop_.restart();
    loop_.run();
    return got;
  };
  for (const auto& got : concurrent_requests()) EXPECT_EQ(got, session);

  // Deleted by the other worker: no request of this worker may use its cached copy.
  auto elsewhere = get(*worker2_, "10.1.0.5", session->session_id);
  ASSERT_EQ(elsewhere->session_id, session->session_id);
  run(worker2_->delete_session(*elsewhere));
  for (const auto& got : concurrent_requests()) {
    ASSERT_TRUE(got);
    EXPECT_NE(got->session_id, session->session_id);
  }
}

TEST_F(SessionManagerTest, SessionUnawareUserAgentsGetNoStoredSession) {
  for (const HeaderFields& headers : {HeaderFields{}, HeaderFields{{"User-Agent", "libdnf (Fedora)"}},
                                      HeaderFields{{"User-Agent", "ZYPP/17"}}}) {
    auto session = get(*worker1_, "10.1.0.5", std::nullopt, &headers);
    EXPECT_FALSE(session->persistent);
    EXPECT_EQ(session->get_cookie(), std::nullopt);
    EXPECT_EQ(worker1_->sessions.count(*session->session_id), 0u);
    store(*worker1_, session);
    EXPECT_EQ(redis_command({"EXISTS", session->redis_key(redis::testing::test_access())}).integer, 0);
  }
  EXPECT_TRUE(address_set("10.1.0.5").empty());
}

TEST_F(SessionManagerTest, LiveSessionsOfAnAddressAreLimited) {
  options_->max_session_per_ip = 3;
  const std::string address = "10.1.0.6";
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto session = get(*worker1_, address);
    session->set_authenticated(true);
    store(*worker1_, session);
    ids.push_back(*session->session_id);
  }
  // Stale ids (hash gone, expired, unreadable) do not count and leave the set.
  redis_command({"SADD", address_sessions_key(redis::testing::test_access(), address), "gone", "expired", "unreadable"});
  redis_command({"HSET", fmt::format("{}:session:expired", prefix_), "max_age", "10", "last_used", "1000"});
  redis_command({"HSET", fmt::format("{}:session:unreadable", prefix_), "max_age", "x", "last_used", "1"});
  try {
    get(*worker2_, address);
    FAIL() << "no refusal";
  } catch (const kelm::exceptions::HttpError& error) {
    EXPECT_EQ(error.status_code(), 403);
    EXPECT_EQ(error.detail(), "Too many sessions from 10.1.0.6 / vestrel/4.3, maximum is: 3, session-unaware: False");
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(address_set(address), ids);

  // An existing session is not affected.
  EXPECT_EQ(get(*worker2_, address, ids[0])->session_id, ids[0]);

  // A depot server that authenticated from the address within the lifetime lifts the limit; an
  // older entry is removed.
  worker2_->depot_addresses[address] = unix_now() - 10;
  EXPECT_NO_THROW(get(*worker2_, address));
  worker2_->depot_addresses[address] = unix_now() - static_cast<double>(options_->session_lifetime) - 10;
  EXPECT_THROW(get(*worker2_, address), kelm::exceptions::HttpError);
  EXPECT_EQ(worker2_->depot_addresses.count(address), 0u);

  // Excluded addresses have no limit.
  options_->max_session_per_ip = 1;
  for (const char* excluded : {"127.0.0.1", "::1"}) {
    for (int i = 0; i < 3; ++i) store(*worker1_, get(*worker1_, excluded));
  }
}

TEST_F(SessionManagerTest, IdleTimeIsWrittenThroughEachPassAndOnlyForAuthenticatedSessions) {
  auto session = get(*worker1_, "10.1.0.7");
  auto anonymous = get(*worker1_, "10.1.0.7");
  session->set_authenticated(true);
  store(*worker1_, session);
  store(*worker1_, anonymous);
  const auto stored_last_used = stored_field(*session, "last_used");

  session->set_last_used(session->last_used() + 5);
  anonymous->set_last_used(anonymous->last_used() + 5);
  run(worker1_->manager_pass());
  EXPECT_EQ(stored_field(*session, "last_used"), stored_last_used);
  EXPECT_TRUE(session->modified());

  // min(max_age / 2, 4) seconds after the last store: a pass later, not lost with the worker.
  session->last_stored -= 4;
  anonymous->last_stored -= 4;
  run(worker1_->manager_pass());
  EXPECT_EQ(stored_field(*session, "last_used"), std::to_string(session->last_used()));
  EXPECT_FALSE(session->modified());
  EXPECT_NE(stored_field(*anonymous, "last_used"), std::to_string(anonymous->last_used()));

  // Deleted elsewhere: the idle write does not bring it back.
  session->set_last_used(session->last_used() + 5);
  session->last_stored -= 60;
  redis_command({"DEL", session->redis_key(redis::testing::test_access())});
  run(worker1_->manager_pass());
  EXPECT_TRUE(session->deleted);
  EXPECT_EQ(worker1_->sessions.count(*session->session_id), 0u);
  EXPECT_EQ(redis_command({"EXISTS", session->redis_key(redis::testing::test_access())}).integer, 0);
}

TEST_F(SessionManagerTest, OtherChangesAreStoredWithTheNextPass) {
  auto session = get(*worker1_, "10.1.0.8");
  session->set_authenticated(true);
  run(worker1_->manager_pass());
  // A new session's fields were all changed: the pass gives it its first store.
  EXPECT_EQ(stored_field(*session, "version"), session->version());
  EXPECT_EQ(address_set("10.1.0.8"), std::vector<std::string>{*session->session_id});
  session->set_is_admin(true);
  run(worker1_->manager_pass());
  EXPECT_EQ(stored_field(*session, "is_admin"), "1");
  EXPECT_FALSE(session->modified());
}

// The managers on a Redis server of the test's own, whose counts of reads are theirs alone.
class OwnRedisSessionManagerTest : public SessionManagerTest {
 protected:
  void SetUp() override {
    SessionManagerTest::SetUp();
    if (prefix_.empty()) return;
    server_.start();
    redis::RedisSettings settings = *redis::redis_settings();
    settings.internal_url = server_.url();
    redis::set_redis_settings(settings);
    make_workers();
  }

  // The read events the server has processed: one per round trip of a client.
  std::int64_t server_reads() {
    const std::string info = redis_command({"INFO", "stats"}).str;
    const std::string_view field = "total_reads_processed:";
    const auto at = info.find(field);
    if (at == std::string::npos) return -1;
    return std::stoll(info.substr(at + field.size()));
  }

  redis::testing::ExtraRedisServer server_;
};

// A pass writes the idle times of all its due sessions in two round trips (which hashes are
// there, then the writes), not in a few round trips per session.
TEST_F(OwnRedisSessionManagerTest, APassStoresItsSessionsInTwoRoundTrips) {
  constexpr int kSessions = 40;
  std::vector<std::shared_ptr<KELMSession>> sessions;
  for (int i = 0; i < kSessions; ++i) {
    auto session = get(*worker1_, fmt::format("10.1.3.{}", i));
    session->set_authenticated(true);
    store(*worker1_, session);
    session->set_last_used(session->last_used() + 5);
    session->last_stored -= 4;
    sessions.push_back(std::move(session));
  }
  const std::int64_t before = server_reads();
  run(worker1_->manager_pass());
  // Less the read of the second INFO; a large write may take the server two reads.
  const std::int64_t reads = server_reads() - before - 1;
  EXPECT_GE(reads, 2);
  EXPECT_LE(reads, 4);
  for (const auto& session : sessions) {
    EXPECT_EQ(stored_field(*session, "last_used"), std::to_string(session->last_used()));
    EXPECT_FALSE(session->modified());
  }
}

// Requests that never log in neither count against the address nor stay: 35 anonymous sessions,
// some of them kept for a later login, leave room for the address's logins, and those that
// nobody kept leave the cache at the next pass without reaching Redis. The limit holds for
// logins: the session that would exceed it is refused when it is admitted.
TEST_F(SessionManagerTest, OnlyAuthenticatedSessionsCountAndAnonymousOnesDoNotStay) {
  options_->max_session_per_ip = 2;
  const std::string address = "10.1.0.11";
  std::vector<std::shared_ptr<KELMSession>> anonymous;
  for (int i = 0; i < 35; ++i) {
    anonymous.push_back(get(*worker1_, address));
    if (i % 10 == 0) store(*worker1_, anonymous.back());
  }
  EXPECT_EQ(run(worker1_->count_address_sessions(address)), 0);
  run(worker1_->manager_pass());
  for (std::size_t i = 0; i < anonymous.size(); ++i) {
    const bool kept = i % 10 == 0;
    EXPECT_EQ(worker1_->sessions.count(*anonymous[i]->session_id), kept ? 1u : 0u) << i;
    EXPECT_EQ(redis_command({"EXISTS", anonymous[i]->redis_key(redis::testing::test_access())}).integer, kept ? 1 : 0)
        << i;
  }

  std::vector<std::shared_ptr<KELMSession>> logins;
  for (int i = 0; i < 3; ++i) logins.push_back(get(*worker1_, address));
  for (int i = 0; i < 2; ++i) {
    run(worker1_->admit_authenticated(*logins[i]));
    logins[i]->set_authenticated(true);
    store(*worker1_, logins[i]);
  }
  EXPECT_EQ(run(worker1_->count_address_sessions(address)), 2);
  // The third login would exceed the limit; a counted session logging in again is admitted.
  EXPECT_THROW(run(worker1_->admit_authenticated(*logins[2])), kelm::exceptions::HttpError);
  EXPECT_NO_THROW(run(worker1_->admit_authenticated(*logins[0])));
  EXPECT_THROW(get(*worker2_, address), kelm::exceptions::HttpError);
  // A kept anonymous session may still be used.
  EXPECT_EQ(get(*worker2_, address, anonymous[0]->session_id)->session_id, anonymous[0]->session_id);
}

// A login that raises a session's rights goes on under a new id: the old id is gone from Redis,
// from its address's set and from the cache, and the copy is the request's session.
TEST_F(SessionManagerTest, RenewedIdReplacesTheOldOne) {
  auto session = get(*worker1_, "10.1.0.12");
  store(*worker1_, session);
  const std::string old_id = *session->session_id;
  session->password = "secret";
  auto renewed = run(worker1_->renew_id(session));
  ASSERT_TRUE(renewed->session_id);
  EXPECT_NE(*renewed->session_id, old_id);
  EXPECT_NE(renewed->version(), session->version());
  EXPECT_EQ(renewed->user_agent(), "vestrel/4.3");
  EXPECT_EQ(renewed->password, "secret");
  EXPECT_FALSE(session->password);
  EXPECT_TRUE(session->deleted);
  EXPECT_NE(session->get_cookie()->find("; Max-Age=0"), std::string::npos);
  EXPECT_EQ(published_, renewed);
  EXPECT_EQ(worker1_->sessions.count(old_id), 0u);
  EXPECT_EQ(worker1_->sessions.at(*renewed->session_id), renewed);
  EXPECT_EQ(redis_command({"EXISTS", session->redis_key(redis::testing::test_access())}).integer, 0);
  EXPECT_TRUE(address_set("10.1.0.12").empty());

  renewed->set_authenticated(true);
  store(*worker1_, renewed);
  EXPECT_EQ(address_set("10.1.0.12"), std::vector<std::string>{*renewed->session_id});
  EXPECT_EQ(get(*worker2_, "10.1.0.12", renewed->session_id)->session_id, renewed->session_id);
  EXPECT_NE(get(*worker2_, "10.1.0.12", old_id)->session_id, old_id);
}

TEST_F(SessionManagerTest, SessionUsedFromAnotherAddressIsCountedThereToo) {
  auto session = get(*worker1_, "10.1.0.9");
  store(*worker1_, session);
  auto same = get(*worker2_, "10.1.0.10", session->session_id);
  EXPECT_EQ(same->session_id, session->session_id);
  EXPECT_EQ(same->client_addr(), "10.1.0.9");
  EXPECT_EQ(address_set("10.1.0.10"), std::vector<std::string>{*session->session_id});
}

TEST_F(SessionManagerTest, OlderHashFormWithHostObjectLoads) {
  const std::string id(32, 'b');
  const std::string key = fmt::format("{}:session:{}", prefix_, id);
  const std::string host = kelm::utils::msgpack_encode(
      Value(Map{{"id", "depot.test.local"}, {"type", "KelmDepotserver"}}));
  redis_command({"HSET", key, "version", "v1", "client_addr", "10.1.0.11", "max_age", "120", "last_used",
                 std::to_string(static_cast<std::int64_t>(unix_now())), "username", "depot.test.local",
                 "authenticated", "1", "is_admin", "1", "host", host});
  auto session = get(*worker1_, "10.1.0.11", id);
  ASSERT_EQ(session->session_id, id);
  EXPECT_EQ(session->host_id(), "depot.test.local");
  EXPECT_EQ(session->user_type(), "depot");
  EXPECT_TRUE(session->is_admin());
}

TEST_F(SessionManagerTest, StoreWithoutWaitAndStop) {
  auto session = get(*worker1_, "10.1.0.12");
  run([](SessionManager& manager, std::shared_ptr<KELMSession> s) -> asio::awaitable<void> {
    co_await manager.store(s, false);
    co_await manager.stop(true);
  }(*worker1_, session));
  EXPECT_EQ(stored_field(*session, "version"), session->version());
  EXPECT_THROW(get(*worker1_, "10.1.0.12"), std::runtime_error);
  worker1_->reset();
  EXPECT_NO_THROW(get(*worker1_, "10.1.0.12"));
}

// Two workers that keep the stored versions, current through Redis's key tracking. Their tracking
// connections are tasks of the loop that never run out of work, so each operation runs the loop
// only until it is done.
class SessionVersionCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_REDIS();
    prefix_ = redis::testing::use_test_server();
    auto settings = [] {
      SessionManagerSettings s;
      s.redis = redis::testing::test_access();
      s.options = [] { return SessionOptions{}; };
      s.cache_versions = true;
      s.tracking_retry_interval = std::chrono::milliseconds(50);
      return s;
    };
    worker1_ = std::make_unique<SessionManager>(settings());
    worker2_ = std::make_unique<SessionManager>(settings());
  }

  void TearDown() override {
    if (prefix_.empty()) return;
    run([](SessionManager& one, SessionManager& two) -> asio::awaitable<void> {
      co_await one.stop(true);
      co_await two.stop(true);
    }(*worker1_, *worker2_));
    worker1_.reset();
    worker2_.reset();
    redis::testing::delete_test_keys(prefix_);
  }

  template <class T>
  T run(asio::awaitable<T> operation) {
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
    std::exception_ptr failure;
    asio::co_spawn(loop_, [&]() -> asio::awaitable<void> {
      try {
        if constexpr (std::is_void_v<T>) {
          co_await std::move(operation);
          result.emplace(true);
        } else {
          result.emplace(co_await std::move(operation));
        }
      } catch (...) {
        failure = std::current_exception();
        result.emplace();
      }
    }, asio::detached);
    loop_.restart();
    while (!result) loop_.run_one();
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<T>) return std::move(*result);
  }

  // Runs the loop (the tracking connections read what Redis sent) until `done` holds; false when
  // it does not within a generous bound.
  bool run_until(const std::function<bool()>& done) {
    for (int step = 0; step < 2000 && !done(); ++step) {
      loop_.restart();
      loop_.run_for(std::chrono::milliseconds(5));
    }
    return done();
  }

  static bool tracking(const SessionManager& worker) {
    return worker.version_cache() != nullptr && worker.version_cache()->tracking();
  }

  std::shared_ptr<KELMSession> get(SessionManager& worker, std::optional<std::string> id = std::nullopt) {
    return run(worker.get_session("10.2.0.1", &agent_, std::move(id)));
  }

  // A stored session that worker 1 has checked once since tracking is up: its version is kept.
  std::shared_ptr<KELMSession> kept_session() {
    auto session = get(*worker1_);
    session->set_authenticated(true);
    run(worker1_->store(session));
    // Worker 2's tracking starts with its first use of Redis.
    get(*worker2_);
    EXPECT_TRUE(run_until([this] { return tracking(*worker1_) && tracking(*worker2_); }));
    get(*worker1_, session->session_id);
    const std::uint64_t reads = worker1_->version_reads();
    EXPECT_EQ(get(*worker1_, session->session_id), session);
    EXPECT_EQ(worker1_->version_reads(), reads) << "an unchanged session costs no round trip";
    return session;
  }

  static inline const HeaderFields agent_ = {{"User-Agent", "vestrel/4.3"}};
  asio::io_context loop_;
  std::string prefix_;
  std::unique_ptr<SessionManager> worker1_;
  std::unique_ptr<SessionManager> worker2_;
};

TEST_F(SessionVersionCacheTest, SessionDeletedOrChangedByAnotherWorkerIsSeenOnTheNextRequest) {
  auto session = kept_session();
  auto elsewhere = get(*worker2_, session->session_id);
  ASSERT_EQ(elsewhere->session_id, session->session_id);
  elsewhere->set_username("alice");
  run(worker2_->store(elsewhere, true, true));
  EXPECT_EQ(get(*worker1_, session->session_id)->username(), "alice");

  run(worker2_->delete_session(*elsewhere));
  EXPECT_THROW(run(worker1_->get_session("10.2.0.1", &agent_, session->session_id, false)),
               kelm::exceptions::KelmServiceAuthenticationError);
  EXPECT_NE(get(*worker1_, session->session_id)->session_id, session->session_id);
}

TEST_F(SessionVersionCacheTest, LostTrackingConnectionSendsEveryCheckToRedisUntilItIsBack) {
  auto session = kept_session();
  const std::int64_t id = worker1_->version_cache()->client_id();
  ASSERT_GT(id, 0);
  redis::testing::test_client().command("CLIENT", "KILL", "ID", std::to_string(id));
  // Deleted behind the worker's back while nothing reports writes to it.
  redis::testing::test_client().command("DEL", session->redis_key(redis::testing::test_access()));
  const std::uint64_t reads = worker1_->version_reads();
  EXPECT_NE(get(*worker1_, session->session_id)->session_id, session->session_id);
  EXPECT_EQ(worker1_->version_reads(), reads + 1);

  ASSERT_TRUE(run_until([&] { return tracking(*worker1_) && worker1_->version_cache()->client_id() != id; }));
  EXPECT_EQ(worker1_->version_cache()->size(), 0u);
  kept_session();
}

TEST(SessionManagerTaskTest, PassesRunUntilStop) {
  REQUIRE_REDIS();
  redis::testing::use_test_server();
  SessionManagerSettings settings;
  settings.pass_interval = std::chrono::milliseconds(30);
  settings.stop_check_step = std::chrono::milliseconds(10);
  settings.redis = redis::testing::test_access();
  settings.options = [] { return SessionOptions{}; };
  SessionManager manager(settings);
  std::shared_ptr<KELMSession> session;
  std::optional<std::string> stored;
  asio::io_context loop;
  asio::co_spawn(loop, manager.manager_task(), asio::detached);
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        const HeaderFields headers = {{"User-Agent", "vestrel/4.3"}};
        session = co_await manager.get_session("10.1.0.13", &headers);
        // Only sessions that someone keeps are stored: a logged-in one.
        session->set_authenticated(true);
        asio::steady_timer timer(loop, std::chrono::milliseconds(200));
        co_await timer.async_wait(asio::use_awaitable);
        stored = co_await manager.get_version_from_redis(*session);
        co_await manager.delete_session(*session);
        co_await manager.stop(true);
      },
      asio::detached);
  loop.run();
  ASSERT_TRUE(session);
  EXPECT_EQ(stored, session->version());
}

TEST(SessionManagerSettingsTest, TheStoreNeedsItsRedisAndItsOptions) {
  const redis::RedisAccess redis(redis::RedisSettings{});
  const auto options = [] { return SessionOptions{}; };
  const struct {
    const char* label;
    std::optional<redis::RedisAccess> redis;
    std::function<SessionOptions()> options;
    bool builds;
  } cases[] = {
      {"both", redis, options, true},
      {"no Redis", std::nullopt, options, false},
      {"no options", redis, nullptr, false},
  };
  for (const auto& c : cases) {
    SessionManagerSettings settings;
    settings.redis = c.redis;
    settings.options = c.options;
    if (c.builds) {
      EXPECT_NO_THROW(SessionManager{settings}) << c.label;
    } else {
      EXPECT_THROW(SessionManager{settings}, std::invalid_argument) << c.label;
    }
  }
}

TEST(SessionManagerSettingsTest, OptionsFromTheOptionValues) {
  const config::OptionValues values(Map{{"session_lifetime", 90},
                                        {"max_session_per_ip", 4},
                                        {"max_sessions_excludes", kelm::types::List{"10.0.0.1"}},
                                        {"development_options", kelm::types::List{"delay-get-session"}}});
  const SessionOptions options = SessionOptions::from_options(values);
  EXPECT_EQ(options.session_lifetime, 90);
  EXPECT_EQ(options.max_session_per_ip, 4);
  EXPECT_EQ(options.max_sessions_excludes, std::vector<std::string>{"10.0.0.1"});
  EXPECT_TRUE(options.delay_get_session);
}

}  // namespace
}  // namespace vozarerid::session
