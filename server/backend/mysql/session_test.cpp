#include "server/backend/mysql/session.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

#include "server/backend/acl/call_context.hpp"
#include "server/backend/mysql/connection.hpp"
#include "server/backend/mysql/errors.hpp"
#include "server/backend/mysql/test_support.hpp"

namespace vozarerid::backend::mysql {
namespace {

using kelm::types::Value;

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

// The session's connection as the server sees it, read through the session itself.
std::int64_t status_of(Session& session, const char* name) {
  return session
      .query_value("SELECT CAST(`VARIABLE_VALUE` AS SIGNED) FROM `information_schema`.`SESSION_STATUS` "
                   "WHERE `VARIABLE_NAME` = :name",
                   {{"name", name}})
      .as_int();
}

void kill_connection(MySQLConnection& mysql, std::uint64_t id) {
  MySQLConnection killer(mysql.settings());
  killer.connect(false);
  auto scope = killer.session();
  scope->execute("KILL :id", {{"id", id}});
  scope.close();
}

// Reads outside a transaction cost one round trip each: no COMMIT or ROLLBACK when the session
// ends, no settings sent again at checkout, and the statement is prepared once per connection.
TEST_F(UnitOfWorkTest, ReadOnlySessionsEndWithoutARoundTrip) {
  const char* counters[] = {"COM_COMMIT", "COM_ROLLBACK", "COM_SET_OPTION", "COM_STMT_PREPARE"};
  std::map<std::string, std::int64_t> before;
  std::uint64_t connection = 0;
  {
    auto scope = mysql().session();
    EXPECT_EQ(scope->query("SELECT `id` FROM `T` WHERE `id` = :id", {{"id", 1}}).size(), 0u);
    connection = scope->connection_id();
    for (const char* name : counters) before[name] = status_of(scope.session(), name);
    scope.close();
  }
  for (int i = 0; i < 5; ++i) {
    auto scope = mysql().session();
    EXPECT_EQ(scope->query("SELECT `id` FROM `T` WHERE `id` = :id", {{"id", i}}).size(), 0u);
    scope.close();
  }
  auto scope = mysql().session();
  ASSERT_EQ(scope->connection_id(), connection) << "the pool hands out its most recent connection";
  for (const char* name : counters) {
    // The counter queries themselves were prepared once, before the first reading.
    EXPECT_EQ(status_of(scope.session(), name), before[name]) << name;
  }
  EXPECT_EQ(scope->query_value("SELECT @@in_transaction"), Value(0));
}

// Once a session writes (or locks rows), it is one transaction to its end, reads after the write
// included, and nothing of it is seen outside before the commit.
TEST_F(UnitOfWorkTest, AWriteAfterReadsIsAllOrNothing) {
  enum class End { close, exception, no_commit };
  const struct {
    const char* label;
    End end;
    std::int64_t rows;
  } cases[] = {
      {"closed", End::close, 2},
      {"left by an exception", End::exception, 0},
      {"opened without commit", End::no_commit, 0},
  };
  MySQLConnection observer(mysql().settings());
  observer.connect(false);
  auto seen_outside = [&] {
    auto scope = observer.session();
    return scope->query_value("SELECT COUNT(*) FROM `T`").as_int();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    {
      auto scope = mysql().session();
      scope->execute("DELETE FROM `T`");
    }
    int committed = 0;
    try {
      auto scope = mysql().session(nullptr, c.end != End::no_commit);
      EXPECT_EQ(scope->query_value("SELECT COUNT(*) FROM `T`"), Value(0));
      EXPECT_EQ(scope->query_value("SELECT @@in_transaction"), Value(0));
      scope->execute("INSERT INTO `T` VALUES (1)");
      scope->after_commit([&] { ++committed; });
      EXPECT_EQ(scope->query_value("SELECT @@in_transaction"), Value(1));
      scope->execute("INSERT INTO `T` VALUES (2)");
      EXPECT_EQ(scope->query_value("SELECT COUNT(*) FROM `T`"), Value(2));
      EXPECT_EQ(seen_outside(), 0);
      if (c.end == End::exception) throw std::runtime_error("body failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(seen_outside(), c.rows);
    EXPECT_EQ(committed, c.rows > 0 ? 1 : 0);
    // The connection goes back to reading outside a transaction.
    auto scope = mysql().session();
    EXPECT_EQ(scope->query_value("SELECT @@in_transaction"), Value(0));
  }
}

// A locking read keeps its locks to the end of the session.
TEST_F(UnitOfWorkTest, LockingReadsOpenTheTransaction) {
  {
    auto scope = mysql().session();
    scope->execute("INSERT INTO `T` VALUES (1)");
  }
  auto scope = mysql().session();
  EXPECT_EQ(scope->query("SELECT `id` FROM `T` WHERE `id` = 1 FOR UPDATE").size(), 1u);
  EXPECT_EQ(scope->query_value("SELECT @@in_transaction"), Value(1));
  scope.close();
  auto after = mysql().session();
  EXPECT_EQ(after->query_value("SELECT @@in_transaction"), Value(0));
}

// Statements prepared on a connection the server then drops are prepared again on the next one.
TEST_F(UnitOfWorkTest, CachedStatementsSurviveALostConnection) {
  const char* sql = "SELECT COUNT(*) FROM `T` WHERE `id` > :id";
  std::uint64_t first = 0;
  {
    auto scope = mysql().session();
    EXPECT_EQ(scope->query_value(sql, {{"id", 0}}), Value(0));
    first = scope->connection_id();
  }
  kill_connection(mysql(), first);
  {
    auto scope = mysql().session();
    EXPECT_EQ(scope->query_value(sql, {{"id", 0}}), Value(0));
    EXPECT_NE(scope->connection_id(), first);
  }
  // Lost between two reads of one session: a read belongs to no transaction, so the session
  // carries on with a new connection.
  auto scope = mysql().session();
  EXPECT_EQ(scope->query_value(sql, {{"id", 0}}), Value(0));
  const std::uint64_t second = scope->connection_id();
  kill_connection(mysql(), second);
  EXPECT_EQ(scope->query_value(sql, {{"id", 0}}), Value(0));
  EXPECT_NE(scope->connection_id(), second);
  scope->execute("INSERT INTO `T` VALUES (1)");
  scope.close();
  EXPECT_EQ(rows(), 1);
}

// Whatever a session sets on its connection is gone at the next checkout; the statements it had
// prepared work on.
TEST_F(UnitOfWorkTest, SettingsChangedByASessionAreReset) {
  const char* sql = "SELECT @@SESSION.foreign_key_checks AS fk, @@SESSION.time_zone AS tz, @mark AS mark";
  std::uint64_t connection = 0;
  {
    auto scope = mysql().session();
    connection = scope->connection_id();
    EXPECT_EQ(scope->query_one(sql)->at("fk"), Value(1));
    scope->execute("SET FOREIGN_KEY_CHECKS = 0, SESSION time_zone = '+02:00', @mark = 7");
    EXPECT_FALSE(scope->query_one(sql)->at("mark").is_null());
  }
  auto scope = mysql().session();
  const auto row = scope->query_one(sql);
  ASSERT_TRUE(row);
  EXPECT_EQ(scope->connection_id(), connection) << "reset, not replaced";
  EXPECT_EQ(row->at("fk"), Value(1));
  EXPECT_EQ(row->at("tz"), Value("+00:00"));
  EXPECT_TRUE(row->at("mark").is_null());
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
