/*
 * Runs AppStateManager against a Redis server under a test prefix and compares three views of the
 * application state: the stored key, the manager's current state in memory and the events on the
 * bus. StateManagerThread drives the state manager's coroutine on a thread of its own, while the
 * test thread sets states, writes worker records in place of real nodes and polls with
 * eventually() until the loop has caught up. A test sets the interval and registers handlers
 * before it builds the StateManagerThread, and ends that object's scope when the next step needs
 * no state manager running. The constructor checks use a plain test without the fixture.
 */
#include "server/appstate/app_state_manager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/messagebus/message.hpp"
#include "common/testing/error_of.hpp"
#include "common/utils/msgpack.hpp"
#include "server/messagebus/redis_transport.hpp"
#include "server/redis/errors.hpp"
#include "server/redis/keys.hpp"
#include "server/redis/lock.hpp"
#include "server/redis/pools.hpp"
#include "server/redis/streams.hpp"
#include "server/redis/test_support.hpp"

namespace vozarerid::appstate {
namespace {

namespace asio = boost::asio;
using application::AppStateType;
using application::kAppStateLockName;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;
using namespace std::chrono_literals;

using kelm::testing::error_of;

// A state manager on an event loop of its own, as in the manager's loop thread.
class StateManagerThread {
 public:
  StateManagerThread(AppStateManager& app, bool manager_mode, std::vector<AppState> init = {}) : app_(app) {
    // Spawned before the thread starts: run() returns as soon as the loop has no work, so an empty
    // loop would end the thread at once.
    asio::co_spawn(loop_, app_.app_state_manager_task(manager_mode, std::move(init)), asio::detached);
    thread_ = std::thread([this] { loop_.run(); });
  }
  ~StateManagerThread() {
    // The stop has to come before the join, since run() returns only when the coroutine has
    // finished. The wait inside the stop is limited to 5 s, the join has no limit.
    app_.stop_app_state_manager_task(true);
    thread_.join();
  }

 private:
  // Held by reference and used in the destructor, so the manager must be declared before this
  // object and outlive it.
  AppStateManager& app_;
  asio::io_context loop_;
  std::thread thread_;
};

// Gives each test a manager with a 100 ms interval and helpers that read Redis directly, so that
// what was stored is checked apart from what the manager holds in memory.
class AppStateRedisTest : public redis::testing::PrefixedRedisTest {
 protected:
  void SetUp() override {
    PrefixedRedisTest::SetUp();
    // Without a prefix there is nothing to test against, and manager_ stays null.
    if (prefix_.empty()) return;
    manager_ = std::make_unique<AppStateManager>(redis::testing::test_access(), "testnode", bus_event_sender(messagebus::Transport(redis::testing::test_access())));
    manager_->app_state_interval = 100ms;
  }

  // Writes the records "node:1" to "node:<count>" and overwrites the field of a record that
  // exists. A smaller count leaves the higher nodes as they were.
  void worker_records(const std::string& app_state, int count = 2) {
    for (int i = 1; i <= count; ++i) {
      redis::redis_client().command("HSET", worker_state_key_prefix(redis::testing::test_access()) + "node:" + std::to_string(i), "app_state",
                                    app_state);
    }
  }
  // None means that the key is absent. The accomplished flag is part of the stored form, so
  // to_string() shows pending or accomplished as Redis has it.
  std::optional<AppState> stored() {
    const auto reply = redis::redis_client().command("GET", app_state_key(redis::testing::test_access()));
    if (!reply.is_string()) return std::nullopt;
    return AppState::from_dict(kelm::utils::msgpack_decode(reply.str).as_map());
  }
  // (old state, new state) of every "app_state_changed" event so far.
  std::vector<std::pair<std::string, std::string>> events() {
    // The range "-" to "+" reads the whole stream, oldest entry first, so the result holds the
    // start-up events too and the last change is at the back.
    std::vector<std::pair<std::string, std::string>> found;
    const auto reply = redis::redis_client().command(
        "XRANGE", messagebus::Transport(redis::testing::test_access()).channel_stream_key("event:app_state_changed"), "-", "+");
    for (const auto& entry : redis::parse_stream_entries(reply)) {
      // The message is the value of the entry's first field, packed as MessagePack.
      const auto message = kelm::messagebus::Message::from_msgpack(entry.fields.at(0).second);
      const auto& data = message.get("data").as_map();
      found.emplace_back(AppState::from_dict(data.find("old_state")->as_map()).to_string(),
                         AppState::from_dict(data.find("state")->as_map()).to_string());
    }
    return found;
  }
  template <class P>
  bool eventually(P predicate, std::chrono::milliseconds limit = 3s) {
    // Uses the steady clock, so a change of the system time neither shortens nor stretches the
    // limit. The predicate runs at least once, and a false result means the limit has passed.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  std::unique_ptr<AppStateManager> manager_;
};

TEST_F(AppStateRedisTest, WithoutWorkerRecordsAStateIsAccomplishedAtTheNextCycle) {
  StateManagerThread manager(*manager_, true, {AppState::normal()});
  ASSERT_TRUE(eventually([&] { return *manager_->app_state() == AppState::normal(true); }));
  // The positive wait makes the checks below valid: the call returns only once the state is
  // accomplished, and throws after 5 s otherwise.
  manager_->set_app_state(AppState::maintenance(120, "later", Value(List{"10.0.0.0/8"})), 5.0);
  EXPECT_EQ(stored()->to_string(), "AppState(maintenance/accomplished)");
  EXPECT_EQ(stored()->retry_after, 120);
  // Maintenance gives one event, not two: with no worker record to contradict it, the pending
  // state is marked accomplished while it is loaded, so this process never holds it as pending.
  EXPECT_EQ(events(), (std::vector<std::pair<std::string, std::string>>{
                          {"AppState(normal/pending)", "AppState(normal/accomplished)"},
                          {"AppState(normal/accomplished)", "AppState(maintenance/accomplished)"}}));
}

// A command that sets the state (backup, restore) waits for its own state manager, which takes
// the stored state up at once and not after its interval.
TEST_F(AppStateRedisTest, AStateSetIsTakenUpAtOnceWhateverTheInterval) {
  // With an hour between cycles, the 5 s wait below can only succeed if setting the state cuts the
  // sleep short. The initial state needs no wake, as the first cycle settles it.
  manager_->app_state_interval = std::chrono::hours(1);
  StateManagerThread manager(*manager_, true, {AppState::normal()});
  ASSERT_TRUE(eventually([&] { return *manager_->app_state() == AppState::normal(true); }));
  EXPECT_NO_THROW(manager_->set_app_state(AppState::maintenance(), 5.0));
  EXPECT_EQ(stored()->to_string(), "AppState(maintenance/accomplished)");
}

TEST_F(AppStateRedisTest, APendingStateWaitsForEveryWorkerAndGivesTwoEvents) {
  // Both nodes record "normal", so the initial state can be accomplished at once and the test
  // starts from a settled state.
  worker_records("normal");
  StateManagerThread manager(*manager_, true, {AppState::normal()});
  ASSERT_TRUE(eventually([&] { return manager_->app_state()->accomplished; }));

  // A worker follows the stored state and records it, as a worker's handler does.
  AppStateManager worker_app(redis::testing::test_access(), "testnode", bus_event_sender(messagebus::Transport(redis::testing::test_access())));
  worker_app.app_state_interval = 100ms;
  std::vector<std::string> seen;
  std::mutex seen_mutex;
  // No blocking executor is set, so the handler runs inline on the worker's loop thread. The test
  // thread reads `seen` as well, hence the mutex.
  worker_app.register_blocking_app_state_handler([&](const AppState& state) {
    std::lock_guard lock(seen_mutex);
    seen.push_back(state.to_string());
    // Records the type only for the pending state, and only for node:1. That leaves node:2 as the
    // one record that holds the state back.
    if (!state.accomplished) {
      redis::redis_client().command("HSET", worker_state_key_prefix(redis::testing::test_access()) + "node:1", "app_state",
                                    std::string(state.type_text()));
    }
  });
  StateManagerThread worker(worker_app, false);

  // A wait of 0 returns straight away; a positive one would time out here, because node:2 does not
  // follow.
  manager_->set_app_state(AppState::maintenance(), 0);
  ASSERT_TRUE(eventually([&] { return manager_->app_state()->type == AppStateType::maintenance; }));
  // About four cycles of 100 ms, enough for a state marked accomplished too early to show.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(stored()->to_string(), "AppState(maintenance/pending)");  // node:2 still records "normal"
  const std::string timed_out = error_of([&] { manager_->wait_for_app_state(AppState::maintenance(), 0.5); });
  // Only the start and the end of the text are matched, which leaves the remaining digits of the
  // reported time open.
  EXPECT_THAT(timed_out, ::testing::StartsWith("Timed out after 1.0"));
  EXPECT_THAT(timed_out, ::testing::EndsWith(" seconds while waiting for app state 'maintenance' to be accomplished"));

  // Now node:2 agrees as well, and the next cycle can mark the state accomplished.
  worker_records("maintenance", 2);
  manager_->wait_for_app_state(AppState::maintenance(), 5);
  ASSERT_TRUE(eventually([&] { return worker_app.app_state()->accomplished; }));
  const auto all = events();
  ASSERT_GE(all.size(), 3U);
  // Counted from the end, so that the number of start-up events does not matter.
  EXPECT_EQ(all[all.size() - 2], (std::pair<std::string, std::string>{"AppState(normal/accomplished)",
                                                                       "AppState(maintenance/pending)"}));
  EXPECT_EQ(all.back(), (std::pair<std::string, std::string>{"AppState(maintenance/pending)",
                                                             "AppState(maintenance/accomplished)"}));
  // The worker's loop is still running. This lock is declared last and so released first, before
  // the worker's destructor joins a thread whose handler may want the same mutex.
  std::lock_guard lock(seen_mutex);
  ASSERT_GE(seen.size(), 2U);
  EXPECT_EQ(seen[seen.size() - 2], "AppState(maintenance/pending)");
  EXPECT_EQ(seen.back(), "AppState(maintenance/accomplished)");
}

TEST_F(AppStateRedisTest, AStoredShutdownIsReplacedByTheInitialStateAndSettingWithoutWaitReturnsAtOnce) {
  {
    // The scope gives the lock back before the state manager starts, which needs it to store the
    // initial state.
    redis::RedisLock lock(redis::testing::test_access(), std::string(kAppStateLockName), 2.0, 10.0);
    store_app_state_in_redis(redis::testing::test_access(), AppState::shutdown(true));
  }
  worker_records("shutdown", 1);  // keeps the new state pending
  {
    StateManagerThread manager(*manager_, true, {AppState::normal(), AppState::maintenance()});
    // Shutdown is not among the initial types, so the first of them, normal, takes its place.
    ASSERT_TRUE(eventually([&] { return manager_->app_state()->type == AppStateType::normal; }));
    EXPECT_EQ(stored()->to_string(), "AppState(normal/pending)");
  }
  const auto start = std::chrono::steady_clock::now();
  // The state manager was stopped at the end of the scope above, so nothing could accomplish the
  // state; the call must return on having stored it.
  manager_->set_app_state(AppState::normal(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// The blocking first step that a manager runs before its workers start: what an earlier run left
// is replaced unless it is of an initial type; the state found or stored becomes current.
TEST_F(AppStateRedisTest, TheInitialStateIsStoredBeforeAnyStateManagerRuns) {
  struct Case {
    std::optional<AppState> left;
    std::vector<AppState> initial;
    std::string expected;
  };
  // Only the type decides. A maintenance state left accomplished is kept for {normal,
  // maintenance}, although normal comes first, and keeps its flag; for {normal} alone it gives way
  // to a pending normal. A shutdown left behind with {maintenance, normal} becomes maintenance,
  // the first entry.
  const Case cases[] = {
      {AppState::shutdown(true), {AppState::normal()}, "AppState(normal/pending)"},
      {AppState::shutdown(false), {AppState::maintenance(), AppState::normal()}, "AppState(maintenance/pending)"},
      {std::nullopt, {AppState::normal()}, "AppState(normal/pending)"},
      {AppState::maintenance(5, "later", std::nullopt, true), {AppState::normal()}, "AppState(normal/pending)"},
      {AppState::maintenance(5, "later", std::nullopt, true),
       {AppState::normal(), AppState::maintenance()},
       "AppState(maintenance/accomplished)"},
      {AppState::normal(true), {AppState::normal()}, "AppState(normal/accomplished)"},
  };
  for (const Case& entry : cases) {
    // Clears what the previous case stored, otherwise the case with nothing left would find a
    // state.
    redis::redis_client().command("DEL", app_state_key(redis::testing::test_access()));
    if (entry.left) store_app_state_in_redis(redis::testing::test_access(), *entry.left);
    // A new manager for each case starts from StartupState, so the last check proves that the call
    // itself made the state current.
    AppStateManager manager(redis::testing::test_access(), "testnode",
                            bus_event_sender(messagebus::Transport(redis::testing::test_access())));
    const AppState state = manager.store_initial_app_state(entry.initial);
    EXPECT_EQ(state.to_string(), entry.expected);
    EXPECT_EQ(stored()->to_string(), entry.expected);
    EXPECT_EQ(*manager.app_state(), state);
  }
  // The lock is taken as for every write of the state.
  redis::RedisLock held(redis::testing::test_access(), std::string(kAppStateLockName), 2.0, 10.0);
  // The lock held above has a timeout of 10 s, longer than the 2 s the call tries for it, so the
  // attempt fails rather than outlasting the holder.
  EXPECT_EQ(error_of([&] { manager_->store_initial_app_state({AppState::normal()}); }),
            "Failed to acquire app-state lock in 2.00 seconds");
}

// Redis lost its data: the manager stores the state it holds again; a worker stores nothing.
TEST_F(AppStateRedisTest, AManagerStoresItsStateAgainWhenTheKeyVanished) {
  AppStateManager worker_app(redis::testing::test_access(), "testnode",
                             bus_event_sender(messagebus::Transport(redis::testing::test_access())));
  worker_app.app_state_interval = 100ms;
  StateManagerThread worker(worker_app, false);
  {
    // The scope ends the manager before the second deletion, so that only the worker is left to
    // react to it.
    StateManagerThread manager(*manager_, true, {AppState::maintenance()});
    ASSERT_TRUE(eventually([&] { return manager_->app_state()->accomplished; }));
    redis::redis_client().command("DEL", app_state_key(redis::testing::test_access()));
    ASSERT_TRUE(eventually([&] { return stored().has_value(); }));
    EXPECT_EQ(stored()->to_string(), "AppState(maintenance/accomplished)");
    // The whole state comes back from memory, not just its type and flag.
    EXPECT_EQ(stored()->address_exceptions, AppState::maintenance().address_exceptions);
  }
  // The worker must hold the state before the key goes; otherwise an absent key would say nothing
  // about whether it stores its state.
  ASSERT_TRUE(eventually([&] { return worker_app.app_state()->type == AppStateType::maintenance; }));
  redis::redis_client().command("DEL", app_state_key(redis::testing::test_access()));
  // About three of the worker's cycles, time enough for it to store something if it did.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(stored().has_value());
  EXPECT_EQ(worker_app.app_state()->type, AppStateType::maintenance);
}

TEST_F(AppStateRedisTest, ABusyLockMakesSettingFail) {
  redis::RedisLock held(redis::testing::test_access(), std::string(kAppStateLockName), 2.0, 10.0);
  // With a wait of 0 the error can only come from taking the lock, not from waiting for the state
  // to be accomplished.
  EXPECT_EQ(error_of([&] { manager_->set_app_state(AppState::normal(), 0); }),
            "Failed to acquire app-state lock in 2.00 seconds");
}


TEST(AppStateManagerTest, RefusesToBuildWithoutItsCollaborators) {
  redis::RedisSettings settings;
  settings.internal_url = "redis://127.0.0.1:1";
  settings.prefix = "p";
  const redis::RedisAccess redis(settings);
  // A default-constructed std::function is empty, which is the missing sender that the constructor
  // refuses.
  const EventSender none;
  struct Case {
    std::string node;
    EventSender sender;
    std::string error;
  };
  for (const auto& [node, sender, error] : std::vector<Case>{
           {"", bus_event_sender(messagebus::Transport(redis::testing::test_access())), "The app state manager needs the node name"},
           {"node1", none, "The app state manager needs an event sender"},
       }) {
    EXPECT_EQ(error_of([&] { AppStateManager manager(redis, node, sender); }), error) << node;
  }
  EXPECT_EQ(AppStateManager(redis, "node1", bus_event_sender(messagebus::Transport(redis::testing::test_access()))).node_name(), "node1");
}

// The manager keeps to the Redis handle and the event sender it was given: a handle on another
// prefix than the process's settings keeps its state there, and the events reach the sender.
TEST_F(AppStateRedisTest, KeepsToItsOwnRedisHandleAndEventSender) {
  const std::string other_prefix = redis::testing::unique_prefix();
  redis::RedisSettings settings;
  settings.internal_url = redis::testing::redis_url();
  settings.prefix = other_prefix;
  const redis::RedisAccess other(settings);
  std::mutex sent_mutex;
  std::vector<kelm::messagebus::Message> sent;
  // Called on the state manager's thread, so the list is guarded. The coroutine does not suspend
  // while it holds the mutex.
  EventSender record = [&](kelm::messagebus::Message message) -> asio::awaitable<void> {
    std::lock_guard lock(sent_mutex);
    sent.push_back(std::move(message));
    co_return;
  };
  AppStateManager own(other, "Node2", record);
  own.app_state_interval = 100ms;
  {
    StateManagerThread thread(own, true, {AppState::normal()});
    ASSERT_TRUE(eventually([&] { return *own.app_state() == AppState::normal(true); }));
  }
  // Read through the other handle, because stored() looks under the fixture's prefix, where the
  // later checks expect neither a state nor an event.
  const auto reply = other.client().command("GET", app_state_key(other));
  ASSERT_TRUE(reply.is_string());
  EXPECT_EQ(AppState::from_dict(kelm::utils::msgpack_decode(reply.str).as_map()), AppState::normal(true));
  EXPECT_EQ(app_state_key(other), other_prefix + ":state:application:app_state");
  EXPECT_FALSE(stored());
  EXPECT_TRUE(events().empty());
  // These keys lie under the test's own second prefix, so it deletes them itself.
  redis::testing::delete_test_keys(other_prefix);

  std::lock_guard lock(sent_mutex);
  // One event in all: from normal pending to normal accomplished. The state manager's thread has
  // been joined by now, so no further one can arrive.
  ASSERT_EQ(sent.size(), 1U);
  // The node was given as "Node2"; the sender carries it in lower case.
  EXPECT_EQ(sent[0].get("sender"), Value("service_node:node2"));
  EXPECT_EQ(sent[0].get("channel"), Value("event:app_state_changed"));
  EXPECT_EQ(sent[0].get("event"), Value("app_state_changed"));
  EXPECT_EQ(Value(sent[0].get("data").as_map().find("state")->as_map()), Value(AppState::normal(true).to_dict()));
}

}  // namespace
}  // namespace vozarerid::appstate
