/*
 * Writes records through the handler into files of temporary directories and reads them back
 * through a separate connection. The fixture fills one file with ten records whose levels, times
 * and contexts follow from their index, so the expected query results can be worked out from it.
 * Other tests prepare the file themselves, to show what opening does with foreign content, an
 * older layout or a link, and how the handler masks, cuts back and is followed. The secret filter
 * is shared, so a test that adds a secret removes it again.
 */
#include "common/logging/log_db.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <source_location>
#include <thread>

#include "common/logging/secret_filter.hpp"
#include "common/testing/temp_dir.hpp"

namespace kelm::logging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_file;

// created and msecs are set as a pair: a time of 3.2567 gives 3256 ms, of which % 1000 leaves 256.
LogRecord record_at(int level, const std::string& message, double created, types::Map context = {}) {
  LogRecord r = make_record("db", level, std::source_location::current(), message);
  r.created = created;
  r.msecs = static_cast<int>(static_cast<std::int64_t>(created * 1000) % 1000);
  r.context = std::move(context);
  return r;
}

// Runs SQL on the file through a connection of its own.
void sql(const fs::path& path, const char* statement) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, statement, nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

std::vector<std::string> messages(const std::vector<LogRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.message);
  return out;
}

class LogDbTest : public ::testing::Test {
 protected:
  // Ten records a second apart from t0: levels cycle through the table, every third one logged
  // while serving 192.168.20.101.
  void SetUp() override {
    // The handler lives only inside SetUp; its destructor joins the writer and writes the queue,
    // so the file is complete when a test opens it.
    SQLiteHandler handler(path());
    for (int i = 0; i < 10; ++i) {
      types::Map context{{"logger", "db"}};
      if (i % 3 == 0) context.insert_or_assign("client_address", "192.168.20.101");
      // The fraction has more digits than the table keeps, so the tests can see the truncation to
      // .256. Only record 4 contains a percent sign, for the search test.
      LogRecord r = record_at(kLevels[i], "message " + std::to_string(i) + (i == 4 ? " 100% done" : ""),
                              kT0 + i + 0.2567, context);
      handler.handle(r);
    }
  }
  fs::path path() const { return dir_ / "log.db"; }

  static constexpr double kT0 = 1'700'000'000;
  // INFO stands at index 3 and again at 9, so a query by severity must return record 9 behind the
  // more severe ones.
  static constexpr int kLevels[10] = {SECRET, TRACE, DEBUG, INFO, NOTICE, WARNING, ERROR, CRITICAL, ESSENTIAL, INFO};
  TempDir dir_;
};

TEST_F(LogDbTest, RecordsComeBackWithTheirFields) {
  SQLiteLogDatabase db(path());
  const auto records = db.get_records({});
  ASSERT_EQ(records.size(), 10u);
  const LogRecord& r = records[3];
  EXPECT_EQ(r.name, "");
  EXPECT_EQ(r.levelno, INFO);
  EXPECT_EQ(r.levelname, "INFO");
  EXPECT_EQ(r.kelmlevel, LOG_INFO);
  EXPECT_EQ(r.message, "message 3");
  EXPECT_EQ(r.filename, "log_db_test.cpp");
  EXPECT_EQ(r.pathname, "log_db_test.cpp");
  EXPECT_GT(r.lineno, 0);
  EXPECT_EQ(r.process, ::getpid());
  EXPECT_DOUBLE_EQ(r.created, kT0 + 3.256);  // whole milliseconds, truncated
  EXPECT_EQ(r.msecs, 256);
  EXPECT_EQ(types::Value(r.context), types::Value(types::Map{{"logger", "db"}, {"client_address", "192.168.20.101"}}));
  EXPECT_TRUE(records[1].context.contains("logger"));
}

TEST_F(LogDbTest, QueriesSelectByTimeLevelProcessContextAndText) {
  struct Case {
    std::string name;
    LogRecordQuery query;
    std::vector<std::string> expected;
  };
  const auto m = [](std::initializer_list<int> ids) {
    std::vector<std::string> out;
    for (const int i : ids) out.push_back("message " + std::to_string(i) + (i == 4 ? " 100% done" : ""));
    return out;
  };
  // kelm level 2 is internal 80 and matches records 7 and 8 but not 9, which is INFO. The limits
  // 2.2567 and 4.2567 are cut to the same milliseconds as the stored times, which is why both ends
  // match. In message_1 an unescaped underscore would match the space of "message 1".
  const std::vector<Case> cases = {
      {"kelm level 6 is INFO and more severe", {.max_level = 6}, m({3, 4, 5, 6, 7, 8, 9})},
      {"internal value 40 likewise", {.max_level = INFO}, m({3, 4, 5, 6, 7, 8, 9})},
      {"newest three, oldest first", {.max_records = 3}, m({7, 8, 9})},
      {"newest two of the severe ones", {.max_level = 2, .max_records = 2}, m({7, 8})},
      {"since and until are inclusive", {.since = kT0 + 2.2567, .until = kT0 + 4.2567}, m({2, 3, 4})},
      {"local date-times and time points count too",
       {.since = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'008'256)),
        .until = LocalDateTime{2100, 1, 1}},
       m({8, 9})},
      {"the client address in the context", {.context = {{"client_address", "192.168.20.101"}}}, m({0, 3, 6, 9})},
      {"two context keys", {.context = {{"client_address", "192.168.20.101"}, {"logger", "other"}}}, m({})},
      {"another process", {.pid = ::getpid() + 1}, m({})},
      {"this process", {.pid = ::getpid(), .max_records = 1}, m({9})},
      {"search text is taken literally", {.search = "100%"}, m({4})},
      {"search wildcards match nothing else", {.search = "message_1"}, m({})},
      {"a quote in the search is harmless", {.search = "' OR 1=1 --"}, m({})},
  };
  SQLiteLogDatabase db(path());
  for (const auto& c : cases) EXPECT_EQ(messages(db.get_records(c.query)), c.expected) << c.name;
}

TEST_F(LogDbTest, TheSinkCanStopEarly) {
  SQLiteLogDatabase db(path());
  int seen = 0;
  db.get_records({}, [&](LogRecord&) { return ++seen < 4; });
  EXPECT_EQ(seen, 4);
}

TEST_F(LogDbTest, LinesAreFormattedPlainOrColouredWithSecretsMasked) {
  SQLiteLogDatabase db(path());
  const LogRecordQuery last{.max_records = 1};
  EXPECT_EQ(db.get_lines(last, {.format = "%(levelname)s %(contextstring)s %(message)s"}),
            std::vector<std::string>{"INFO 192.168.20.101 message 9"});
  const auto plain = db.get_lines(last);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_NE(plain[0].find("[6] ["), std::string::npos) << plain[0];
  EXPECT_NE(plain[0].find(".256] [192.168.20.101 ] message 9   (log_db_test.cpp:"), std::string::npos) << plain[0];
  const auto colored = db.get_lines(last, {.colored = true});
  ASSERT_EQ(colored.size(), 1u);
  EXPECT_TRUE(colored[0].starts_with("\x1b[1;37m[6] [")) << colored[0];

  // The text was stored unmasked and becomes a secret only now, so the masking seen here happens
  // while formatting.
  secret_filter().add_secrets({"message 9"});
  EXPECT_EQ(db.get_lines(last, {.format = "%(message)s"}), std::vector<std::string>{"***secret***"});
  secret_filter().remove_secrets({"message 9"});
}

TEST_F(LogDbTest, DeleteRecordsByTimeByNumberOrBoth) {
  struct Case {
    std::optional<LogTime> until;
    std::optional<std::int64_t> keep;
    std::size_t left;
    std::string first_left;
  };
  // A limit of 4.2567 covers records 0 to 4. Keeping 8 spares records 2 to 9, so with both
  // conditions only 0 and 1 go and message 2 comes first.
  const Case cases[] = {
      {kT0 + 4.2567, std::nullopt, 5, "message 5"},
      {std::nullopt, 3, 3, "message 7"},
      {kT0 + 4.2567, 8, 8, "message 2"},  // only records that meet both conditions go
      {std::nullopt, std::nullopt, 0, ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Deleting changes the file, so each case works on its own copy; the fixture's handler is
    // closed by then and nothing writes to the original.
    fs::copy_file(path(), dir / "copy.db");
    SQLiteLogDatabase db(dir / "copy.db");
    db.delete_records(c.until, c.keep);
    const auto left = db.get_records({});
    EXPECT_EQ(left.size(), c.left);
    if (!left.empty()) {
      EXPECT_EQ(left.front().message, c.first_left);
    }
  }
}

TEST_F(LogDbTest, AClosedDatabaseRefusesReadsAndDeletes) {
  SQLiteLogDatabase db(path());
  db.close();
  db.close();
  try {
    db.get_records({});
    FAIL() << "no error";
  } catch (const LoggingError& e) {
    EXPECT_STREQ(e.what(), "SQLite database connection is not initialized");
  }
  EXPECT_THROW(db.delete_records(), LoggingError);
}

TEST(LogDbOpenTest, AFileThatIsNoDatabaseIsReplaced) {
  TempDir dir;
  // The content lacks the SQLite file header, so opening fails with SQLITE_NOTADB, removes the
  // file and begins anew.
  write_file(dir / "log.db", std::string(4096, 'x'));
  SQLiteLogDatabase db(dir / "log.db");
  EXPECT_TRUE(db.get_records({}).empty());
}

TEST(LogDbOpenTest, AnOlderLayoutWithoutProcessIdsIsDropped) {
  TempDir dir;
  // The missing pid column is what marks the layout as old, and the stored row goes with the
  // dropped table.
  sql(dir / "log.db",
      "CREATE TABLE log_records (id INTEGER PRIMARY KEY, timestamp_ms INTEGER, level INTEGER, message TEXT, "
      "filename TEXT, line_number INTEGER, context TEXT);"
      "INSERT INTO log_records VALUES (1, 0, 40, 'old', 'x.cpp', 1, NULL);");
  SQLiteLogDatabase db(dir / "log.db");
  EXPECT_TRUE(db.get_records({}).empty());
  SQLiteHandler handler(dir / "log.db");
  LogRecord r = record_at(INFO, "new", 1.0);
  handler.handle(r);
  // Writes the queued row in this thread, so the read below need not wait for the writer.
  handler.flush();
  EXPECT_EQ(messages(db.get_records({})), std::vector<std::string>{"new"});
}

TEST(LogDbOpenTest, FailuresToOpenNameThePath) {
  TempDir dir;
  // SQLite creates a missing file but no directories.
  const fs::path missing = dir / "no" / "such" / "log.db";
  try {
    SQLiteLogDatabase db(missing);
    FAIL() << "no error";
  } catch (const LoggingError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Failed to connect to SQLite database at " + missing.string() + ": "))
        << e.what();
  }
  // A planted link is not followed.
  write_file(dir / "elsewhere", "");
  // The target is an empty file, which SQLite would accept as a new database, so the refusal can
  // only come from the link.
  fs::create_symlink(dir / "elsewhere", dir / "link.db");
  EXPECT_THROW(SQLiteLogDatabase(dir / "link.db"), LoggingError);
}

TEST(SQLiteHandlerTest, SecretsAreNeverStoredAndExceptionsAreDropped) {
  TempDir dir;
  secret_filter().add_secrets({"stored-secret"});
  {
    // Leaving the block closes the handler, which writes the queued row before the file is read.
    SQLiteHandler handler(dir / "log.db", 0, 0.01, 60.0, SECRET);
    LogRecord r = record_at(SECRET, "key stored-secret", 1.0);
    r.exc_text = "ValueError: stored-secret";
    handler.handle(r);
  }
  // Removed before reading, so the masked text found below was stored that way and not masked on
  // the way out.
  secret_filter().remove_secrets({"stored-secret"});
  SQLiteLogDatabase db(dir / "log.db");
  const auto records = db.get_records({});
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "key ***secret***");
  EXPECT_EQ(records[0].exc_text, "");
  EXPECT_TRUE(records[0].context.empty());
}

TEST(SQLiteHandlerTest, TheWriterThreadWritesAndCutsTheTableBack) {
  TempDir dir;
  SQLiteHandler handler(dir / "log.db", 100, 0.01, 0.05);
  for (int i = 0; i < 250; ++i) {
    LogRecord r = record_at(INFO, "r" + std::to_string(i), 1.0 + i);
    handler.handle(r);
  }
  SQLiteLogDatabase db(dir / "log.db");
  std::vector<LogRecord> records;
  // Polls up to 200 times 20 ms, about 4 seconds, as the writer works at its own pace. The count
  // alone could also fit an early batch, so the last message must be r249 too.
  for (int tries = 0; tries < 200; ++tries) {
    std::this_thread::sleep_for(20ms);
    records = db.get_records({});
    // The table holds 100 records also between two batches of the writer.
    if (records.size() == 100 && records.back().message == "r249") break;
  }
  ASSERT_EQ(records.size(), 100u);
  // Of 250 records the newest 100 stay, so r0 to r149 are gone.
  EXPECT_EQ(records.front().message, "r150");
  EXPECT_EQ(records.back().message, "r249");

  // After close, records are ignored.
  handler.close();
  LogRecord late = record_at(INFO, "late", 1000.0);
  handler.handle(late);
  EXPECT_EQ(db.get_records({}).size(), 100u);
}

TEST(SQLiteHandlerTest, FollowingYieldsNewRecordsUntilTheTimeout) {
  TempDir dir;
  SQLiteHandler handler(dir / "log.db");
  LogRecord before = record_at(INFO, "before", 1.0);
  handler.handle(before);
  // Puts the first record into the file before following starts, so the first read finds it.
  handler.flush();

  SQLiteLogDatabase db(dir / "log.db");
  std::thread writer([&] {
    // The delay lets the first read finish and leaves ample time before the 1 second time-out, so
    // the record is found by polling.
    std::this_thread::sleep_for(300ms);
    LogRecord r = record_at(WARNING, "meanwhile", 2.0);
    handler.handle(r);
    // DEBUG is 30 and the query asks for 40 and above, so this row changes the file without
    // reaching the sink.
    LogRecord quiet = record_at(DEBUG, "too verbose", 3.0);
    handler.handle(quiet);
  });
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> seen;
  db.get_records({.max_level = LOG_INFO, .follow = true, .timeout = 1.0}, [&](LogRecord& r) {
    seen.push_back(r.message);
    return true;
  });
  const auto took = std::chrono::steady_clock::now() - start;
  writer.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"before", "meanwhile"}));
  // The sink never stops the read, so the call lasts until the time-out of 1 second; the bounds
  // leave some room for timing.
  EXPECT_GE(took, 950ms);
  EXPECT_LT(took, 1500ms);
}

}  // namespace
}  // namespace kelm::logging
