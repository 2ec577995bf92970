/*
 * Builds a log record from a message, a level and the place of the call, filling in time, thread
 * and process on the calling thread. It also turns a record into a map by field name.
 */
#include "common/logging/record.hpp"

#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "common/exceptions/error_answer.hpp"
#include "common/logging/context.hpp"
#include "common/logging/levels.hpp"

namespace kelm::logging {
namespace {

using Clock = std::chrono::system_clock;

// relativeCreated counts from the first record or first use of logging, whichever comes first.
Clock::time_point start_time() {
  // Set once by the first caller and fixed from then on, also when several threads arrive
  // together.
  static const Clock::time_point start = Clock::now();
  return start;
}
// Makes that first call while static objects are initialised, so the count does not wait for the
// first record.
[[maybe_unused]] const Clock::time_point kStartAtLoad = start_time();

std::string_view base_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string current_thread_name() {
  // Linux thread names take up to 16 bytes with their end mark, so the zeroed 17th byte keeps the
  // text terminated.
  char name[17] = {};
  if (::prctl(PR_GET_NAME, name, 0, 0, 0) != 0) return {};
  return name;
}

}  // namespace

LogRecord make_record(std::string_view logger_name, int level, const std::source_location& location,
                      std::string message) {
  LogRecord r;
  r.name = logger_name;
  r.levelno = level;
  r.levelname = level_name(level);
  r.kelmlevel = kelm_level(level);

  r.pathname = location.file_name();
  const std::string_view file = base_name(r.pathname);
  r.filename = file;
  // "a.b.cpp" gives "a.b"; a name without a dot is kept whole, since npos then serves as the
  // length.
  r.module = file.substr(0, file.rfind('.'));
  r.funcName = location.function_name();
  r.lineno = static_cast<int>(location.line());

  const auto now = Clock::now();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  r.created = static_cast<double>(ns) / 1e9;
  // The milliseconds within the second: 1'234'567'890 ns is 1234 ms, which gives 234.
  r.msecs = static_cast<int>((ns / 1'000'000) % 1000);
  r.relativeCreated = std::chrono::duration<double, std::milli>(now - start_time()).count();
  r.thread = static_cast<long>(::gettid());
  r.threadName = current_thread_name();
  r.process = static_cast<int>(::getpid());
  r.processName = program_invocation_short_name;
  // Stored with the record so that an output can mask them when it writes the text.
  r.secrets = task_secrets();

  r.message = std::move(message);
  return r;
}

// The secrets are left out of the map, so they do not travel with the other fields.
types::Map LogRecord::to_map() const {
  types::Map m;
  m.reserve(24);
  m.append_unique("name", name);
  m.append_unique("levelno", levelno);
  m.append_unique("levelname", levelname);
  m.append_unique("kelmlevel", kelmlevel);
  m.append_unique("pathname", pathname);
  m.append_unique("filename", filename);
  m.append_unique("module", module);
  m.append_unique("funcName", funcName);
  m.append_unique("lineno", lineno);
  m.append_unique("created", created);
  m.append_unique("msecs", msecs);
  m.append_unique("relativeCreated", relativeCreated);
  m.append_unique("thread", static_cast<std::int64_t>(thread));
  m.append_unique("threadName", threadName);
  m.append_unique("process", process);
  m.append_unique("processName", processName);
  m.append_unique("taskName", taskName);
  m.append_unique("message", message);
  m.append_unique("exc_text", exc_text);
  m.append_unique("context", context);
  m.append_unique("contextstring", contextstring);
  // Comes last and overwrites, so an extra field called "message" replaces the record's own.
  for (const auto& [key, value] : extra) m.insert_or_assign(key, value);
  return m;
}

std::string exception_text(const std::exception_ptr& error) { return exceptions::exception_text(error); }

}  // namespace kelm::logging
