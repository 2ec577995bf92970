#pragma once
// The log database: records kept in an SQLite file, beside or instead of a text file, and read
// back filtered, as formatted lines, or by following new records as they arrive.
//
// Table log_records: id (insertion order), timestamp_ms (creation time in whole milliseconds),
// level (internal value), message (merged, secrets always masked), filename, line_number, pid
// (the writing process; several processes may share the file) and context (JSON, null when
// empty). Exception texts are not stored.
//
// One connection per object, usable from every thread of the process; reads, inserts and
// deletions hold the object's lock. Every value reaches SQL as a bound parameter.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "common/logging/handler.hpp"
#include "common/logging/levels.hpp"
#include "common/logging/record.hpp"

struct sqlite3;

namespace kelm::logging {

// The failures of the log database.
class LoggingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A date and time without time zone, which counts as local time.
struct LocalDateTime {
  int year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int microsecond = 0;
};

// A point in time for the reading functions: seconds since the epoch (with fraction), a time
// point, or a local date-time.
using LogTime = std::variant<double, std::chrono::system_clock::time_point, LocalDateTime>;
// Whole milliseconds since the epoch, truncated.
std::int64_t log_time_ms(const LogTime& time);

// What get_records and get_lines select. Unset members select everything.
struct LogRecordQuery {
  std::optional<LogTime> since{};  // timestamp at or after
  std::optional<LogTime> until{};  // timestamp at or before
  // Records at this verbosity or more severe: an internal value, or a kelm level below 10.
  std::optional<int> max_level{};
  std::optional<std::int64_t> pid{};
  // Each key's value in the stored context must equal the given text.
  std::vector<std::pair<std::string, std::string>> context{};
  std::optional<std::string> search{};  // the message contains this text
  // The newest so many matching records (still yielded oldest first).
  std::optional<std::int64_t> max_records{};
  // Go on yielding records as they are written, until `timeout` seconds have passed since the
  // call began (without a timeout, until the sink returns false).
  bool follow = false;
  std::optional<double> timeout{};
};

struct LogLineFormat {
  // Default: DEFAULT_COLORED_FORMAT when colored, else DEFAULT_FORMAT.
  std::optional<std::string> format{};
  std::string datefmt = std::string(DATETIME_FORMAT);
  bool colored = false;
};

class SQLiteLogDatabase {
 public:
  // Opens or creates the database; a file that is no database is replaced by a new one. Throws
  // LoggingError "Failed to connect to SQLite database at <path>: <failure>". A symbolic link in
  // the last component of the path is refused.
  explicit SQLiteLogDatabase(std::filesystem::path db_path);
  virtual ~SQLiteLogDatabase();
  SQLiteLogDatabase(const SQLiteLogDatabase&) = delete;
  SQLiteLogDatabase& operator=(const SQLiteLogDatabase&) = delete;

  const std::filesystem::path& db_path() const { return db_path_; }

  // Hands each selected record to the sink, oldest first, until the sink returns false. The
  // records have an empty logger name, the stored file name as path and file name, and the
  // stored context. A row that cannot be turned into a record is skipped. A closed database
  // fails with LoggingError "SQLite database connection is not initialized".
  using RecordSink = std::function<bool(LogRecord&)>;
  void get_records(const LogRecordQuery& query, const RecordSink& sink);
  std::vector<LogRecord> get_records(const LogRecordQuery& query);

  // The same records as formatted lines (secrets masked).
  using LineSink = std::function<bool(const std::string&)>;
  void get_lines(const LogRecordQuery& query, const LogLineFormat& line_format, const LineSink& sink);
  std::vector<std::string> get_lines(const LogRecordQuery& query, const LogLineFormat& line_format = {});

  // Deletes the records up to `until` and, with `keep_number`, all but the newest `keep_number`;
  // both together delete only the records that meet both; neither deletes every record.
  void delete_records(std::optional<LogTime> until = std::nullopt,
                      std::optional<std::int64_t> keep_number = std::nullopt);

  // Writes pending rows; the plain database has none.
  virtual void flush() {}
  // Closes the connection; failures are ignored.
  virtual void close();

 protected:
  // The connection, or null once closed; use it under the lock.
  sqlite3* connection() const { return db_; }
  std::recursive_mutex& db_mutex() const { return mutex_; }

 private:
  void open();
  sqlite3* require_connection() const;

  std::filesystem::path db_path_;
  sqlite3* db_ = nullptr;
  mutable std::recursive_mutex mutex_;
};

// The database output: records are queued by the logging threads and written by one writer
// thread every `flush_interval` seconds; with `max_records` above 0 the table is cut back to the
// newest `max_records` rows every `truncate_interval` seconds. The masking of secrets does not
// depend on the output's level: a secret is never stored.
class SQLiteHandler : public Handler, public SQLiteLogDatabase {
 public:
  explicit SQLiteHandler(std::filesystem::path db_path, std::int64_t max_records = 0, double flush_interval = 0.01,
                         double truncate_interval = 60.0, int level = NOTSET);
  ~SQLiteHandler() override;

  std::int64_t max_records() const { return max_records_; }

  // Inserts every queued row in one transaction; a failure is thrown unless the handler is
  // stopping, when the rows are dropped (and reported).
  void flush() override;
  // Stops the writer thread, writes what is queued and closes the database. Records that come
  // later are ignored.
  void close() override;

 protected:
  void emit(LogRecord& record) override;

 private:
  struct Row {
    std::int64_t timestamp_ms;
    int level;
    std::string message;
    std::string filename;
    int line_number;
    std::optional<std::string> context;
  };

  void run_writer();

  const std::int64_t max_records_;
  const std::chrono::duration<double> flush_interval_;
  const std::chrono::duration<double> truncate_interval_;
  const std::int64_t pid_;

  std::mutex queue_mutex_;
  std::condition_variable wake_;
  std::deque<Row> queue_;
  bool stopping_ = false;  // under queue_mutex_
  std::mutex close_mutex_;
  bool closed_ = false;  // under close_mutex_
  std::thread writer_;
};

}  // namespace kelm::logging
