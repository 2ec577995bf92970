/*
 * Checks the application state first as a plain value (construction, map and text forms, errors)
 * and then as a state shared through Redis. In the Redis tests a manager-mode task runs on a loop
 * thread of its own, while the test thread sets states through the same app object and reads the
 * result straight from Redis. Worker records, small hashes in Redis, decide whether a stored state
 * moves from pending to accomplished. The task works in cycles, so the tests poll for a condition
 * before they assert exact values.
 */
#include "server/application/app_state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/exceptions/errors.hpp"
#include "common/messagebus/message.hpp"
#include "common/testing/error_of.hpp"
#include "common/utils/msgpack.hpp"
#include "server/application/app.hpp"
#include "server/messagebus/redis_transport.hpp"
#include "server/redis/errors.hpp"
#include "server/redis/keys.hpp"
#include "server/redis/lock.hpp"
#include "server/redis/pools.hpp"
#include "server/redis/streams.hpp"
#include "server/redis/test_support.hpp"

namespace vozarerid::application {
namespace {

namespace asio = boost::asio;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;
using namespace std::chrono_literals;

using kelm::testing::error_of;

TEST(AppStateTest, MaintenanceExceptionsAreNormalised) {
  // The input holds four entries and the result three: the repeated network is dropped, the bare
  // IPv4 address gains "/32", and the IPv6 network is written in its shortest form.
  const auto state = AppState::maintenance(600, "m", Value(List{"10.0.0.0/8", "127.0.0.1", "10.0.0.0/8", "2001:db8:0::/32"}));
  EXPECT_EQ(state.address_exceptions, (std::vector<std::string>{"10.0.0.0/8", "127.0.0.1/32", "2001:db8::/32"}));
  // A null value means no exceptions at all, whereas leaving the argument out, as below, gives the
  // two loopback addresses.
  EXPECT_TRUE(AppState::maintenance(600, "m", Value(nullptr)).address_exceptions.empty());
  EXPECT_EQ(AppState::maintenance().address_exceptions, (std::vector<std::string>{"127.0.0.1/32", "::1/128"}));
  // The address has bits set beyond its 8-bit prefix, so it names a host and not a network, and it
  // is refused rather than cut down.
  EXPECT_THROW(AppState::maintenance(600, "m", Value(List{"10.0.0.1/8"})), kelm::exceptions::ValueError);
}

TEST(AppStateTest, MapFormsAndTheirErrors) {
  // The number arrives as text and must come out as the integer 300. The message and the
  // exceptions are missing from the map, so both take the maintenance defaults.
  const auto state = AppState::from_dict(Map{{"type", "maintenance"}, {"retry_after", "300"}});
  EXPECT_EQ(state.type, AppStateType::maintenance);
  EXPECT_EQ(state.retry_after, 300);
  EXPECT_EQ(state.message, "Maintenance mode, please try again later");
  EXPECT_EQ(state.address_exceptions, (std::vector<std::string>{"127.0.0.1/32", "::1/128"}));
  EXPECT_EQ(Value(state.to_dict()),
            Value(Map{{"accomplished", false},
                      {"retry_after", 300},
                      {"message", "Maintenance mode, please try again later"},
                      {"address_exceptions", List{"127.0.0.1/32", "::1/128"}},
                      {"type", "maintenance"}}));
  // A normal state writes only its type and the accomplished flag; the maintenance fields are left
  // out, not written as empty.
  EXPECT_EQ(Value(AppState::normal(true).to_dict()), Value(Map{{"accomplished", true}, {"type", "normal"}}));
  EXPECT_EQ(AppState::from_dict(AppState::shutdown(true).to_dict()), AppState::shutdown(true));
  // A type passed as its own argument wins over the "type" entry of the map.
  EXPECT_EQ(AppState::from_dict(AppStateType::normal, Map{{"type", "shutdown"}}), AppState::normal());
  EXPECT_EQ(AppState::normal().to_string(), "AppState(normal/pending)");
  EXPECT_EQ(AppState::shutdown(true).to_string(), "AppState(shutdown/accomplished)");
  // The accomplished flag takes part in equality, which is why the polling tests below can tell
  // pending from accomplished by comparing whole states.
  EXPECT_NE(AppState::normal(), AppState::normal(true));

  // The error text quotes an unknown type but writes a missing one as a bare None.
  EXPECT_EQ(error_of([] { AppState::from_dict(Map{{"type", "other"}}); }), "Invalid AppState type 'other'");
  EXPECT_EQ(error_of([] { AppState::from_dict(Map{}); }), "Invalid AppState type None");
  // Fields are checked against the type: "message" belongs to maintenance and is refused for a
  // normal state.
  EXPECT_EQ(error_of([] { AppState::from_dict(Map{{"type", "normal"}, {"message", "x"}}); }),
            "Invalid AppState field 'message'");
}

// A state manager on an event loop of its own, as in the manager's loop thread.
class StateManagerThread {
 public:
  StateManagerThread(VozareridApp& app, bool manager_mode, std::vector<AppState> init = {}) : app_(app) {
    // The task is queued before the thread starts, because run() returns at once on a loop without
    // work. With detached, an exception that leaves the task is dropped, so a failure shows up
    // only as a condition that never comes true.
    asio::co_spawn(loop_, app_.app_state_manager_task(manager_mode, std::move(init)), asio::detached);
    thread_ = std::thread([this] { loop_.run(); });
  }
  ~StateManagerThread() {
    // The stop must come before the join: the thread ends when run() has no work left, which needs
    // the task to finish. The join also keeps the loop and the app reference valid for as long as
    // the thread uses them.
    app_.stop_app_state_manager_task(true);
    thread_.join();
  }

 private:
  VozareridApp& app_;
  asio::io_context loop_;
  std::thread thread_;
};

// Gives the tests a manager app with a short cycle, and helpers that go to Redis directly, so that
// the checks do not depend on what the app object holds in memory.
class AppStateRedisTest : public redis::testing::PrefixedRedisTest {
 protected:
  void SetUp() override {
    PrefixedRedisTest::SetUp();
    // Short cycles keep the tests quick; the 3 s default limit of eventually() leaves room for
    // about 30 of them.
    manager_app_.app_state_interval = 100ms;
    manager_app_.node_name = "testnode";
  }

  // Writes the records of nodes 1 to count, each naming the state that worker has reached. A
  // second call overwrites the same hashes, which is how a test lets all workers catch up.
  void worker_records(const std::string& app_state, int count = 2) {
    for (int i = 1; i <= count; ++i) {
      redis::redis_client().command("HSET", worker_state_key_prefix() + "node:" + std::to_string(i), "app_state",
                                    app_state);
    }
  }
  std::optional<AppState> stored() {
    const auto reply = redis::redis_client().command("GET", app_state_key());
    // A missing key gives a reply that is not a string. Tests that dereference the result must
    // therefore first make sure that a state has been stored.
    if (!reply.is_string()) return std::nullopt;
    return AppState::from_dict(kelm::utils::msgpack_decode(reply.str).as_map());
  }
  // (old state, new state) of every "app_state_changed" event so far.
  std::vector<std::pair<std::string, std::string>> events() {
    std::vector<std::pair<std::string, std::string>> found;
    // The range from "-" to "+" covers the whole stream, oldest entry first, so the last pair in
    // the result is the newest change.
    const auto reply = redis::redis_client().command(
        "XRANGE", messagebus::Transport(redis::testing::test_access()).channel_stream_key("event:app_state_changed"), "-", "+");
    for (const auto& entry : redis::parse_stream_entries(reply)) {
      const auto message = kelm::messagebus::Message::from_msgpack(entry.fields.at(0).second);
      const auto& data = message.get("data").as_map();
      found.emplace_back(AppState::from_dict(data.find("old_state")->as_map()).to_string(),
                         AppState::from_dict(data.find("state")->as_map()).to_string());
    }
    return found;
  }
  // Polls every 20 ms. The predicate is tried before the clock is read, so it runs at least once,
  // and a condition that comes true during the last sleep still counts.
  template <class P>
  bool eventually(P predicate, std::chrono::milliseconds limit = 3s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  VozareridApp manager_app_;
};

TEST_F(AppStateRedisTest, WithoutWorkerRecordsAStateIsAccomplishedAtTheNextCycle) {
  StateManagerThread manager(manager_app_, true, {AppState::normal()});
  ASSERT_TRUE(eventually([&] { return *manager_app_.app_state() == AppState::normal(true); }));
  // The limit of 5 seconds makes the call wait until the state is accomplished, so the checks
  // below can read Redis without polling.
  manager_app_.set_app_state(AppState::maintenance(120, "later", Value(List{"10.0.0.0/8"})), 5.0);
  EXPECT_EQ(stored()->to_string(), "AppState(maintenance/accomplished)");
  EXPECT_EQ(stored()->retry_after, 120);
  // Storing the first state gives no event, as there was no older one. With no worker to wait for,
  // maintenance is stored as accomplished straight away, so no pending step appears between the
  // two events.
  EXPECT_EQ(events(), (std::vector<std::pair<std::string, std::string>>{
                          {"AppState(normal/pending)", "AppState(normal/accomplished)"},
                          {"AppState(normal/accomplished)", "AppState(maintenance/accomplished)"}}));
}

TEST_F(AppStateRedisTest, APendingStateWaitsForEveryWorkerAndGivesTwoEvents) {
  // Both workers already record "normal", so the initial state can be accomplished and the test
  // starts from a settled state.
  worker_records("normal");
  StateManagerThread manager(manager_app_, true, {AppState::normal()});
  ASSERT_TRUE(eventually([&] { return manager_app_.app_state()->accomplished; }));

  // A worker follows the stored state and records it, as a worker's handler does.
  VozareridApp worker_app;
  worker_app.app_state_interval = 100ms;
  std::vector<std::string> seen;
  // The handler adds to the list while the worker's loop thread is running, and the test thread
  // reads it at the end, so both take this mutex.
  std::mutex seen_mutex;
  worker_app.register_blocking_app_state_handler([&](const AppState& state) {
    std::lock_guard lock(seen_mutex);
    seen.push_back(state.to_string());
    // Only a pending state is answered with a record. This touches node:1 alone; node:2 keeps its
    // old record and holds the state back.
    if (!state.accomplished) {
      redis::redis_client().command("HSET", worker_state_key_prefix() + "node:1", "app_state",
                                    std::string(state.type_text()));
    }
  });
  // Declared after the list and the mutex, so it is destroyed first and its thread has been joined
  // before they go away.
  StateManagerThread worker(worker_app, false);

  // A limit of 0 returns without waiting for the workers; the polling below waits for the manager
  // to take up the state.
  manager_app_.set_app_state(AppState::maintenance(), 0);
  ASSERT_TRUE(eventually([&] { return manager_app_.app_state()->type == AppStateType::maintenance; }));
  // Four cycles of 100 ms give the manager the chance to accomplish the state too early, which the
  // next check would show.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(stored()->to_string(), "AppState(maintenance/pending)");  // node:2 still records "normal"
  const std::string timed_out = error_of([&] { manager_app_.wait_for_app_state(AppState::maintenance(), 0.5); });
  // The limit was 0.5, yet the text begins with 1.0: it reports the time waited, not the limit.
  // Its last digits vary, so only the start and the end are compared.
  EXPECT_THAT(timed_out, ::testing::StartsWith("Timed out after 1.0"));
  EXPECT_THAT(timed_out, ::testing::EndsWith(" seconds while waiting for app state 'maintenance' to be accomplished"));

  worker_records("maintenance", 2);
  manager_app_.wait_for_app_state(AppState::maintenance(), 5);
  // The worker app learns of the change in its own cycle, which can come later than the manager's.
  ASSERT_TRUE(eventually([&] { return worker_app.app_state()->accomplished; }));
  const auto all = events();
  ASSERT_GE(all.size(), 3U);
  // The initial normal state left an event of its own, so only the last two are compared: into
  // pending, then into accomplished.
  EXPECT_EQ(all[all.size() - 2], (std::pair<std::string, std::string>{"AppState(normal/accomplished)",
                                                                       "AppState(maintenance/pending)"}));
  EXPECT_EQ(all.back(), (std::pair<std::string, std::string>{"AppState(maintenance/pending)",
                                                             "AppState(maintenance/accomplished)"}));
  std::lock_guard lock(seen_mutex);
  ASSERT_GE(seen.size(), 2U);
  EXPECT_EQ(seen[seen.size() - 2], "AppState(maintenance/pending)");
  EXPECT_EQ(seen.back(), "AppState(maintenance/accomplished)");
}

TEST_F(AppStateRedisTest, AStoredShutdownIsReplacedByTheInitialStateAndSettingWithoutWaitReturnsAtOnce) {
  {
    // Held around the direct write and released at the end of this block. The manager starts after
    // that, since a state cannot be set while another holder has the lock.
    redis::RedisLock lock(redis::testing::test_access(), std::string(kAppStateLockName), 2.0, 10.0);
    store_app_state_in_redis(AppState::shutdown(true));
  }
  worker_records("shutdown", 1);  // keeps the new state pending
  {
    StateManagerThread manager(manager_app_, true, {AppState::normal(), AppState::maintenance()});
    // The stored shutdown, although accomplished, gives way to the first of the two initial
    // states.
    ASSERT_TRUE(eventually([&] { return manager_app_.app_state()->type == AppStateType::normal; }));
    EXPECT_EQ(stored()->to_string(), "AppState(normal/pending)");
  }
  const auto start = std::chrono::steady_clock::now();
  // The manager thread has been joined by now and the worker record still reads "shutdown", so
  // nothing could accomplish the state; the call returns quickly only because its limit is 0.
  manager_app_.set_app_state(AppState::normal(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(AppStateRedisTest, ABusyLockMakesSettingFail) {
  // Must stay alive during the call below, which gives up after trying for two seconds and reports
  // the lock, not the state, as the cause.
  redis::RedisLock held(redis::testing::test_access(), std::string(kAppStateLockName), 2.0, 10.0);
  EXPECT_EQ(error_of([&] { manager_app_.set_app_state(AppState::normal(), 0); }),
            "Failed to acquire app-state lock in 2.00 seconds");
}

}  // namespace
}  // namespace vozarerid::application
