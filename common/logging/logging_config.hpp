#pragma once
// The configuration of the log outputs: `logging_config` creates, replaces and levels the
// standard-error (or console), file and database outputs, gives them their formats, and
// remembers what it was given so that a later call may change a single setting.
//
// Outputs that logging_config creates sit on the root logger under fixed names:
// "kelm_stderr_handler" (StreamHandler, or RichConsoleHandler on a Console),
// "kelm_file_handler" (FileHandler, or RotatingFileHandler with a maximum size) and
// "kelm_db_handler" (SQLiteHandler). Removing an output closes it.
//
// The starting state, set up by the first lookup of a logger: run-time warnings are captured at
// INFO and logging_config runs with the stderr level WARNING, so a program that configures
// nothing writes warnings and more severe records to standard error in DEFAULT_COLORED_FORMAT
// (colours removed when standard error is no terminal).
//
// These functions are meant for a program's start and for reconfiguration from one thread; they
// are serialised against each other, and records may be logged meanwhile from any thread.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include "common/logging/console_handler.hpp"
#include "common/logging/formatter.hpp"
#include "common/logging/handler.hpp"
#include "common/logging/levels.hpp"
#include "common/logging/logger.hpp"

namespace kelm::logging {

// Where the standard-error output writes: a C stream (not owned) or a console.
using StderrStream = std::variant<std::FILE*, std::shared_ptr<Console>>;

// The arguments of logging_config, all optional. Levels below 10 are kelm levels, from 10 on
// internal values.
struct LoggingConfig {
  std::optional<int> stderr_level{};
  std::optional<std::string> stderr_format{};
  std::optional<std::filesystem::path> log_file{};
  std::optional<int> file_level{};
  std::optional<std::string> file_format{};
  std::uint64_t file_rotate_max_bytes = 0;  // above 0: a rotating file output
  int file_rotate_backup_count = 0;
  std::optional<std::filesystem::path> log_db{};
  std::optional<int> db_level{};
  std::int64_t db_max_records = 0;  // 0: no limit
  bool remove_handlers = false;
  std::optional<StderrStream> stderr_file{};
  // Regular expression -> level, applied in order to every named logger whose name matches from
  // its start; entries without a level are skipped.
  std::vector<std::pair<std::string, std::optional<int>>> logger_levels{};
};

// What logging_config was last given (levels as internal values); empty at first.
struct LoggingState {
  std::optional<int> stderr_level{};
  std::optional<std::string> stderr_format{};
  std::optional<StderrStream> stderr_file{};
  std::optional<int> file_level{};
  std::optional<std::string> file_format{};
  std::optional<int> db_level{};
  bool operator==(const LoggingState&) const = default;
};

void logging_config(const LoggingConfig& config);
LoggingState logging_state();

// logging_config with these values and remove_handlers set.
void init_logging(std::optional<int> stderr_level = std::nullopt,
                  std::optional<std::string> stderr_format = std::nullopt,
                  std::optional<std::filesystem::path> log_file = std::nullopt,
                  std::optional<int> file_level = std::nullopt, std::optional<std::string> file_format = std::nullopt);

// The settings that use_logging_config applies for a scope.
struct LogOutputSettings {
  std::optional<int> stderr_level{};
  std::optional<std::string> stderr_format{};
  std::optional<StderrStream> stderr_file{};
  std::optional<std::filesystem::path> log_file{};
  std::optional<int> file_level{};
  std::optional<std::string> file_format{};
};

// Applies the settings; on leaving, calls logging_config once more with exactly those remembered
// settings that differ from the ones saved on entry.
class LoggingConfigScope {
 public:
  explicit LoggingConfigScope(const LogOutputSettings& settings);
  ~LoggingConfigScope();
  LoggingConfigScope(const LoggingConfigScope&) = delete;
  LoggingConfigScope& operator=(const LoggingConfigScope&) = delete;

  // What leaving the scope passes to logging_config now.
  LoggingConfig restore_config() const;

 private:
  LoggingState saved_;
};

[[nodiscard]] inline LoggingConfigScope use_logging_config(const LogOutputSettings& settings) {
  return LoggingConfigScope(settings);
}

// Gives every standard-error and console output a formatter for `stderr_format` and every file
// output one for `file_format`; outputs of other kinds keep theirs. A format holding
// "(log_color)" gets a coloured formatter (with `log_colors`), except on console outputs, which
// fill the colour fields themselves. Each formatter masks secrets unless its output's level is
// SECRET.
void set_format(std::string_view file_format = DEFAULT_FORMAT, std::string_view stderr_format = DEFAULT_COLORED_FORMAT,
                std::string_view datefmt = DATETIME_FORMAT,
                const ColoredFormatter::Colors& log_colors = ColoredFormatter::default_colors());

// Output kinds, matched exactly (a RotatingFileHandler is no FileHandler here).
using HandlerKinds = std::vector<std::type_index>;

// The outputs of all loggers, each once; only those of the given kinds (when any) and name.
std::vector<std::shared_ptr<Handler>> get_all_handlers(const HandlerKinds& handler_type = {},
                                                       std::optional<std::string_view> handler_name = std::nullopt);
// Removes the matching outputs from every logger, closes and returns them.
std::vector<std::shared_ptr<Handler>> remove_all_handlers(const HandlerKinds& handler_type = {},
                                                          std::optional<std::string_view> handler_name = std::nullopt);

// Logger name -> level (as kelm level where the level is in the table), sorted by name.
std::vector<std::pair<std::string, int>> get_logger_levels(bool kelm_level = true);

// Writes every logger with its filters, outputs and their formatters to standard error.
void print_logger_info();

// Every named logger (not the root logger), in name order, whose name matches the regular
// expression from its start. kelm::exceptions::ValueError for an expression that does not compile.
std::vector<KELMLogger*> matching_loggers(const std::string& expression);

// Removes every output from every logger, sets the root level to WARNING, forgets the logging
// state, the context names and the record filter, then calls logging_config with the stderr
// level WARNING.
void reset_logging();

// The starting state; called once by the first lookup of a logger. Failures are reported on
// standard error.
void install_starting_state() noexcept;

}  // namespace kelm::logging
