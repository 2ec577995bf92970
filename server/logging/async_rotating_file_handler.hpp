#pragma once
// A log file of the manager's stream reader: one per open log file ("vozarerid.log" and one per
// client address). Records are written from the reader's event loop without blocking it (the
// file work runs in the loop's thread pool), and a task of its own tests the file's size every
// rollover check interval (60 s) and rotates it, keeping `keep_rotated` numbered predecessors:
// "<file>.1" is the newest, "<file>.<keep_rotated>" the oldest.
//
// Every call must come from the reader's event loop. Records and rotations exclude each other
// through one asynchronous lock, so a record written during a rotation waits for it and lands
// in the new file. The file is opened by the first record, never through a symbolic link in its
// last component (the file name holds a client's address, and the directory is shared).
//
// Created closed; closed for good by `close` (the reader opens a new object for the next record
// of that path). Destroying the object closes it.

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/logging/context_secret_formatter.hpp"
#include "common/logging/record.hpp"

namespace kelm::logging {
class KELMLogger;
}

namespace vozarerid::logging {

// The "vozarerid.general" logger: where the log files and the log stream reader report their own
// failures.
kelm::logging::KELMLogger& general_logger();

// Owner and group that rotated and new files get; an empty name leaves that part alone.
struct LogFileOwner {
  std::string user;   // the user of option run-as-user
  std::string group;  // the administrators' group of the global configuration
};

class AsyncRotatingFileHandler;

// Called with the file, the record and the failure of a write.
using FileErrorHandler = std::function<void(AsyncRotatingFileHandler& file, const kelm::logging::LogRecord& record,
                                            std::exception_ptr error)>;

struct RotatingLogFileSettings {
  std::filesystem::path filename{};
  std::shared_ptr<const kelm::logging::ContextSecretFormatter> formatter{};
  // Seconds a file may go without records before the reader closes it; 0: stays open.
  double active_lifetime = 0;
  std::uint64_t max_bytes = 0;  // 0: no size limit
  int keep_rotated = 0;
  LogFileOwner owner{};
  FileErrorHandler error_handler{};
};

class AsyncRotatingFileHandler {
 public:
  static constexpr std::chrono::seconds kRolloverCheckInterval{60};
  // The pause after a rotation that failed, before the next test.
  static constexpr std::chrono::seconds kFailedRolloverRetryInterval{300};

  // Made on the reader's event loop `loop`; blocking file work runs on `pool`. Starts the
  // periodic test and sets last_used; the file is not opened yet.
  AsyncRotatingFileHandler(
      boost::asio::any_io_executor loop, boost::asio::any_io_executor pool, RotatingLogFileSettings settings,
      std::chrono::steady_clock::duration rollover_check_interval = kRolloverCheckInterval,
      std::chrono::steady_clock::duration failed_rollover_retry_interval = kFailedRolloverRetryInterval);
  ~AsyncRotatingFileHandler();
  AsyncRotatingFileHandler(const AsyncRotatingFileHandler&) = delete;
  AsyncRotatingFileHandler& operator=(const AsyncRotatingFileHandler&) = delete;

  const std::filesystem::path& filename() const;
  double active_lifetime() const;
  std::chrono::steady_clock::time_point last_used() const;

  // The reader changes these on reload.
  void set_max_bytes(std::uint64_t max_bytes);
  void set_keep_rotated(int keep_rotated);
  void set_formatter(std::shared_ptr<const kelm::logging::ContextSecretFormatter> formatter);
  std::uint64_t max_bytes() const;
  int keep_rotated() const;

  // Under the rollover lock: sets last_used and appends the formatted record and a line feed,
  // opening the file at the first record. A failure goes to handle_error. Records that come
  // after close are ignored.
  boost::asio::awaitable<void> emit(kelm::logging::LogRecord& record);
  // Calls the error routine, when one was given.
  void handle_error(const kelm::logging::LogRecord& record, std::exception_ptr error);

  // True when the file is missing (removed or moved away from outside) or, with a maximum size
  // above 0, at least that large.
  boost::asio::awaitable<bool> should_rollover();
  // Rotates now, under the rollover lock.
  boost::asio::awaitable<void> do_rollover();

  // The failure of the last periodic rotation, or null.
  std::exception_ptr last_rollover_failure() const;

  // Ends the periodic test; when the file was opened, closes it in the background (after a
  // record or rotation in progress) and returns at once.
  void close();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vozarerid::logging
