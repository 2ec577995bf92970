#pragma once
// The log record: one per log call that passes the logger's level test. It is created and
// passed through filters, handlers and formatters on the calling thread; filters and formatters
// may fill in fields (context, contextstring, asctime, colours). A handler that queues records
// for another thread copies them.

#include <exception>
#include <source_location>
#include <string>
#include <string_view>

#include "common/logging/task_secrets.hpp"
#include "common/types/value.hpp"

namespace kelm::logging {

struct LogRecord {
  std::string name;       // logger name
  int levelno = 0;        // internal value
  std::string levelname;  // one of the ten names, or "Level <n>"
  int kelmlevel = 0;      // kelm level, or levelno when the level is not in the table

  // Source location of the statement that called the logger.
  std::string pathname;
  std::string filename;  // base name of pathname
  std::string module;    // filename without extension
  std::string funcName;
  int lineno = 0;

  double created = 0;          // seconds since the epoch
  int msecs = 0;               // whole milliseconds of created, 0..999
  double relativeCreated = 0;  // milliseconds since logging was first used
  long thread = 0;             // kernel thread id
  std::string threadName;
  int process = 0;
  std::string processName;
  std::string taskName;

  // The message with its arguments merged; the bare template when they did not fit, and then
  // message_error holds that failure (handlers that format the record report it instead).
  std::string message;
  std::exception_ptr message_error;
  // "<kind>: <text>" of an exception logged with the record; formatters append it on its own line.
  std::string exc_text;
  // The call stack at the log call, when the call asked for it (`stack_info`); empty otherwise.
  std::string stack_info;

  types::Map context;         // filled by the context filter
  std::string contextstring;  // filled by the context formatter
  std::string asctime;        // filled by formatters whose format uses it
  types::Map extra;           // further named fields that handlers set for formats (log_color, reset)
  // The secrets of the task that logged the record (its request's credentials), masked beside
  // the process-wide ones wherever the record is formatted, on whichever thread.
  TaskSecrets secrets;

  // The record's fields as a map, for failure reports and transport.
  types::Map to_map() const;
};

// Builds a record stamped with the current time, thread and process.
LogRecord make_record(std::string_view logger_name, int level, const std::source_location& location,
                      std::string message);

// "<kind>: <message>" of an exception: the system's class name for its own errors, else the C++
// type name; "unknown exception" for things that are no std::exception.
std::string exception_text(const std::exception_ptr& error);

}  // namespace kelm::logging
