/*
 * Keeps log records in an SQLite table and reads them back by query. Logging threads put rows into
 * a queue in memory, one writer thread moves them to the table in batches, and close() writes the
 * rest. Readers build a WHERE clause with bound values, copy the matching rows out under the
 * connection lock and pass them to a sink once that lock is released. Following repeats the read
 * whenever the file's modification time changes.
 */
#include "common/logging/log_db.hpp"

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <ctime>

#include "common/logging/context_secret_formatter.hpp"
#include "common/logging/formatter.hpp"
#include "common/logging/log_exception.hpp"
#include "common/logging/secret_filter.hpp"
#include "common/types/json.hpp"

namespace kelm::logging {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kNotInitialized = "SQLite database connection is not initialized";
// get_records reads these columns by position, from id at 0 to context at 7, so a change of order
// here must be made there too.
constexpr std::string_view kColumns = "id, timestamp_ms, level, message, filename, line_number, pid, context";
constexpr auto kFollowPollInterval = std::chrono::milliseconds(200);
// As long as a writer of another process may hold the file before a statement gives up.
constexpr int kBusyTimeoutMs = 5000;

// An SQLite failure with its result code, so that opening can tell a file that is no database.
class SqliteFailure : public std::runtime_error {
 public:
  SqliteFailure(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

[[noreturn]] void fail(sqlite3* db, int code) {
  throw SqliteFailure(code, db ? sqlite3_errmsg(db) : sqlite3_errstr(code));
}

void exec(sqlite3* db, const char* sql) {
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) fail(db, rc);
}

using Parameter = std::variant<std::int64_t, std::string>;

// Owns one prepared statement and finalizes it on every way out, an exception included. SQLite
// numbers parameters from 1 but result columns from 0, and the methods keep both conventions.
class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql) : db_(db) {
    const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
    // A failed prepare leaves stmt_ null, so nothing leaks although the destructor does not run
    // for an object whose constructor throws.
    if (rc != SQLITE_OK) fail(db, rc);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  void bind(int index, const Parameter& value) {
    int rc = SQLITE_OK;
    if (const auto* i = std::get_if<std::int64_t>(&value)) {
      rc = sqlite3_bind_int64(stmt_, index, *i);
    } else {
      const auto& text = std::get<std::string>(value);
      rc = sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) fail(db_, rc);
  }
  void bind_null(int index) {
    if (const int rc = sqlite3_bind_null(stmt_, index); rc != SQLITE_OK) fail(db_, rc);
  }
  void bind_all(const std::vector<Parameter>& values) {
    for (std::size_t i = 0; i < values.size(); ++i) bind(static_cast<int>(i + 1), values[i]);
  }

  // True while a row is available.
  bool step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(db_, rc);
  }
  void reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

  std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
  bool is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  std::string text(int column) const {
    // The text is fetched before its length, because the fetch may convert the value. NULL becomes
    // an empty string, so a caller that must tell them apart asks is_null() first.
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return data ? std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))) : std::string();
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

struct StoredRow {
  std::int64_t id = 0;
  std::int64_t timestamp_ms = 0;
  std::int64_t level = 0;
  std::string message;
  std::string filename;
  std::int64_t line_number = 0;
  std::int64_t pid = 0;
  std::optional<std::string> context;
};

// The record of a stored row; throws for a row that cannot be one (a context that is no JSON map).
LogRecord to_record(const StoredRow& row) {
  LogRecord r;
  r.levelno = static_cast<int>(row.level);
  r.levelname = level_name(r.levelno);
  r.kelmlevel = kelm_level(r.levelno);
  r.pathname = row.filename;
  r.filename = row.filename;
  r.module = row.filename.substr(0, row.filename.rfind('.'));
  r.lineno = static_cast<int>(row.line_number);
  r.created = static_cast<double>(row.timestamp_ms) / 1000.0;
  // The remainder of a negative time is negative in C++, so it is shifted into 0 to 999: -1 ms
  // gives -1, then 999, and the last % leaves 999.
  r.msecs = static_cast<int>(((row.timestamp_ms % 1000) + 1000) % 1000);
  r.process = static_cast<int>(row.pid);
  r.message = row.message;
  if (row.context) {
    types::Value context = types::json_decode(*row.context);
    if (!context.is_map()) throw LoggingError("stored context is no map");
    r.context = std::move(context.as_map());
  }
  return r;
}

// Escapes the wildcards of LIKE, so that a search finds the text as it is.
std::string like_pattern(std::string_view search) {
  // The outer wildcards stay active while those in the text get a backslash: 100% becomes %100\%%.
  // The backslash itself is escaped too, and the query must name it with ESCAPE.
  std::string out = "%";
  for (const char c : search) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

std::optional<struct timespec> modification_time(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_mtim;
}

bool same_time(const std::optional<struct timespec>& a, const std::optional<struct timespec>& b) {
  // Two missing times count as equal, while a file that appears or vanishes counts as a change.
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->tv_sec == b->tv_sec && a->tv_nsec == b->tv_nsec);
}

std::string failure_text(const std::exception& e) { return e.what(); }

}  // namespace

std::int64_t log_time_ms(const LogTime& time) {
  // The cast cuts towards zero, so 2.2567 seconds gives 2256 ms.
  if (const auto* seconds = std::get_if<double>(&time)) return static_cast<std::int64_t>(*seconds * 1000.0);
  if (const auto* point = std::get_if<std::chrono::system_clock::time_point>(&time)) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(point->time_since_epoch()).count();
  }
  const auto& local = std::get<LocalDateTime>(time);
  std::tm tm{};
  tm.tm_year = local.year - 1900;
  tm.tm_mon = local.month - 1;
  tm.tm_mday = local.day;
  tm.tm_hour = local.hour;
  tm.tm_min = local.minute;
  tm.tm_sec = local.second;
  // A negative value leaves it to mktime to find out whether summer time holds at that local time.
  tm.tm_isdst = -1;
  const std::time_t seconds = std::mktime(&tm);
  return static_cast<std::int64_t>(seconds) * 1000 + local.microsecond / 1000;
}

SQLiteLogDatabase::SQLiteLogDatabase(fs::path db_path) : db_path_(std::move(db_path)) {
  try {
    open();
  } catch (const std::exception& e) {
    // The destructor does not run when the constructor throws, so a half-opened connection has to
    // be closed here.
    close();
    throw LoggingError(
        fmt::format("Failed to connect to SQLite database at {}: {}", db_path_.string(), failure_text(e)));
  }
}

SQLiteLogDatabase::~SQLiteLogDatabase() { SQLiteLogDatabase::close(); }

void SQLiteLogDatabase::open() {
  constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW;
  // At most two rounds: a file that is no database is removed once, and a second such failure goes
  // to the caller.
  for (int attempt = 0;; ++attempt) {
    try {
      const int rc = sqlite3_open_v2(db_path_.c_str(), &db_, kFlags, nullptr);
      if (rc != SQLITE_OK) fail(db_, rc);
      sqlite3_busy_timeout(db_, kBusyTimeoutMs);
      exec(db_, "PRAGMA synchronous = EXTRA");
      // An older layout without the writer's process id is dropped.
      bool table = false;
      bool pid_column = false;
      {
        // A missing table yields no rows, which leaves table false and skips the drop. The block
        // finalizes the query before DROP TABLE, which would fail while a read of the table is
        // open.
        Statement columns(db_, "SELECT name FROM pragma_table_info('log_records')");
        while (columns.step()) {
          table = true;
          pid_column = pid_column || columns.text(0) == "pid";
        }
      }
      if (table && !pid_column) exec(db_, "DROP TABLE log_records");
      break;
    } catch (const SqliteFailure& e) {
      if (e.code() != SQLITE_NOTADB || attempt > 0) throw;
      // Not a database: start again with a new file.
      sqlite3_close_v2(db_);
      // Cleared at once, because fs::remove may throw and the constructor would then close the
      // same handle a second time.
      db_ = nullptr;
      fs::remove(db_path_);
    }
  }
  // AUTOINCREMENT never hands out an id again, even after the newest rows are deleted; following
  // new records by id > last_id depends on that.
  exec(db_,
       "CREATE TABLE IF NOT EXISTS log_records ("
       "id INTEGER PRIMARY KEY AUTOINCREMENT, "
       "timestamp_ms INTEGER NOT NULL, "
       "level INTEGER NOT NULL, "
       "message TEXT NOT NULL, "
       "filename TEXT NOT NULL, "
       "line_number INTEGER NOT NULL, "
       "pid INTEGER NOT NULL, "
       "context TEXT)");
  exec(db_, "CREATE INDEX IF NOT EXISTS idx_log_records_timestamp ON log_records (timestamp_ms)");
  exec(db_, "CREATE INDEX IF NOT EXISTS idx_log_records_level ON log_records (level)");
  exec(db_, "CREATE INDEX IF NOT EXISTS idx_log_records_pid ON log_records (pid)");
}

void SQLiteLogDatabase::close() {
  std::lock_guard lock(mutex_);
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

sqlite3* SQLiteLogDatabase::require_connection() const {
  if (!db_) throw LoggingError(std::string(kNotInitialized));
  return db_;
}

// Conditions and parameters grow side by side, so the question marks in the SQL meet their values
// in the same order.
void SQLiteLogDatabase::get_records(const LogRecordQuery& query, const RecordSink& sink) {
  const auto started = SteadyClock::now();
  std::vector<std::string> conditions;
  std::vector<Parameter> parameters;
  if (query.since) {
    conditions.emplace_back("timestamp_ms >= ?");
    parameters.emplace_back(log_time_ms(*query.since));
  }
  if (query.until) {
    conditions.emplace_back("timestamp_ms <= ?");
    parameters.emplace_back(log_time_ms(*query.until));
  }
  if (query.max_level) {
    // More severe levels have higher internal values: a setting of 6 becomes 40 and lets through
    // 40 and above.
    conditions.emplace_back("level >= ?");
    parameters.emplace_back(static_cast<std::int64_t>(level_from_setting(*query.max_level)));
  }
  if (query.pid) {
    conditions.emplace_back("pid = ?");
    parameters.emplace_back(*query.pid);
  }
  // A row without a context or without the key yields NULL, which equals nothing, so it is left
  // out.
  for (const auto& [key, value] : query.context) {
    // The key is a quoted label of the JSON path, so dots in it do not descend.
    conditions.emplace_back("json_extract(context, ?) = ?");
    parameters.emplace_back(fmt::format("$.\"{}\"", key));
    parameters.emplace_back(value);
  }
  if (query.search) {
    conditions.emplace_back("message LIKE ? ESCAPE '\\'");
    parameters.emplace_back(like_pattern(*query.search));
  }

  auto where = [](const std::vector<std::string>& all) {
    std::string out;
    for (const auto& c : all) out += (out.empty() ? " WHERE " : " AND ") + c;
    return out;
  };

  std::int64_t last_id = 0;
  bool first = true;
  for (;;) {
    // Virtual: a handler writes its queued rows here, so a read through the same object finds
    // records logged just before.
    flush();
    // Noted before the read. A write that lands after the query then differs from this time and
    // starts another round, while a time taken later could hide it.
    const auto noted = modification_time(db_path_);
    // Rows are copied out first, so the sink runs without the lock and with the statement
    // finalized; a slow sink does not hold up the writer.
    std::vector<StoredRow> rows;
    {
      std::lock_guard lock(mutex_);
      sqlite3* db = require_connection();
      std::string sql;
      std::vector<Parameter> bound = parameters;
      // The inner query takes the newest rows and the outer one turns them round: of ids 1 to 10
      // with a limit of 3 it picks 10, 9, 8 and returns 8, 9, 10. LIMIT is the last question mark,
      // so its value is bound last.
      if (first && query.max_records) {
        sql = fmt::format("SELECT {0} FROM (SELECT {0} FROM log_records{1} ORDER BY id DESC LIMIT ?) ORDER BY id ASC",
                          kColumns, where(conditions));
        bound.emplace_back(*query.max_records);
      } else if (first) {
        sql = fmt::format("SELECT {} FROM log_records{} ORDER BY id ASC", kColumns, where(conditions));
      } else {
        // Later rounds ask only for rows after the last one seen and ignore max_records, which
        // limits the first read alone. After an empty first read last_id is still 0, below the ids
        // SQLite assigns.
        auto following = conditions;
        following.emplace_back("id > ?");
        bound.emplace_back(last_id);
        sql = fmt::format("SELECT {} FROM log_records{} ORDER BY id ASC", kColumns, where(following));
      }
      try {
        Statement statement(db, sql);
        statement.bind_all(bound);
        while (statement.step()) {
          StoredRow row;
          row.id = statement.integer(0);
          row.timestamp_ms = statement.integer(1);
          row.level = statement.integer(2);
          row.message = statement.text(3);
          row.filename = statement.text(4);
          row.line_number = statement.integer(5);
          row.pid = statement.integer(6);
          if (!statement.is_null(7)) row.context = statement.text(7);
          rows.push_back(std::move(row));
        }
      } catch (const SqliteFailure& e) {
        throw LoggingError(fmt::format("Failed to read log records from {}: {}", db_path_.string(), e.what()));
      }
    }
    for (const auto& row : rows) {
      // Moved on before the conversion, so a skipped row is not fetched again by the next round.
      last_id = row.id;
      LogRecord record;
      try {
        record = to_record(row);
      } catch (const std::exception&) {
        continue;  // a row that is no record is skipped, as documented
      }
      if (!sink(record)) return;
    }
    if (!query.follow) return;
    first = false;

    const auto deadline =
        query.timeout
            ? started + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(*query.timeout))
            : SteadyClock::time_point::max();
    for (;;) {
      const auto now = SteadyClock::now();
      if (now >= deadline) return;
      // The last sleep is cut to what is left, so the wait ends near the deadline instead of up to
      // 200 ms after it.
      std::this_thread::sleep_for(std::min<SteadyClock::duration>(kFollowPollInterval, deadline - now));
      if (!same_time(modification_time(db_path_), noted)) break;
    }
  }
}

std::vector<LogRecord> SQLiteLogDatabase::get_records(const LogRecordQuery& query) {
  std::vector<LogRecord> out;
  get_records(query, [&](LogRecord& record) {
    out.push_back(std::move(record));
    return true;
  });
  return out;
}

// An explicit format wins over both defaults, while colored still picks the formatter class. The
// sink's answer is passed on, so returning false ends the read.
void SQLiteLogDatabase::get_lines(const LogRecordQuery& query, const LogLineFormat& line_format, const LineSink& sink) {
  const std::string format =
      line_format.format.value_or(std::string(line_format.colored ? DEFAULT_COLORED_FORMAT : DEFAULT_FORMAT));
  std::shared_ptr<const Formatter> inner;
  if (line_format.colored) {
    inner = std::make_shared<ColoredFormatter>(format, line_format.datefmt);
  } else {
    inner = std::make_shared<Formatter>(format, line_format.datefmt);
  }
  const ContextSecretFormatter formatter(std::move(inner));
  get_records(query, [&](LogRecord& record) { return sink(formatter.format(record)); });
}

std::vector<std::string> SQLiteLogDatabase::get_lines(const LogRecordQuery& query, const LogLineFormat& line_format) {
  std::vector<std::string> out;
  get_lines(query, line_format, [&](const std::string& line) {
    out.push_back(line);
    return true;
  });
  return out;
}

// The subquery ranks the whole table, not just the rows up to until. With ten rows, until matching
// the oldest five and keep_number 8, the newest eight are spared and only the oldest two go.
void SQLiteLogDatabase::delete_records(std::optional<LogTime> until, std::optional<std::int64_t> keep_number) {
  std::vector<std::string> conditions;
  std::vector<Parameter> parameters;
  if (until) {
    conditions.emplace_back("timestamp_ms <= ?");
    parameters.emplace_back(log_time_ms(*until));
  }
  if (keep_number) {
    conditions.emplace_back("id NOT IN (SELECT id FROM log_records ORDER BY id DESC LIMIT ?)");
    parameters.emplace_back(*keep_number);
  }
  std::string sql = "DELETE FROM log_records";
  for (std::size_t i = 0; i < conditions.size(); ++i) sql += (i == 0 ? " WHERE " : " AND ") + conditions[i];

  std::lock_guard lock(mutex_);
  sqlite3* db = require_connection();
  try {
    Statement statement(db, sql);
    statement.bind_all(parameters);
    statement.step();
  } catch (const SqliteFailure& e) {
    throw LoggingError(fmt::format("Failed to delete log records from {}: {}", db_path_.string(), e.what()));
  }
}

// The thread starts in the body, once the database is open and the members are set, because
// run_writer uses them at once. If opening throws, no thread exists.
SQLiteHandler::SQLiteHandler(fs::path db_path, std::int64_t max_records, double flush_interval,
                             double truncate_interval, int level)
    : Handler(level),
      SQLiteLogDatabase(std::move(db_path)),
      max_records_(max_records),
      flush_interval_(flush_interval),
      truncate_interval_(truncate_interval),
      pid_(static_cast<std::int64_t>(::getpid())) {
  writer_ = std::thread([this] { run_writer(); });
}

// The writer must be joined while the queue and its mutex still exist; the base class destructor
// would come too late.
SQLiteHandler::~SQLiteHandler() { SQLiteHandler::close(); }

// Masking and JSON encoding happen in the logging thread before the row is queued, so the queue
// holds the masked message and its lock covers only the push.
void SQLiteHandler::emit(LogRecord& record) {
  Row row;
  row.timestamp_ms = static_cast<std::int64_t>(record.created * 1000.0);
  row.level = record.levelno;
  row.message = secret_filter().masked(record.message, record.secrets);
  row.filename = record.filename;
  row.line_number = record.lineno;
  if (!record.context.empty()) row.context = types::json_encode(types::Value(record.context));
  std::lock_guard lock(queue_mutex_);
  // Tested under the lock that guards the flag, so no row can slip in behind the final flush of
  // close().
  if (stopping_) return;
  queue_.push_back(std::move(row));
}

// The connection lock is held from the swap to the commit, so two flushes cannot overtake each
// other and ids follow the queue's order. Logging threads wait only for the swap, not for the
// disk.
void SQLiteHandler::flush() {
  std::lock_guard db_lock(db_mutex());
  sqlite3* db = connection();
  if (!db) return;
  std::deque<Row> rows;
  bool stopping = false;
  {
    std::lock_guard lock(queue_mutex_);
    rows.swap(queue_);
    stopping = stopping_;
  }
  if (rows.empty()) return;
  try {
    exec(db, "BEGIN");
    try {
      Statement insert(db,
                       "INSERT INTO log_records (timestamp_ms, level, message, filename, line_number, pid, context) "
                       "VALUES (?, ?, ?, ?, ?, ?, ?)");
      for (const auto& row : rows) {
        insert.bind(1, row.timestamp_ms);
        insert.bind(2, static_cast<std::int64_t>(row.level));
        insert.bind(3, row.message);
        insert.bind(4, row.filename);
        insert.bind(5, static_cast<std::int64_t>(row.line_number));
        insert.bind(6, pid_);
        if (row.context) {
          insert.bind(7, *row.context);
        } else {
          insert.bind_null(7);
        }
        insert.step();
        insert.reset();
      }
      exec(db, "COMMIT");
    } catch (...) {
      // The result of the rollback is ignored, so that the first failure is the one reported.
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  } catch (const std::exception& e) {
    LoggingError error(
        fmt::format("Failed to write {} log records to {}: {}", rows.size(), db_path().string(), e.what()));
    // The destructor reaches this through close(), and an exception there would end the process,
    // so a stopping handler reports instead. The rows have left the queue and are not tried again.
    if (!stopping) throw error;
    handle_log_exception(std::make_exception_ptr(error));
  }
}

void SQLiteHandler::run_writer() {
  // Thread names are at most 15 characters.
  ::prctl(PR_SET_NAME, "SQLiteHandlerWr", 0, 0, 0);
  // The minimum stands for no truncation yet. It is compared on its own, because now minus the
  // minimum would overflow.
  auto last_truncation = SteadyClock::time_point::min();
  const auto interval = std::chrono::duration_cast<SteadyClock::duration>(flush_interval_);
  const auto truncate_every = std::chrono::duration_cast<SteadyClock::duration>(truncate_interval_);
  for (;;) {
    bool pending = false;
    {
      std::unique_lock lock(queue_mutex_);
      // True means stopping, and the rows left are for close() to write. New records do not wake
      // the thread; they wait for the interval to pass, 10 ms by default.
      if (wake_.wait_for(lock, interval, [this] { return stopping_; })) return;
      pending = !queue_.empty();
    }
    // A failed batch is reported and lost; the writer goes on with the records that follow.
    try {
      // Called after the queue lock is released: flush() takes the connection lock first and then
      // the queue lock, and the opposite order could deadlock with another flush.
      if (pending) flush();
      const auto now = SteadyClock::now();
      if (max_records_ > 0 &&
          (last_truncation == SteadyClock::time_point::min() || now - last_truncation >= truncate_every)) {
        // Set before the deletion, so a failing one is tried again after the interval and not in
        // every round.
        last_truncation = now;
        delete_records(std::nullopt, max_records_);
      }
    } catch (...) {
      // An exception that left the thread function would end the process.
      handle_log_exception(std::current_exception());
    }
  }
}

// close_mutex_ is held to the end, so a second caller waits until the first has finished and then
// returns. The steps must keep their order: stop the intake, join the writer, write the rest, drop
// the connection.
void SQLiteHandler::close() {
  std::lock_guard close_lock(close_mutex_);
  if (closed_) return;
  closed_ = true;
  {
    std::lock_guard lock(queue_mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // The writer is at worst inside one SQLite call, which the busy time-out bounds.
  if (writer_.joinable()) writer_.join();
  flush();
  SQLiteLogDatabase::close();
}

}  // namespace kelm::logging
