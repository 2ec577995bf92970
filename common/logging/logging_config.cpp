/*
 * Turns a set of optional settings into handlers, levels and formatters on the live logger tree.
 * logging_config does the work: it fills gaps from the remembered state, replaces the outputs it
 * installed before, derives the root level from the handlers and renews the formatters last.
 * init_logging, reset_logging, install_starting_state and LoggingConfigScope all go through it,
 * the scope by saving the state and later applying the values that differ. The remembered state is
 * guarded by one recursive mutex, because these functions call each other while holding it. A
 * setting that is absent means "leave as it is", not "use a default", except for formats and the
 * stream when nothing is remembered yet.
 */
#include "common/logging/logging_config.hpp"

#include <fmt/format.h>
#include <pcre2.h>
#include <unistd.h>

#include <algorithm>
#include <boost/core/demangle.hpp>
#include <mutex>
#include <typeinfo>

#include "common/exceptions/errors.hpp"
#include "common/logging/context.hpp"
#include "common/logging/context_secret_formatter.hpp"
#include "common/logging/file_handler.hpp"
#include "common/logging/log_db.hpp"
#include "common/logging/log_exception.hpp"
#include "common/logging/warnings.hpp"

namespace kelm::logging {
namespace {

// These names mark the handlers installed here, so that a later call can replace its own output
// without touching handlers added elsewhere.
constexpr std::string_view kStderrHandlerName = "kelm_stderr_handler";
constexpr std::string_view kFileHandlerName = "kelm_file_handler";
constexpr std::string_view kDbHandlerName = "kelm_db_handler";

// Recursive because reset_logging holds it while calling logging_config, which locks it again and
// then calls set_format, which locks it a third time.
std::recursive_mutex g_mutex;
// An empty field means that the value was never given since the start or the last reset.
LoggingState g_state;  // under g_mutex

// Built on first use, so it is ready however early in the program a logger is looked up.
const HandlerKinds& stderr_kinds() {
  static const HandlerKinds kinds{typeid(StreamHandler), typeid(RichConsoleHandler)};
  return kinds;
}
const HandlerKinds& file_kinds() {
  static const HandlerKinds kinds{typeid(FileHandler), typeid(RotatingFileHandler)};
  return kinds;
}
const HandlerKinds& db_kinds() {
  static const HandlerKinds kinds{typeid(SQLiteHandler)};
  return kinds;
}

// Compares the exact dynamic class: a class derived from a listed one does not match. A new
// handler class must be added to one of the lists above, or the level and format steps will pass
// it by.
bool is_kind(const Handler& handler, const HandlerKinds& kinds) {
  const std::type_index kind(typeid(handler));
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// Keeps "not given" apart from any real level, so that callers can skip the step.
std::optional<int> setting_level(const std::optional<int>& level) {
  if (!level) return std::nullopt;
  return level_from_setting(*level);
}

// A null console pointer counts as no console, which lets the caller fall back to a plain stream.
// The result points into the argument and is valid only as long as that lives.
const std::shared_ptr<Console>* console_of(const StderrStream& stream) {
  const auto* console = std::get_if<std::shared_ptr<Console>>(&stream);
  return console && *console ? console : nullptr;
}

// Whether a C stream says that it is no terminal; a stream without descriptor cannot tell.
bool known_not_terminal(std::FILE* stream) {
  // A null stream or one without a descriptor gives -1 and the answer false, so its colours are
  // kept.
  const int fd = stream ? ::fileno(stream) : -1;
  return fd >= 0 && ::isatty(fd) != 1;
}

}  // namespace

// The expression must match from the start of the name but need not reach its end: "db" selects
// "db", "db.pool" and also "dbx". An unescaped dot stands for any character. The root logger is
// left out, since its level is derived from the handlers.
std::vector<KELMLogger*> matching_loggers(const std::string& expression) {
  int code = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* compiled = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression.data()), expression.size(),
                                       PCRE2_ANCHORED | PCRE2_UTF, &code, &offset, nullptr);
  if (!compiled) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(code, message, sizeof message);
    throw exceptions::ValueError(fmt::format("Invalid regular expression {}: {}", types::quote(expression),
                                             reinterpret_cast<const char*>(message)));
  }
  // Owns the compiled pattern from here on, so it is freed on each way out, exceptions included.
  std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)> pattern(compiled, pcre2_code_free);
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
      pcre2_match_data_create_from_pattern(compiled, nullptr), pcre2_match_data_free);
  std::vector<KELMLogger*> out;
  KELMLogger* root = &logger();
  for (KELMLogger* log : get_all_loggers()) {
    if (log == root) continue;
    const std::string& name = log->name();
    // Zero or more means a match. Negative results cover both "no match" and matching errors, such
    // as a name that is not valid UTF-8; either way the logger is not selected.
    if (pcre2_match(compiled, reinterpret_cast<PCRE2_SPTR>(name.data()), name.size(), 0, 0, match.get(), nullptr) >=
        0) {
      out.push_back(log);
    }
  }
  return out;
}

namespace {

std::string kind_name(const std::type_info& type) {
  std::string name = boost::core::demangle(type.name());
  // Cuts the namespaces off, so "kelm::logging::FileHandler" becomes "FileHandler".
  if (const auto colons = name.rfind("::"); colons != std::string::npos) name.erase(0, colons + 2);
  return name;
}

std::string describe(const KELMLogger& log) {
  return fmt::format("<{} {} ({})>", kind_name(typeid(log)), log.name(), level_name(log.effective_level()));
}

std::string describe(const Handler& handler) {
  std::string out = "<" + kind_name(typeid(handler));
  if (const std::string name = handler.name(); !name.empty()) out += fmt::format(" \"{}\"", name);
  // The file check comes before the stream check, so a handler that is both is described by its
  // path.
  if (const auto* file = dynamic_cast<const FileHandler*>(&handler)) {
    out += " " + file->path().string();
  } else if (const auto* stream = dynamic_cast<const StreamHandler*>(&handler)) {
    out += stream->stream() == stderr ? " <stderr>" : (stream->stream() == stdout ? " <stdout>" : " <stream>");
  } else if (const auto* db = dynamic_cast<const SQLiteHandler*>(&handler)) {
    out += " " + db->db_path().string();
  }
  return out + fmt::format(" ({})>", level_name(handler.level()));
}

std::string describe(const Formatter& formatter) {
  return fmt::format("<{} {}>", kind_name(typeid(formatter)), types::quote(formatter.pattern()));
}

// Picks the inner formatter by handler and format, then wraps it in a ContextSecretFormatter.
// Colour placeholders get a ColoredFormatter, except for a RichConsoleHandler, which is given a
// plain Formatter whatever the format contains.
std::shared_ptr<Formatter> make_formatter(const Handler& handler, std::string_view format, std::string_view datefmt,
                                          const ColoredFormatter::Colors& log_colors) {
  std::shared_ptr<const Formatter> inner;
  const bool console = typeid(handler) == typeid(RichConsoleHandler);
  if (!console && format.find("(log_color)") != std::string_view::npos) {
    inner = std::make_shared<ColoredFormatter>(format, datefmt, log_colors);
  } else {
    inner = std::make_shared<Formatter>(format, datefmt);
  }
  auto formatter = std::make_shared<ContextSecretFormatter>(std::move(inner));
  // The level is read once, at this moment, so levels have to be set before formatters are made.
  // Moving a handler to or from SECRET later does not switch the filter until set_format runs
  // again.
  if (handler.level() == SECRET) formatter->disable_filter();
  return formatter;
}

}  // namespace

// Returns a copy made under the lock, so the caller can keep it while other threads reconfigure.
LoggingState logging_state() {
  std::lock_guard lock(g_mutex);
  return g_state;
}

// The order of the steps matters: handlers must exist before levels are put on them, the root
// level is computed from the finished levels, and formatters come last because they depend on both
// the handler's class and its level.
void logging_config(const LoggingConfig& config) {
  // The first lookup of a logger sets up the starting state, which calls this function; it must
  // happen before the lock is taken, or two threads starting at once could wait for each other.
  KELMLogger& root = logger();
  std::lock_guard lock(g_mutex);

  // 1. Every logger carries the context filter.
  add_context_filter_to_loggers();

  // 2. Formats: given, else remembered, else the defaults.
  const std::string stderr_format = config.stderr_format
                                        ? *config.stderr_format
                                        : g_state.stderr_format.value_or(std::string(DEFAULT_COLORED_FORMAT));
  const std::string file_format =
      config.file_format ? *config.file_format : g_state.file_format.value_or(std::string(DEFAULT_FORMAT));
  // Stored with the colour placeholders still in it, so a later call without a format starts from
  // the full version.
  g_state.stderr_format = stderr_format;
  g_state.file_format = file_format;

  // 3. Levels.
  const auto stderr_level = setting_level(config.stderr_level);
  const auto file_level = setting_level(config.file_level);
  const auto db_level = setting_level(config.db_level);
  // Only a level given in this call is remembered, and the local values stay empty otherwise; that
  // is how the steps below know to leave existing handlers alone.
  if (stderr_level) g_state.stderr_level = stderr_level;
  if (file_level) g_state.file_level = file_level;
  if (db_level) g_state.db_level = db_level;

  // 4. The stderr stream.
  const StderrStream stream =
      config.stderr_file ? *config.stderr_file : g_state.stderr_file.value_or(StderrStream(stderr));
  // Must be worked out before the next line overwrites the old value. With nothing remembered it
  // is true, which is what makes the first call build the standard-error handler.
  const bool stream_changed = !g_state.stderr_file || *g_state.stderr_file != stream;
  g_state.stderr_file = stream;
  const auto* console = console_of(stream);

  // 5. The standard-error output.
  if (stderr_level) {
    // With the same stream as before the existing handler stays, and just its level changes below.
    if (stream_changed) {
      // Clears standard-error handlers from any logger, whoever added them; without the flag, only
      // the handler with our own name goes.
      if (config.remove_handlers) {
        remove_all_handlers(stderr_kinds());
      }
      remove_all_handlers({}, kStderrHandlerName);
      std::shared_ptr<Handler> handler;
      if (console) {
        handler = std::make_shared<RichConsoleHandler>(*console);
      } else {
        // A null stream and a null console both end up at stderr, so the handler never gets a null
        // pointer.
        std::FILE* file = std::get_if<std::FILE*>(&stream) ? std::get<std::FILE*>(stream) : stderr;
        handler = std::make_shared<StreamHandler>(file ? file : stderr);
      }
      handler->set_name(std::string(kStderrHandlerName));
      root.add_handler(std::move(handler));
    }
    // Reaches handlers of these kinds on any logger, not just the one installed above.
    for (const auto& handler : get_all_handlers(stderr_kinds())) handler->set_level(*stderr_level);
  }

  // 6. and 7. The file output.
  if (config.log_file) {
    // Unlike the stream, a given file replaces the file handler even if the path is the same. The
    // old handler is closed before the new one is created, so the two do not hold the file at
    // once.
    if (config.remove_handlers) {
      remove_all_handlers(file_kinds());
    } else {
      remove_all_handlers({}, kFileHandlerName);
    }
    std::shared_ptr<Handler> handler;
    // Zero or less means no rotation, and the backup count is then not used.
    if (config.file_rotate_max_bytes > 0) {
      handler = std::make_shared<RotatingFileHandler>(*config.log_file, config.file_rotate_max_bytes,
                                                      config.file_rotate_backup_count);
    } else {
      handler = std::make_shared<FileHandler>(*config.log_file);
    }
    handler->set_name(std::string(kFileHandlerName));
    root.add_handler(std::move(handler));
  }
  if (file_level) {
    for (const auto& handler : get_all_handlers(file_kinds())) handler->set_level(*file_level);
  }

  // 8. The database output.
  if (config.log_db) {
    // Replaces just the handler with our name, whatever remove_handlers says.
    remove_all_handlers({}, kDbHandlerName);
    auto handler = std::make_shared<SQLiteHandler>(*config.log_db, config.db_max_records);
    handler->set_name(std::string(kDbHandlerName));
    root.add_handler(std::move(handler));
  }
  if (db_level) {
    for (const auto& handler : get_all_handlers(db_kinds())) handler->set_level(*db_level);
  }

  // 9. The root logger passes what its most verbose output takes.
  int lowest = NONE;
  for (const auto& handler : get_all_handlers()) {
    // Handlers without a level of their own are left out, as they name no threshold. With stderr
    // at WARNING 60 and a file at DEBUG 30 the root gets 30; if no handler has a level, it stays
    // at NONE.
    if (const int level = handler->level(); level != NOTSET) lowest = std::min(lowest, level);
  }
  root.set_level(lowest);

  // 10. Levels of named loggers.
  for (const auto& [expression, level] : config.logger_levels) {
    if (!level) continue;
    const int value = level_from_setting(*level);
    // Entries are applied in order, so a later expression overrides an earlier one for loggers
    // that match both. Only loggers that exist now are reached; one created later takes its level
    // from its ancestors.
    for (KELMLogger* log : matching_loggers(expression)) log->set_level(value);
  }

  // 11. No colour sequences into a stream that is no terminal; the remembered format keeps them.
  std::string effective_stderr_format = stderr_format;
  if (stderr_format.find("(log_color)") != std::string::npos && !console) {
    // Only the copy used for the formatters is stripped. A stream that cannot be identified keeps
    // its colours, and a console never gets here.
    if (const auto* file = std::get_if<std::FILE*>(&stream); file && known_not_terminal(*file)) {
      effective_stderr_format = strip_color_placeholders(stderr_format);
    }
  }

  // 12.
  set_format(file_format, effective_stderr_format);
}

void init_logging(std::optional<int> stderr_level, std::optional<std::string> stderr_format,
                  std::optional<std::filesystem::path> log_file, std::optional<int> file_level,
                  std::optional<std::string> file_format) {
  // Asks for existing handlers of the same kind to be removed, where a plain logging_config call
  // replaces only its own. Designated initializers have to follow the order of the fields in
  // LoggingConfig.
  logging_config({.stderr_level = stderr_level,
                  .stderr_format = std::move(stderr_format),
                  .log_file = std::move(log_file),
                  .file_level = file_level,
                  .file_format = std::move(file_format),
                  .remove_handlers = true});
}

// The state is saved in the initializer list, before the body changes it; taken any later, it
// would already hold the new settings.
LoggingConfigScope::LoggingConfigScope(const LogOutputSettings& settings) : saved_(logging_state()) {
  logging_config({.stderr_level = settings.stderr_level,
                  .stderr_format = settings.stderr_format,
                  .log_file = settings.log_file,
                  .file_level = settings.file_level,
                  .file_format = settings.file_format,
                  .stderr_file = settings.stderr_file});
}

LoggingConfig LoggingConfigScope::restore_config() const {
  const LoggingState now = logging_state();
  LoggingConfig config;
  // A value that was empty when saved is skipped, because an empty setting tells logging_config to
  // change nothing.
  auto differs = [](const auto& saved, const auto& current) { return saved && saved != current; };
  // With WARNING saved and DEBUG current, this asks for WARNING; if both are equal the field stays
  // empty and handler levels are not touched. Saved levels are already converted and pass through
  // level_from_setting again, so that function must return them unchanged.
  if (differs(saved_.stderr_level, now.stderr_level)) config.stderr_level = saved_.stderr_level;
  if (differs(saved_.stderr_format, now.stderr_format)) config.stderr_format = saved_.stderr_format;
  if (differs(saved_.stderr_file, now.stderr_file)) config.stderr_file = saved_.stderr_file;
  if (differs(saved_.file_level, now.file_level)) config.file_level = saved_.file_level;
  if (differs(saved_.file_format, now.file_format)) config.file_format = saved_.file_format;
  if (differs(saved_.db_level, now.db_level)) config.db_level = saved_.db_level;
  return config;
}

// Exceptions are caught because one that leaves a destructor ends the program; they are reported
// through handle_log_exception.
LoggingConfigScope::~LoggingConfigScope() {
  try {
    logging_config(restore_config());
  } catch (...) {
    handle_log_exception(std::current_exception());
  }
}

// Gives each standard-error and file handler a new formatter of its own, on whichever logger it
// sits. Handlers of other kinds, the database among them, keep what they have.
void set_format(std::string_view file_format, std::string_view stderr_format, std::string_view datefmt,
                const ColoredFormatter::Colors& log_colors) {
  logger();  // starting state first, as in logging_config
  std::lock_guard lock(g_mutex);
  for (const auto& handler : get_all_handlers()) {
    if (is_kind(*handler, stderr_kinds())) {
      handler->set_formatter(make_formatter(*handler, stderr_format, datefmt, log_colors));
    } else if (is_kind(*handler, file_kinds())) {
      handler->set_formatter(make_formatter(*handler, file_format, datefmt, log_colors));
    }
  }
}

// An empty set of kinds and a missing name each mean "no restriction"; if both are given, a
// handler must satisfy both. The order is that of the loggers and of their handler lists.
std::vector<std::shared_ptr<Handler>> get_all_handlers(const HandlerKinds& handler_type,
                                                       std::optional<std::string_view> handler_name) {
  std::vector<std::shared_ptr<Handler>> out;
  for (const KELMLogger* log : get_all_loggers()) {
    // Holding the list in a local keeps it alive during the loop, even if another thread replaces
    // the logger's list meanwhile.
    const auto handlers = log->handlers();
    for (const auto& handler : *handlers) {
      if (!handler_type.empty() && !is_kind(*handler, handler_type)) continue;
      if (handler_name && handler->name() != *handler_name) continue;
      // The same handler may be attached to several loggers; it is returned once, compared by
      // address.
      if (std::find(out.begin(), out.end(), handler) == out.end()) out.push_back(handler);
    }
  }
  return out;
}

// Detaches the handlers from all loggers first and closes them afterwards, so that records logged
// in between no longer find them. The returned handlers are still valid objects, but already
// closed.
std::vector<std::shared_ptr<Handler>> remove_all_handlers(const HandlerKinds& handler_type,
                                                          std::optional<std::string_view> handler_name) {
  const auto handlers = get_all_handlers(handler_type, handler_name);
  for (KELMLogger* log : get_all_loggers()) {
    for (const auto& handler : handlers) log->remove_handler(handler.get());
  }
  for (const auto& handler : handlers) {
    // Caught one by one, so a handler that fails to close does not keep the rest open.
    try {
      handler->close();
    } catch (...) {
      handle_log_exception(std::current_exception());
    }
  }
  return handlers;
}

// Reports each logger's own level, not the effective one, so a logger that inherits shows up with
// NOTSET. The result is sorted by name.
std::vector<std::pair<std::string, int>> get_logger_levels(bool as_kelm_level) {
  std::vector<std::pair<std::string, int>> out;
  for (const KELMLogger* log : get_all_loggers()) {
    out.emplace_back(log->name(), as_kelm_level ? kelm_level(log->level()) : log->level());
  }
  std::sort(out.begin(), out.end());
  return out;
}

void print_logger_info() {
  std::string text;
  for (const KELMLogger* log : get_all_loggers()) {
    text += fmt::format("- Logger: {}\n", describe(*log));
    const auto filters = log->filters();
    for (const auto& filter : *filters) {
      // typeid on a reference to a polymorphic object gives the class of the real filter, not of
      // the base.
      const Filter& object = *filter;
      text += fmt::format("  - Filter: <{}> \n", kind_name(typeid(object)));
    }
    const auto handlers = log->handlers();
    for (const auto& handler : *handlers) {
      text += fmt::format("  - Handler: {} \n", describe(*handler));
      if (const auto formatter = handler->formatter())
        text += fmt::format("    - Formatter: {}\n", describe(*formatter));
    }
  }
  // The text is built completely and written in one call, which keeps lines from other threads
  // from landing in the middle of it.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void reset_logging() {
  logger();  // starting state first, as in logging_config
  std::lock_guard lock(g_mutex);
  // Without arguments this takes the handlers off all loggers, including those not installed here.
  remove_all_handlers();
  logger().set_level(WARNING);
  // Must come before the logging_config call below: with the old stream still remembered, that
  // call would see no change and would not build a new standard-error handler.
  g_state = {};
  clear_context_names();
  context_filter().set_filter(nullptr);
  logging_config({.stderr_level = WARNING});
}

// Runs as part of the first logger lookup, so nothing may escape: a failure is reported and the
// program goes on without a complete logging setup.
void install_starting_state() noexcept {
  try {
    init_warnings_capture(INFO);
    logging_config({.stderr_level = WARNING});
  } catch (...) {
    handle_log_exception(std::current_exception());
  }
}

}  // namespace kelm::logging
