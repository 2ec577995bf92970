#include "server/appstate/operation_owner.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/testing/temp_dir.hpp"
#include "common/utils/msgpack.hpp"
#include "server/appstate/app_state_manager.hpp"
#include "server/redis/lock.hpp"
#include "server/redis/test_support.hpp"

namespace vozarerid::appstate {
namespace {

using application::AppState;
using application::AppStateType;

// A pid that belonged to a process which has ended and been reaped.
pid_t ended_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

TEST(ProcessIdentity, TellsARunningProcessFromOneThatIsGone) {
  const ProcessIdentity self = ProcessIdentity::current();
  EXPECT_GT(self.start_time, 0u);
  struct Case {
    ProcessIdentity process;
    bool running;
  };
  for (const Case& c : {Case{self, true},
                        Case{{self.host, ended_pid(), 0}, false},
                        // Another process that got the same pid.
                        Case{{self.host, self.pid, self.start_time + 1}, false},
                        // Nothing here can tell about another host's processes.
                        Case{{self.host + "-other", ended_pid(), 1}, true}}) {
    EXPECT_EQ(c.process.running(), c.running) << c.process.host << " " << c.process.pid << " " << c.process.start_time;
  }
}

class OperationOwnerTest : public redis::testing::PrefixedRedisTest {
 protected:
  AppState stored_state() const {
    const auto reply = redis::testing::test_client().command("GET", app_state_key(redis::testing::test_access()));
    return AppState::from_dict(kelm::utils::msgpack_decode(reply.str).as_map());
  }
  std::int64_t lock_held() const {
    const auto key = redis::lock_key(redis::testing::test_access(), "operation");
    return redis::testing::test_client().command("EXISTS", key).as_int();
  }
};

// The lock and the maintenance mode of an owner that is gone end; those of a running one stay, and
// a maintenance state someone stored since is left alone.
TEST_F(OperationOwnerTest, EndsWhatAGoneOwnerLeft) {
  const auto redis = redis::testing::test_access();
  const AppState maintenance = AppState::maintenance(300, "Operation in progress");
  const AppState other = AppState::maintenance(300, "Set by an administrator");
  const ProcessIdentity self = ProcessIdentity::current();
  struct Case {
    ProcessIdentity process;
    AppState stored;
    std::size_t ended;
    AppStateType after;
  };
  for (const Case& c : {Case{self, maintenance, 0, AppStateType::maintenance},
                        Case{{self.host, ended_pid(), 0}, maintenance, 1, AppStateType::normal},
                        Case{{self.host, ended_pid(), 0}, other, 1, AppStateType::maintenance}}) {
    redis::RedisLock lock(redis, "operation", 1.0, 60.0);
    OperationOwner owner(redis, lock, c.process);
    owner.note_maintenance(maintenance, AppState::normal(true));
    store_app_state_in_redis(redis, c.stored);
    EXPECT_EQ(end_orphaned_operations(redis), c.ended);
    EXPECT_EQ(stored_state().type, c.after);
    EXPECT_EQ(lock_held(), c.ended == 0 ? 1 : 0);
    const auto records = redis::testing::test_client().command("HLEN", operation_owners_key(redis)).as_int();
    EXPECT_EQ(records, c.ended == 0 ? 1 : 0);
  }
}

// A partial file left by an owner that is gone goes with its record, but not while the lock is
// taken again: a run of the same file name may be writing it then.
TEST_F(OperationOwnerTest, RemovesAGoneOwnersPartialFileWhileTheLockIsFree) {
  const auto redis = redis::testing::test_access();
  kelm::testing::TempDir dir;
  const std::filesystem::path partial = dir.path() / ".backup.msgpack.partial";
  std::ofstream(partial) << "half";
  const ProcessIdentity gone{ProcessIdentity::current().host, ended_pid(), 0};
  const kelm::types::Map record{{"host", gone.host},
                                {"pid", static_cast<std::int64_t>(gone.pid)},
                                {"start_time", gone.start_time},
                                {"partial", partial.string()},
                                {"partial_only", true}};
  redis::testing::test_client().command("HSET", operation_owners_key(redis), "operation",
                                        kelm::utils::msgpack_encode(kelm::types::Value(record)));
  {
    redis::RedisLock lock(redis, "operation", 1.0, 60.0);
    EXPECT_EQ(end_orphaned_operations(redis), 0u);
    EXPECT_TRUE(std::filesystem::exists(partial));
  }
  EXPECT_EQ(end_orphaned_operations(redis), 0u);
  EXPECT_FALSE(std::filesystem::exists(partial));
  EXPECT_EQ(redis::testing::test_client().command("HLEN", operation_owners_key(redis)).as_int(), 0);
}

}  // namespace
}  // namespace vozarerid::appstate
