#include "server/backend/mysql/connection.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/async/fiber.hpp"
#include "common/exceptions/errors.hpp"
#include "common/logging/secret_filter.hpp"
#include "common/utils/event_loop_thread.hpp"
#include "common/testing/log_capture.hpp"
#include "server/backend/mysql/errors.hpp"
#include "server/backend/mysql/statement.hpp"
#include "server/backend/mysql/test_support.hpp"

namespace vozarerid::backend::mysql {
namespace {

using kelm::types::Bytes;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;
using testing::ScratchDatabase;

bool logged_starting_with(const kelm::testing::LogCapture& logs, int level, const std::string& prefix) {
  for (const auto& record : logs.records()) {
    if (record.levelno == level && record.message.starts_with(prefix)) return true;
  }
  return false;
}

void drop(const MySQLSettings& settings) {
  MySQLConnection dropper(settings);
  dropper.connect(false);
  auto scope = dropper.session();
  scope->execute("DROP DATABASE IF EXISTS " + quote_identifier(settings.database));
}

TEST(MySQLConnectionTest, CreatesAMissingDatabaseAndChecksTheServer) {
  REQUIRE_MYSQL();
  const MySQLSettings settings = testing::test_settings();
  kelm::testing::LogCapture logs;
  {
    MySQLConnection mysql(settings);
    mysql.connect();
    EXPECT_TRUE(mysql.connected());
    EXPECT_EQ(mysql.server_type(), "MariaDB");
    auto scope = mysql.session();
    EXPECT_EQ(scope->query_value("SELECT DATABASE()"), Value(settings.database));
  }
  drop(settings);
  EXPECT_TRUE(logs.contains(kelm::logging::INFO, "Setting connection pool size to 5/0"));
  bool masked = false;
  for (const auto& record : logs.records()) {
    if (record.message.starts_with("Connecting to mysql+mysqldb://vozarerid:")) {
      masked = kelm::logging::secret_filter().masked(record.message).starts_with(
          "Connecting to mysql+mysqldb://vozarerid:***secret***@127.0.0.1:");
    }
  }
  EXPECT_TRUE(masked);
  EXPECT_TRUE(logged_starting_with(logs, kelm::logging::INFO, "Database time is "));
}

TEST(MySQLConnectionTest, RefusedSocketFallsBackToTcp) {
  REQUIRE_MYSQL();
  if (std::filesystem::exists("/run/mysqld/mysqld.sock")) GTEST_SKIP() << "a local server listens on the default socket";
  MySQLSettings settings = testing::test_settings();
  settings.address = "localhost";
  kelm::testing::LogCapture logs;
  {
    MySQLConnection mysql(settings);
    mysql.connect();
    EXPECT_EQ(mysql.settings().address, "127.0.0.1");
  }
  settings.address = "127.0.0.1";
  drop(settings);
  EXPECT_TRUE(logged_starting_with(logs, kelm::logging::INFO, "Failed to connect to socket ("));
}

TEST(MySQLConnectionTest, RefusesOldServers) {
  const struct {
    const char* version;
    const char* result;  // the server type, or the error
  } cases[] = {
      {"10.11.19-MariaDB-0+deb12u1", "MariaDB"},
      {"10.1.0-MariaDB", "MariaDB"},
      {"10.0.38-MariaDB", "MariaDB server version '10.0.38-MariaDB' to old. Supported versions are MariaDB >= 10.1 and "
                          "MySQL >= 5.6.5"},
      {"8.0.36", "MySQL"},
      {"5.6.5-log", "MySQL"},
      {"5.6.4", "MySQL server version '5.6.4' to old. Supported versions are MariaDB >= 10.1 and MySQL >= 5.6.5"},
      {"custom build", "MySQL"},
  };
  for (const auto& c : cases) {
    try {
      EXPECT_EQ(check_server_version(c.version), c.result);
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), c.result);
    }
  }
}

TEST(MySQLConnectionTest, SessionBeforeConnectIsRefused) {
  MySQLConnection mysql(MySQLSettings{});
  try {
    auto scope = mysql.session();
    ADD_FAILURE();
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Not initialized");
  }
}

class SessionTest : public ScratchDatabase {
 protected:
  void SetUp() override {
    ScratchDatabase::SetUp();
    if (!mysql_) return;
    auto scope = mysql().session();
    scope->execute("CREATE TABLE `T` (`id` int NOT NULL AUTO_INCREMENT PRIMARY KEY, `name` varchar(50)) ENGINE=InnoDB");
  }
  std::int64_t count(std::string_view where = "1 = 1") {
    auto scope = mysql().session();
    return scope->query_value("SELECT COUNT(*) FROM `T` WHERE " + std::string(where)).as_int();
  }
};

TEST_F(SessionTest, CommitsAtTheEndAndRollsBackOnError) {
  {
    auto scope = mysql().session();
    const ExecuteResult result = scope->execute("INSERT INTO `T` (`name`) VALUES (:name)", {{"name", "a"}});
    EXPECT_EQ(result.affected_rows, 1u);
    EXPECT_EQ(result.insert_id, 1u);
  }
  EXPECT_EQ(count(), 1);
  try {
    auto scope = mysql().session();
    scope->execute("INSERT INTO `T` (`name`) VALUES ('b')");
    throw std::runtime_error("body failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(count(), 1);
  {
    auto scope = mysql().session(nullptr, false);
    scope->execute("INSERT INTO `T` (`name`) VALUES ('c')");
  }
  EXPECT_EQ(count(), 1);
}

TEST_F(SessionTest, NestedScopesJoinTheOutermost) {
  std::vector<std::string> events;
  try {
    auto outer = mysql().session();
    const auto outer_id = outer->connection_id();
    {
      auto inner = mysql().session();
      EXPECT_EQ(&inner.session(), &outer.session());
      EXPECT_EQ(inner->connection_id(), outer_id);
      inner->execute("INSERT INTO `T` (`name`) VALUES ('inner')");
      inner->after_commit([&] { events.push_back("dropped"); });
    }
    auto given = mysql().session(&outer.session());
    EXPECT_EQ(&given.session(), &outer.session());
    throw std::runtime_error("outer failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(count(), 0);
  {
    auto outer = mysql().session();
    {
      auto inner = mysql().session();
      inner->execute("INSERT INTO `T` (`name`) VALUES ('x')");
      inner->after_commit([&] { events.push_back("first"); });
      inner->after_commit([&] { throw std::runtime_error("hook failed"); });
    }
    outer->after_commit([&] { events.push_back("second"); });
    EXPECT_TRUE(events.empty());
  }
  EXPECT_EQ(events, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(count(), 1);
}

TEST_F(SessionTest, RowsBecomeValues) {
  auto scope = mysql().session();
  scope->execute(
      "CREATE TABLE `V` (`i` int, `u` bigint unsigned, `d` double, `m` decimal(10,2), `w` decimal(10,0), `s` "
      "varchar(20), `b` varbinary(10), `t` timestamp NULL, `f` tinyint(1), `x` text) CHARACTER SET utf8mb4");
  const std::string long_text(5000, 'y');
  scope->execute("INSERT INTO `V` VALUES (:i, :u, :d, 1.25, 7, :s, :b, '2024-01-02 03:04:05', :f, :x)",
                 {{"i", -5},
                  {"u", Value(static_cast<std::uint64_t>(18446744073709551615ULL))},
                  {"d", 2.5},
                  {"s", "Grüße ☃"},
                  {"b", Bytes(std::string("\x00\x01", 2))},
                  {"f", true},
                  {"x", long_text}});
  scope->execute("INSERT INTO `V` (`i`) VALUES (NULL)");
  const auto rows = scope->query("SELECT * FROM `V` ORDER BY `i` DESC");
  ASSERT_EQ(rows.size(), 2u);
  const Map expected{{"i", -5},
                     {"u", Value(static_cast<std::uint64_t>(18446744073709551615ULL))},
                     {"d", 2.5},
                     {"m", 1.25},
                     {"w", 7},
                     {"s", "Grüße ☃"},
                     {"b", Bytes(std::string("\x00\x01", 2))},
                     {"t", "2024-01-02 03:04:05"},
                     {"f", 1},
                     {"x", long_text}};
  EXPECT_EQ(rows[0], expected);
  EXPECT_TRUE(rows[1].at("i").is_null());
  // The same over the text protocol.
  const auto text_rows = scope->query("SHOW COLUMNS FROM `V`");
  EXPECT_EQ(text_rows.size(), 10u);

  EXPECT_EQ(scope->query("SELECT `i` FROM `V` WHERE `i` IN :list", {{"list", List{-5, 3}}}).size(), 1u);
  EXPECT_EQ(scope->query("SELECT `i` FROM `V` WHERE `i` IN :list", {{"list", List{}}}).size(), 0u);
  EXPECT_EQ(scope->query("SELECT `i` FROM `V` WHERE `i` NOT IN :list", {{"list", List{}}}).size(), 2u);
  std::vector<Value> streamed;
  scope->query_each("SELECT `s` FROM `V` ORDER BY `i` DESC", {}, [&](const Map& row) { streamed.push_back(row.at("s")); });
  EXPECT_EQ(streamed, (std::vector<Value>{"Grüße ☃", Value()}));
  EXPECT_THROW(scope->query_each("SELECT `s` FROM `V`", {}, [](const Map&) { throw std::runtime_error("stop"); }),
               std::runtime_error);
  EXPECT_EQ(scope->query_value("SELECT 1 + 1"), Value(2));  // the connection is usable after a stopped stream
  EXPECT_THROW(scope->execute("SELEC 1"), DatabaseError);
}

// Dates and times come back in the text the server itself writes for them.
TEST_F(SessionTest, DatesAndTimesReadAsTheServerWritesThem) {
  auto scope = mysql().session();
  scope->execute(
      "CREATE TABLE `D` (`n` int PRIMARY KEY, `dt` datetime NULL, `ts` timestamp NULL, `d` date NULL, "
      "`f` datetime(3) NULL, `t` time NULL)");
  const struct {
    int n;
    const char* dt;
    const char* d;
    const char* t;
  } cases[] = {
      {1, "2024-01-02 03:04:05", "2024-01-02", "03:04:05"},
      {2, "1000-01-01 00:00:00", "1000-01-01", "-838:59:59"},
      {3, "9999-12-31 23:59:59", "9999-12-31", "838:59:59"},
      {4, "0000-00-00 00:00:00", "0000-00-00", "00:00:00"},
      {5, nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const Value dt = c.dt ? Value(c.dt) : Value();
    scope->execute("INSERT INTO `D` VALUES (:n, :dt, :ts, :d, :f, :t)",
                   {{"n", c.n},
                    {"dt", dt},
                    {"ts", c.n == 1 ? dt : Value()},
                    {"d", c.d ? Value(c.d) : Value()},
                    {"f", c.dt ? Value(std::string(c.dt) + ".125") : Value()},
                    {"t", c.t ? Value(c.t) : Value()}});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    const auto row = scope->query_one(
        "SELECT `dt`, `ts`, `d`, `f`, `t`, CAST(`dt` AS CHAR) AS `dt_text`, CAST(`ts` AS CHAR) AS `ts_text`, "
        "CAST(`d` AS CHAR) AS `d_text`, CAST(`f` AS CHAR) AS `f_text`, CAST(`t` AS CHAR) AS `t_text` FROM `D` "
        "WHERE `n` = :n",
        {{"n", c.n}});
    ASSERT_TRUE(row);
    for (const char* column : {"dt", "ts", "d", "f", "t"}) {
      EXPECT_EQ(row->at(column), row->at(std::string(column) + "_text")) << column;
    }
    EXPECT_EQ(row->at("dt"), c.dt ? Value(c.dt) : Value());
  }
}

TEST_F(SessionTest, EveryCheckoutHasTheSessionSettings) {
  {
    auto scope = mysql().session();
    scope->execute("SET SESSION time_zone = '+02:00', SESSION sql_mode = 'STRICT_TRANS_TABLES,ONLY_FULL_GROUP_BY'");
  }
  auto scope = mysql().session();
  const auto row = scope->query_one(
      "SELECT @@SESSION.time_zone AS tz, @@SESSION.sql_mode AS mode, @@SESSION.group_concat_max_len AS gc, "
      "@@SESSION.lock_wait_timeout AS lw, @@SESSION.autocommit AS ac");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->at("tz"), Value("+00:00"));
  const std::string mode = row->at("mode").as_string();
  for (const char* removed : {"ONLY_FULL_GROUP_BY", "NO_ZERO_IN_DATE", "NO_ZERO_DATE", "STRICT_TRANS_TABLES"}) {
    EXPECT_EQ(mode.find(removed), std::string::npos) << mode;
  }
  EXPECT_EQ(row->at("gc"), Value(1000000));
  EXPECT_EQ(row->at("lw"), Value(60));
  // Reads run on their own; the first write turns autocommit off for the rest of the session.
  EXPECT_EQ(row->at("ac"), Value(1));
  scope->execute("INSERT INTO `T` (`name`) VALUES ('x')");
  EXPECT_EQ(scope->query_value("SELECT @@SESSION.autocommit"), Value(0));
}

// A write's transaction leaves autocommit off on its connection for the next transaction; a
// later read on that connection still runs on its own and sees what others commit meanwhile.
TEST_F(SessionTest, ReadsAfterWritingTransactionsRunOnTheirOwn) {
  MySQLSettings settings = mysql().settings();
  settings.connection_pool_size = 1;
  MySQLConnection one(settings);
  one.connect(false);
  std::uint64_t connection = 0;
  for (const char* name : {"a", "b"}) {
    auto scope = one.session();
    scope->execute("INSERT INTO `T` (`name`) VALUES (:name)", {{"name", name}});
    connection = scope->connection_id();
  }
  try {
    auto scope = one.session();
    scope->execute("INSERT INTO `T` (`name`) VALUES ('undone')");
    throw std::runtime_error("body failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(count("`name` = 'undone'"), 0);

  auto reader = one.session();
  EXPECT_EQ(reader->connection_id(), connection);
  EXPECT_EQ(reader->query_value("SELECT @@SESSION.autocommit"), Value(1));
  EXPECT_EQ(reader->query_value("SELECT COUNT(*) FROM `T`"), Value(2));
  {
    auto other = mysql().session();
    other->execute("INSERT INTO `T` (`name`) VALUES ('c')");
  }
  EXPECT_EQ(reader->query_value("SELECT COUNT(*) FROM `T`"), Value(3));
  EXPECT_EQ(reader->query_value("SELECT @@SESSION.in_transaction"), Value(0));
}

TEST_F(SessionTest, DeadConnectionsAreReplaced) {
  std::uint64_t first = 0;
  {
    auto scope = mysql().session();
    first = scope->connection_id();
  }
  MySQLConnection other(mysql().settings());
  other.connect(false);
  {
    auto scope = other.session();
    scope->execute("KILL :id", {{"id", first}});
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto scope = mysql().session();
  EXPECT_EQ(scope->query_value("SELECT 1"), Value(1));
  EXPECT_NE(scope->connection_id(), first);

  // A connection lost after a write: the transaction is gone, so nothing is retried.
  scope->execute("INSERT INTO `T` (`name`) VALUES ('lost')");
  {
    auto killer = other.session();
    killer->execute("KILL :id", {{"id", scope->connection_id()}});
  }
  EXPECT_THROW(scope->execute("INSERT INTO `T` (`name`) VALUES ('after')"), DatabaseError);
  scope.close();
  EXPECT_EQ(count(), 0);
}

// A connection lost while unbuffered rows arrive leaves its error on the connection, not on the
// statement: the error still carries the client library's code and text for the log, and callers
// get "Database error" with the kind of failure.
TEST_F(SessionTest, AConnectionLostAmidRowsNamesItsCause) {
  MySQLConnection other(mysql().settings());
  other.connect(false);
  auto scope = mysql().session();
  const Value id = Value(scope->connection_id());
  std::size_t rows = 0;
  std::optional<DatabaseError> failure;
  try {
    scope->query_each("SELECT `seq` FROM `seq_1_to_5000000` WHERE `seq` > :from", {{"from", 0}}, [&](const Map&) {
      if (++rows != 1) return;
      auto killer = other.session();
      killer->execute("KILL :id", {{"id", id}});
    });
  } catch (const DatabaseError& error) {
    failure = error;
  }
  ASSERT_TRUE(failure.has_value()) << rows << " rows";
  EXPECT_NE(failure->code(), 0u) << failure->what();
  EXPECT_FALSE(failure->message().empty());
  EXPECT_EQ(failure->public_message(), "Database error: connection to the database server lost");
}

// A statement whose answer does not come within the read time-out fails at once with the usual
// database error, and is not run again as a lost connection would be.
TEST_F(SessionTest, AStatementPastTheReadTimeOutFailsWithoutRetries) {
  MySQLSettings settings = mysql().settings();
  settings.read_timeout = 1;
  MySQLConnection impatient(settings);
  impatient.connect(false);
  kelm::testing::LogCapture logs("vozarerid.backend.mysql");
  std::optional<DatabaseError> failure;
  try {
    auto scope = impatient.session();
    scope->query_value("SELECT SLEEP(:seconds)", {{"seconds", 30}});
  } catch (const DatabaseError& error) {
    failure = error;
  }
  ASSERT_TRUE(failure.has_value());
  EXPECT_TRUE(failure->message().starts_with(kTimedOutText)) << failure->what();
  EXPECT_EQ(failure->public_message(), "Database error: statement time-out");
  std::size_t attempts = 0;
  for (const auto& record : logs.records()) attempts += record.message.starts_with("Failed statement, attempt") ? 1 : 0;
  EXPECT_EQ(attempts, 1u);
  // The pool replaced the connection.
  auto scope = impatient.session();
  EXPECT_EQ(scope->query_value("SELECT 1"), Value(1));
}

TEST_F(SessionTest, FullPoolTimesOut) {
  MySQLSettings settings = mysql().settings();
  settings.connection_pool_size = 1;
  settings.connection_pool_timeout = 0.3;
  MySQLConnection small(settings);
  small.connect(false);
  auto holder = small.session();
  holder->query_value("SELECT 1");
  auto waiter = std::async(std::launch::async, [&] {
    auto scope = small.session();
    return scope->query_value("SELECT 2");
  });
  EXPECT_THROW(waiter.get(), PoolTimeoutError);
  holder.close();
  auto again = std::async(std::launch::async, [&] {
    auto scope = small.session();
    return scope->query_value("SELECT 3");
  });
  EXPECT_EQ(again.get(), Value(3));
}

TEST_F(SessionTest, TableLocksRollBackBeforeUnlocking) {
  {
    auto scope = mysql().session();
    scope->execute("INSERT INTO `T` (`name`) VALUES ('keep'), ('keep')");
  }
  {
    auto scope = mysql().session();
    EXPECT_THROW(mysql().table_lock(scope.session(), {{"T", "WRITE"}},
                                    [&] {
                                      scope->execute("DELETE FROM `T`");
                                      throw std::runtime_error("insert of the new rows failed");
                                    }),
                 std::runtime_error);
  }
  EXPECT_EQ(count("`name` = 'keep'"), 2);
  {
    auto scope = mysql().session();
    std::vector<std::string> events;
    mysql().table_lock(scope.session(), {{"T", "write"}}, [&] {
      scope->execute("DELETE FROM `T`");
      scope->after_commit([&] { events.push_back("committed"); });
    });
    EXPECT_EQ(events, std::vector<std::string>{"committed"});
  }
  EXPECT_EQ(count(), 0);

  auto scope = mysql().session();
  try {
    TableLock lock(scope.session(), {{"T", "SHARED"}});
    ADD_FAILURE();
  } catch (const kelm::exceptions::ValueError& error) {
    EXPECT_STREQ(error.what(), "Invalid lock 'SHARED'");
  }
  scope->execute("INSERT INTO `T` (`name`) VALUES ('pending')");
  EXPECT_THROW(TableLock(scope.session(), {{"T", "READ"}}), std::logic_error);
}

TEST_F(SessionTest, TableMapListsColumns) {
  {
    auto scope = mysql().session();
    scope->execute("CREATE TABLE `HARDWARE_CONFIG_X` (`config_id` INTEGER NOT NULL PRIMARY KEY, `v` VARCHAR(10) DEFAULT 'd')");
  }
  mysql().read_tables();
  const auto tables = mysql().tables();
  ASSERT_TRUE(tables->contains("T"));
  const TableInfo& t = tables->at("T");
  ASSERT_EQ(t.columns.size(), 2u);
  EXPECT_EQ(t.columns[0].field, "id");
  EXPECT_EQ(t.columns[0].key, "PRI");
  EXPECT_FALSE(t.columns[0].null);
  EXPECT_EQ(t.columns[0].extra, "auto_increment");
  EXPECT_FALSE(t.client_id_column);
  const TableInfo& hw = tables->at("HARDWARE_CONFIG_X");
  EXPECT_EQ(hw.client_id_column, "hostId");
  ASSERT_NE(hw.find("v"), nullptr);
  EXPECT_EQ(hw.find("v")->type, "varchar(10)");
  EXPECT_TRUE(hw.find("v")->null);
  EXPECT_EQ(hw.find("v")->default_value, Value("d"));
  EXPECT_FALSE(mysql().get_process_list().empty());
}

TEST_F(SessionTest, UniqueFlagsAreRestoredAfterTheirScope) {
  EXPECT_TRUE(mysql().unique_hardware_addresses());
  {
    auto off = mysql().disable_unique_hardware_addresses();
    EXPECT_FALSE(mysql().unique_hardware_addresses());
    EXPECT_TRUE(mysql().unique_system_uuids());
  }
  EXPECT_TRUE(mysql().unique_hardware_addresses());
}

#ifndef NDEBUG
TEST_F(SessionTest, SessionOnAnEventLoopThreadAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        kelm::utils::EventLoopThreadScope loop_thread;
        auto scope = mysql().session();
      },
      "on an event-loop thread");
}
#endif

// Sessions in fibers on one loop thread wait for the server through the loop: one statement
// waits for a lock that another fiber's session releases meanwhile. Had the first wait held the
// thread, the release could never run and the lock would be refused after its time-out.
TEST_F(SessionTest, FibersOnOneLoopThreadWaitForTheServerTogether) {
  kelm::utils::EventLoopThreadScope loop_thread;
  boost::asio::io_context loop;
  std::vector<std::string> events;
  auto holding = [&] {
    auto scope = mysql().session();
    EXPECT_EQ(scope->query_value("SELECT GET_LOCK('fiber-test', 0)"), Value(1));
    events.push_back("held");
    kelm::async::pause_for(std::chrono::milliseconds(200));
    events.push_back("releasing");
    EXPECT_EQ(scope->query_value("SELECT RELEASE_LOCK('fiber-test')"), Value(1));
  };
  auto waiting = [&] {
    kelm::async::pause_for(std::chrono::milliseconds(50));
    auto scope = mysql().session();
    events.push_back("waiting");
    const Value got = scope->query_value("SELECT GET_LOCK('fiber-test', 20)");
    events.push_back("got " + kelm::types::repr(got));
    scope->query_value("SELECT RELEASE_LOCK('fiber-test')");
  };
  auto first = boost::asio::co_spawn(loop, kelm::async::run_in_fiber(holding), boost::asio::use_future);
  auto second = boost::asio::co_spawn(loop, kelm::async::run_in_fiber(waiting), boost::asio::use_future);
  loop.run();
  first.get();
  second.get();
  EXPECT_EQ(events, (std::vector<std::string>{"held", "waiting", "releasing", "got 1"}));
}

// In a fiber the read time-out and the pool's replacement of the connection are those of a
// pool thread.
TEST_F(SessionTest, AStatementInAFiberPastTheReadTimeOutFailsAsOnAThread) {
  MySQLSettings settings = mysql().settings();
  settings.read_timeout = 1;
  MySQLConnection impatient(settings);
  impatient.connect(false);
  boost::asio::io_context loop;
  auto statements = [&impatient] {
    std::optional<DatabaseError> failure;
    try {
      auto scope = impatient.session();
      scope->query_value("SELECT SLEEP(:seconds)", {{"seconds", 30}});
    } catch (const DatabaseError& error) {
      failure = error;
    }
    EXPECT_TRUE(kelm::async::in_fiber());
    EXPECT_TRUE(failure.has_value() && failure->message().starts_with(kTimedOutText)) << (failure ? failure->what() : "");
    auto scope = impatient.session();
    EXPECT_EQ(scope->query_value("SELECT 1"), Value(1));
  };
  auto done = boost::asio::co_spawn(loop, kelm::async::run_in_fiber(statements), boost::asio::use_future);
  loop.run();
  done.get();
}

}  // namespace
}  // namespace vozarerid::backend::mysql
