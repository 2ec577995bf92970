#include "server/backend/mysql/session.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "server/backend/acl/call_context.hpp"
#include "server/backend/mysql/connection.hpp"
#include "server/backend/mysql/errors.hpp"
#include "server/backend/mysql/test_support.hpp"

namespace vozarerid::backend::mysql {
namespace {

class UnitOfWorkTest : public testing::ScratchDatabase {
 protected:
  void SetUp() override {
    ScratchDatabase::SetUp();
    if (IsSkipped()) return;
    auto scope = mysql().session();
    scope->execute("CREATE TABLE `T` (`id` INT PRIMARY KEY)");
    scope.close();
  }
  std::int64_t rows() {
    auto scope = mysql().session();
    const auto n = scope->query_value("SELECT COUNT(*) FROM `T`").as_int();
    scope.close();
    return n;
  }
};

TEST_F(UnitOfWorkTest, PassingFailuresRunTheWholeUnitAgain) {
  const struct {
    const char* label;
    unsigned code;
    int failing_attempts;
    int expected_runs;
    bool raised;
    std::int64_t rows;
  } cases[] = {
      {"deadlock once", 1213, 1, 2, false, 1},
      {"deadlock every time", 1213, 100, retry_rule(FailureKind::deadlock).attempts, true, 0},
      {"a key violation is no passing failure", 1062, 1, 1, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    {
      auto scope = mysql().session();
      scope->execute("DELETE FROM `T`");
      scope.close();
    }
    int runs = 0;
    int committed_actions = 0;
    auto unit = [&] {
      mysql().run_unit_of_work([&](Session& session) {
        ++runs;
        session.execute("INSERT INTO `T` VALUES (1)");
        session.after_commit([&] { ++committed_actions; });
        if (runs <= c.failing_attempts) throw DatabaseError(c.code, "failed on purpose");
      });
    };
    if (c.raised) {
      EXPECT_THROW(unit(), DatabaseError);
    } else {
      unit();
    }
    EXPECT_EQ(runs, c.expected_runs);
    EXPECT_EQ(rows(), c.rows) << "the writes of a failed run are rolled back";
    EXPECT_EQ(committed_actions, c.raised ? 0 : 1);
  }
}

TEST_F(UnitOfWorkTest, InTheCallersTransactionTheCallerAnswersForFailures) {
  int runs = 0;
  try {
    auto scope = mysql().session();
    EXPECT_TRUE(mysql().has_open_session());
    mysql().run_unit_of_work([&](Session&) {
      ++runs;
      throw DatabaseError(1213, "deadlock");
    });
  } catch (const DatabaseError&) {
  }
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(mysql().has_open_session());

  // Actions wait for the caller's commit, and run at once outside a transaction.
  int actions = 0;
  {
    auto scope = mysql().session();
    mysql().run_unit_of_work([&](Session& session) { session.execute("INSERT INTO `T` VALUES (2)"); });
    mysql().after_commit([&] { ++actions; });
    EXPECT_EQ(actions, 0);
    scope.close();
  }
  EXPECT_EQ(actions, 1);
  mysql().after_commit([&] { ++actions; });
  EXPECT_EQ(actions, 2);
  EXPECT_EQ(rows(), 1);
}

// Statements measure into the call whose timings are bound to the thread, and only into it.
TEST_F(UnitOfWorkTest, StatementTimesLandInTheBoundCall) {
  const auto measured = acl::CallContext::internal();
  const auto other = acl::CallContext::internal();
  {
    const acl::ThreadCallTimings bound(measured);
    EXPECT_EQ(rows(), 0);
  }
  EXPECT_EQ(measured.timings()->count("database"), 1u);
  EXPECT_GE(measured.timings()->at("database"), 0.0);
  EXPECT_TRUE(other.timings()->empty());
  // Unbound, a statement records nowhere.
  measured.timings()->clear();
  EXPECT_EQ(rows(), 0);
  EXPECT_TRUE(measured.timings()->empty());
}

// A thread-local object whose destructor writes through a session: at the thread's exit it is
// destroyed after the thread's own bookkeeping of open sessions (constructed later), just as a
// static owning a backend is destroyed after the main thread's thread-locals.
struct WritesAtThreadExit {
  MySQLConnection* mysql = nullptr;
  ~WritesAtThreadExit() {
    if (mysql == nullptr) return;
    auto scope = mysql->session();
    scope->execute("INSERT INTO `T` VALUES (2)");
    scope.close();
  }
};

TEST_F(UnitOfWorkTest, ASessionOpenedWhileItsThreadEndsIsCommitted) {
  std::thread([this] {
    thread_local WritesAtThreadExit writer;
    writer.mysql = &mysql();
    auto scope = mysql().session();
    scope->execute("INSERT INTO `T` VALUES (1)");
    scope.close();
  }).join();
  EXPECT_EQ(rows(), 2);
}

}  // namespace
}  // namespace vozarerid::backend::mysql
