#pragma once
// Handlers (log outputs): each has a level, filters, a formatter, an optional name and an error
// routine. The logger calls `handle` for every record at or above the handler's level; `handle`
// runs the filters and then `emit` under the handler's lock, so a handler writes one record at a
// time. A failure in `emit` goes to `handle_error`, never to the code that logged.
//
// An output kind derives from Handler and implements `emit` (usually `write(format(record))`).
// Outputs that write on a thread of their own copy the record in `emit`.

#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "common/logging/filter.hpp"
#include "common/logging/formatter.hpp"
#include "common/logging/levels.hpp"
#include "common/logging/record.hpp"

namespace kelm::logging {

class Handler {
 public:
  explicit Handler(int level = NOTSET) : level_(level) {}
  virtual ~Handler() = default;
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  int level() const { return level_.load(std::memory_order_relaxed); }
  void set_level(int level) { level_.store(level, std::memory_order_relaxed); }

  std::string name() const;
  void set_name(std::string name);

  // Null means a plain formatter with the format "%(message)s".
  std::shared_ptr<Formatter> formatter() const { return formatter_.load(std::memory_order_acquire); }
  void set_formatter(std::shared_ptr<Formatter> formatter) { formatter_.store(std::move(formatter), std::memory_order_release); }

  void add_filter(std::shared_ptr<Filter> filter) { filters_.add(std::move(filter)); }
  void remove_filter(const Filter* filter) { filters_.remove(filter); }
  std::shared_ptr<const std::vector<std::shared_ptr<Filter>>> filters() const { return filters_.snapshot(); }

  // Filters, then emit under the lock; returns whether the record passed the filters.
  bool handle(LogRecord& record) noexcept;

  // The record as text by the formatter. Rethrows the record's message_error: a message whose
  // template and arguments did not fit is reported through the error routine, not written.
  std::string format(LogRecord& record) const;

  virtual void flush() {}
  virtual void close() {}

  // The error routine: reports the failure on standard error (handle_log_exception) and lets the
  // program go on.
  virtual void handle_error(const LogRecord& record, std::exception_ptr error) noexcept;

 protected:
  virtual void emit(LogRecord& record) = 0;
  // Held while `emit` runs; outputs take it in `close` and `flush` so that they never close a
  // file under a record being written.
  std::mutex& emit_mutex() { return emit_mutex_; }

 private:
  std::atomic<int> level_;
  mutable std::mutex name_mutex_;
  std::string name_;
  std::atomic<std::shared_ptr<Formatter>> formatter_;
  SharedList<Filter> filters_;
  std::mutex emit_mutex_;
};

// Writes each formatted record and a line feed to a C stream (standard error by default) and
// flushes it. The stream is not owned.
class StreamHandler : public Handler {
 public:
  explicit StreamHandler(std::FILE* stream = stderr, int level = NOTSET) : Handler(level), stream_(stream) {}
  std::FILE* stream() const { return stream_; }
  void flush() override;

 protected:
  void emit(LogRecord& record) override;

 private:
  std::FILE* stream_;
};

}  // namespace kelm::logging
