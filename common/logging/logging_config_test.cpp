/*
 * Runs logging_config against the loggers of the whole process and checks, after each call, the
 * outputs that are attached, the remembered state and the text that was written. A temporary file
 * stands in for standard error, so the text can be read back. Loggers, outputs and the remembered
 * state outlive a test, so the fixture resets them on both sides of each one. A test that points
 * the output at a stream of its own moves it back to err_ before closing that stream, because
 * outputs do not own the C stream they write to.
 */
#include "common/logging/logging_config.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <cstdio>

#include "common/exceptions/errors.hpp"
#include "common/logging/capture_handler.hpp"
#include "common/logging/context.hpp"
#include "common/logging/context_secret_formatter.hpp"
#include "common/logging/file_handler.hpp"
#include "common/logging/log_db.hpp"
#include "common/logging/secret_filter.hpp"
#include "common/testing/file_contents.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/logging/warnings.hpp"

namespace kelm::logging {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

using testing::contents;

// A wrong count is reported but does not stop the test: with several matches the first is
// returned, with none a null pointer, which callers that need more than a comparison must not
// dereference.
std::shared_ptr<Handler> only(const HandlerKinds& kinds, std::optional<std::string_view> name = std::nullopt) {
  const auto handlers = get_all_handlers(kinds, name);
  EXPECT_EQ(handlers.size(), 1u);
  return handlers.empty() ? nullptr : handlers.front();
}

// The cast to a reference throws std::bad_cast for another kind of formatter, so the test fails
// there instead of reading a wrong object. The reference owns nothing and must not be kept over a
// call that gives the handler a new formatter.
const ContextSecretFormatter& formatter_of(const Handler& handler) {
  return dynamic_cast<const ContextSecretFormatter&>(*handler.formatter());
}

// Every test starts from and returns to the starting state, and writes into a file of its own
// in place of standard error.
class LoggingConfigTest : public ::testing::Test {
 protected:
  // The reset comes first so that outputs and levels left by whatever ran earlier in the process
  // cannot affect the counts that the tests check.
  void SetUp() override {
    reset_logging();
    err_ = std::tmpfile();
    ASSERT_NE(err_, nullptr);
  }
  // The outputs must go before the stream: closing err_ first would leave an output on the root
  // logger with a pointer to a closed FILE.
  void TearDown() override {
    reset_logging();
    std::fclose(err_);
  }

  std::FILE* err_ = nullptr;
  TempDir dir_;
};

// Pairs of given and resulting level. 4 is below ten and is translated to WARNING, 60 is already
// the internal value of WARNING, and 45 comes through unchanged.
TEST_F(LoggingConfigTest, LevelsAreKelmLevelsBelowTenAndInternalValuesAbove) {
  const std::pair<int, int> cases[] = {{4, WARNING}, {60, WARNING}, {0, NONE}, {9, SECRET}, {7, DEBUG}, {45, 45}};
  for (const auto& [given, expected] : cases) {
    logging_config({.stderr_level = given, .stderr_file = err_});
    EXPECT_EQ(only({typeid(StreamHandler)})->level(), expected) << given;
    EXPECT_EQ(logging_state().stderr_level, expected);
    // The standard-error output is the only one here, so its level is also the lowest and the root
    // logger takes it over.
    EXPECT_EQ(logger().level(), expected);
  }
  // Level NONE lets nothing through, not even ESSENTIAL.
  logging_config({.stderr_level = 0});
  // The call above names no stream, so the output still writes to err_. Nothing has been logged in
  // the loop before, which is why the whole file can be compared with an empty text.
  get_logger("cfg.none").essential("hidden");
  EXPECT_EQ(contents(err_), "");
}

// Standard error gets 4 (WARNING) and the file 7 (DEBUG), so the root logger must go down to
// DEBUG. The root level lets a record in, and each output's own level then decides who writes it.
TEST_F(LoggingConfigTest, TheRootLevelIsTheLowestOutputLevel) {
  logging_config({.stderr_level = 4, .log_file = dir_ / "app.log", .file_level = 7, .stderr_file = err_});
  EXPECT_EQ(logger().level(), DEBUG);
  const auto file = only({typeid(FileHandler)}, "kelm_file_handler");
  EXPECT_EQ(file->level(), DEBUG);
  // Kinds are compared exactly, so this shows that without a maximum size no rotating output was
  // made beside the plain one.
  EXPECT_TRUE(get_all_handlers({typeid(RotatingFileHandler)}).empty());

  get_logger("cfg.root").debug("to the file only");
  get_logger("cfg.root").warning("to both");
  const std::string text = read_file(dir_ / "app.log");
  EXPECT_NE(text.find("[7] ["), std::string::npos) << text;
  EXPECT_NE(text.find("] [               ] to the file only   (logging_config_test.cpp:"), std::string::npos) << text;
  EXPECT_NE(text.find("to both"), std::string::npos);
  const std::string err = contents(err_);
  EXPECT_EQ(err.find("to the file only"), std::string::npos) << err;
  EXPECT_NE(err.find("to both"), std::string::npos) << err;
}

// A maximum of 0 means no rotation and gives the plain kind. The second call swaps it for the
// rotating kind under the same name and on the same path, so the two never write to the file side
// by side.
TEST_F(LoggingConfigTest, AMaximumSizeGivesARotatingFileOutput) {
  logging_config({.log_file = dir_ / "app.log", .file_rotate_max_bytes = 0});
  EXPECT_EQ(get_all_handlers({typeid(FileHandler)}).size(), 1u);
  logging_config(
      {.log_file = dir_ / "app.log", .file_level = 6, .file_rotate_max_bytes = 200, .file_rotate_backup_count = 2});
  EXPECT_TRUE(get_all_handlers({typeid(FileHandler)}).empty());
  const auto rotating = std::dynamic_pointer_cast<RotatingFileHandler>(only({typeid(RotatingFileHandler)}));
  ASSERT_NE(rotating, nullptr);
  EXPECT_EQ(rotating->name(), "kelm_file_handler");
  EXPECT_EQ(rotating->max_bytes(), 200u);
  EXPECT_EQ(rotating->backup_count(), 2);
  // File level 6 is INFO, so these lines pass. With their prefixes the five together exceed 200
  // bytes, which forces at least one rollover and so creates app.log.1.
  for (int i = 0; i < 5; ++i) get_logger("cfg.rotate").info("line {}", i);
  EXPECT_TRUE(fs::exists(dir_ / "app.log.1"));
  EXPECT_LT(fs::file_size(dir_ / "app.log"), 200u);
}

// Level 9 is SECRET and turns masking off for standard error; level 8 is one step less detailed
// and keeps it on for the file. One trace record passes both levels, so the two texts differ only
// through their formatters' masking.
TEST_F(LoggingConfigTest, OutputsAtLevelSecretShowSecretsAndOthersMaskThem) {
  secret_filter().add_secrets({"cfg-secret-text"});
  logging_config({.stderr_level = 9, .log_file = dir_ / "app.log", .file_level = 8, .stderr_file = err_});
  EXPECT_FALSE(formatter_of(*only({typeid(StreamHandler)})).filter_enabled());
  EXPECT_TRUE(formatter_of(*only({typeid(FileHandler)})).filter_enabled());
  get_logger("cfg.secret").trace("token cfg-secret-text");
  // The filter is shared by the process, so the secret is taken out again for the tests that
  // follow. The outputs have already written by now, so the checks below are not affected.
  secret_filter().remove_secrets({"cfg-secret-text"});
  EXPECT_NE(contents(err_).find("token cfg-secret-text"), std::string::npos);
  const std::string file = read_file(dir_ / "app.log");
  EXPECT_NE(file.find("token ***secret***"), std::string::npos) << file;
  EXPECT_EQ(file.find("cfg-secret-text"), std::string::npos);
}

TEST_F(LoggingConfigTest, ColourPlaceholdersGoForStreamsThatAreNoTerminal) {
  logging_config({.stderr_level = 4, .stderr_file = err_});
  // The state remembers the format with its placeholders, while the formatter gets the stripped
  // one. This is what lets the terminal further down have colours although that call passes no
  // format.
  EXPECT_EQ(logging_state().stderr_format, std::string(DEFAULT_COLORED_FORMAT));
  EXPECT_EQ(only({typeid(StreamHandler)})->formatter()->pattern(), strip_color_placeholders(DEFAULT_COLORED_FORMAT));
  get_logger("cfg.colour").warning("plain");
  EXPECT_EQ(contents(err_).find('\x1b'), std::string::npos);

  // A terminal keeps them and gets the colour of the level.
  int master = -1;
  int slave = -1;
  // A pseudo-terminal makes the output see a real terminal on the slave side, while the test reads
  // what was written from the master side.
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  // From here the stream owns the slave descriptor and fclose closes it; the master descriptor is
  // closed on its own.
  std::FILE* terminal = ::fdopen(slave, "w");
  ASSERT_NE(terminal, nullptr);
  logging_config({.stderr_level = 4, .stderr_file = terminal});
  EXPECT_EQ(only({typeid(StreamHandler)})->formatter()->pattern(), DEFAULT_COLORED_FORMAT);
  get_logger("cfg.colour").warning("coloured");
  std::string seen;
  pollfd pfd{master, POLLIN, 0};
  char buffer[4096];
  // The text may arrive in several pieces, so reading goes on until the word is found. Each wait
  // ends after 2000 ms, so missing output fails the check below instead of hanging the test.
  while (seen.find("coloured") == std::string::npos && ::poll(&pfd, 1, 2000) > 0) {
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  // The escape sequence 1;33 is bold yellow, the colour for WARNING, and it stands before the kelm
  // level 4 that opens the line.
  EXPECT_TRUE(seen.starts_with("\x1b[1;33m[4] [")) << seen;
  // Moves the output off the terminal stream before that stream is closed.
  logging_config({.stderr_level = 4, .stderr_file = err_});
  std::fclose(terminal);
  ::close(master);
}

TEST_F(LoggingConfigTest, AConsoleKeepsThePlaceholdersAndFillsThemWithStyleTags) {
  auto console = std::make_shared<Console>(err_, true);
  logging_config(
      {.stderr_level = 4, .stderr_format = "%(log_color)s%(levelname)s%(reset)s %(message)s", .stderr_file = console});
  const auto handler = only({typeid(RichConsoleHandler)}, "kelm_stderr_handler");
  EXPECT_TRUE(get_all_handlers({typeid(StreamHandler)}).empty());
  EXPECT_EQ(handler->formatter()->pattern(), "%(log_color)s%(levelname)s%(reset)s %(message)s");
  const auto& inner = *formatter_of(*handler).inner();
  // typeid compares the exact dynamic type, so a ColoredFormatter would fail here even where it
  // could be used as a Formatter.
  EXPECT_EQ(typeid(inner), typeid(Formatter));
  get_logger("cfg.console").error("failed");
  // 31 is red and 0 resets, so only the level name is coloured and the message follows plain. The
  // codes appear although err_ is no terminal, because they come from the console.
  EXPECT_EQ(contents(err_), "\x1b[22m\x1b[31mERROR\x1b[0m\x1b[22m\x1b[0m failed\n");
}

TEST_F(LoggingConfigTest, TheStderrOutputIsReplacedOnlyWhenTheStreamChanges) {
  logging_config({.stderr_level = 4, .stderr_file = err_});
  // Holding the pointer keeps the first output alive after its replacement, so a new output cannot
  // get the same address and make the comparison below meaningless.
  const auto first = only({typeid(StreamHandler)});
  // No stream is given, so the existing output stays and only its level changes, here to 6 (INFO).
  logging_config({.stderr_level = 6});
  EXPECT_EQ(only({typeid(StreamHandler)}), first);
  EXPECT_EQ(first->level(), INFO);

  std::FILE* other = std::tmpfile();
  logging_config({.stderr_level = 5, .stderr_file = other});
  const auto second = only({typeid(StreamHandler)});
  EXPECT_NE(second, first);
  EXPECT_EQ(std::dynamic_pointer_cast<StreamHandler>(second)->stream(), other);
  logging_config({.stderr_level = 4, .stderr_file = err_});
  std::fclose(other);
}

TEST_F(LoggingConfigTest, FormatsAreRememberedSoThatLaterCallsChangeOneSetting) {
  logging_config({.stderr_level = 4,
                  .stderr_format = "S %(message)s",
                  .log_file = dir_ / "app.log",
                  .file_level = 4,
                  .file_format = "F %(message)s",
                  .stderr_file = err_});
  // Only the stderr level is given. The output keeps its "S" format and now lets INFO through,
  // while the file output stays at WARNING and so its file remains empty.
  logging_config({.stderr_level = 6});
  get_logger("cfg.formats").info("kept");
  EXPECT_EQ(contents(err_), "S kept\n");
  EXPECT_EQ(read_file(dir_ / "app.log"), "");
  const LoggingState state = logging_state();
  EXPECT_EQ(state.stderr_format, "S %(message)s");
  EXPECT_EQ(state.file_format, "F %(message)s");
  // The level was given as 4 and is remembered as the internal value.
  EXPECT_EQ(state.file_level, WARNING);
  EXPECT_EQ(state.db_level, std::nullopt);
}

TEST_F(LoggingConfigTest, UseLoggingConfigRestoresOnlyWhatItChanged) {
  logging_config({.stderr_level = 4, .stderr_file = err_});
  {
    // The scope needs a name: an unnamed one would end with this statement and restore the level
    // before the checks run.
    auto scope = use_logging_config({.stderr_level = 7});
    EXPECT_EQ(only({typeid(StreamHandler)})->level(), DEBUG);
    const LoggingConfig back = scope.restore_config();
    // The level on entry was WARNING and is DEBUG now, so it is the one setting that differs and
    // is handed back; unset fields make logging_config leave the rest alone.
    EXPECT_EQ(back.stderr_level, WARNING);
    EXPECT_FALSE(back.stderr_format || back.stderr_file || back.file_level || back.file_format || back.db_level);
  }
  EXPECT_EQ(only({typeid(StreamHandler)})->level(), WARNING);
  EXPECT_EQ(logger().level(), WARNING);
}

TEST_F(LoggingConfigTest, RemoveHandlersReplacesEveryOutputOfAKind) {
  auto extra = std::make_shared<StreamHandler>(err_);
  // Sits on a named logger and not on the root, to show that the replacement reaches outputs on
  // every logger.
  get_logger("cfg.extra").add_handler(extra);
  auto capture = std::make_shared<CaptureHandler>();
  get_logger("cfg.extra").add_handler(capture);
  std::FILE* other = std::tmpfile();
  init_logging(5, std::nullopt, dir_ / "app.log", 5);
  // The standard-error outputs stay while the stream stays; a new stream with remove_handlers
  // replaces every one of them.
  logging_config({.stderr_level = 5, .remove_handlers = true, .stderr_file = other});
  const auto streams = get_all_handlers({typeid(StreamHandler)});
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0]->name(), "kelm_stderr_handler");
  // The capture output is neither a standard-error, a file nor a database output, so
  // remove_handlers does not touch it.
  EXPECT_EQ(get_all_handlers({typeid(CaptureHandler)}).size(), 1u);
  // The last call gave no log file, so the file output from init_logging survives with its level 5
  // (NOTICE) even though remove_handlers was set.
  EXPECT_EQ(only({typeid(FileHandler)})->level(), NOTICE);

  const auto removed = remove_all_handlers({typeid(FileHandler), typeid(CaptureHandler)});
  EXPECT_EQ(removed.size(), 2u);
  EXPECT_TRUE(get_all_handlers({typeid(FileHandler)}).empty());
  // After both removals the standard-error output is all that is left.
  EXPECT_EQ(get_all_handlers().size(), 1u);
  logging_config({.stderr_level = 4, .stderr_file = err_});
  std::fclose(other);
}

TEST_F(LoggingConfigTest, TheDatabaseOutputKeepsRecordsAtItsLevel) {
  logging_config(
      {.stderr_level = 4, .log_db = dir_ / "log.db", .db_level = 6, .db_max_records = 50, .stderr_file = err_});
  const auto db = std::dynamic_pointer_cast<SQLiteHandler>(only({typeid(SQLiteHandler)}, "kelm_db_handler"));
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->level(), INFO);
  EXPECT_EQ(db->max_records(), 50);
  // INFO is the lower of WARNING and INFO, so the root logger already stops the debug record below
  // and the database gets one record.
  EXPECT_EQ(logger().level(), INFO);
  get_logger("cfg.db").debug("not stored");
  get_logger("cfg.db").info("stored");
  const auto records = db->get_records({});
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "stored");
  EXPECT_EQ(types::Value(records[0].context), types::Value(types::Map{{"logger", "cfg.db"}}));
}

// The first expression matches both cfglevels.a and cfglevels.a.b and gives them TRACE; the second
// then sets the longer name to 50 (NOTICE), so the order of the entries matters. The logger that
// begins with x stays NOTSET, since a match must begin at the start of the name and its own entry
// has no level.
TEST_F(LoggingConfigTest, LoggerLevelsMatchNamesFromTheirStart) {
  KELMLogger& a = get_logger("cfglevels.a");
  KELMLogger& ab = get_logger("cfglevels.a.b");
  KELMLogger& other = get_logger("xcfglevels.a");
  logging_config({.stderr_level = 4,
                  .stderr_file = err_,
                  .logger_levels = {{"cfglevels\\.a", 8}, {"cfglevels\\.a\\.b", 50}, {"xcfg", std::nullopt}}});
  EXPECT_EQ(a.level(), TRACE);
  EXPECT_EQ(ab.level(), NOTICE);
  EXPECT_EQ(other.level(), NOTSET);
  // Levels of named loggers do not count towards the root level, which follows the outputs.
  EXPECT_EQ(logger().level(), WARNING);

  const auto levels = get_logger_levels();
  EXPECT_TRUE(std::is_sorted(levels.begin(), levels.end()));
  EXPECT_NE(std::find(levels.begin(), levels.end(), std::pair<std::string, int>{"cfglevels.a", LOG_TRACE}),
            levels.end());
  EXPECT_NE(std::find(levels.begin(), levels.end(), std::pair<std::string, int>{"root", LOG_WARNING}), levels.end());
  const auto internal = get_logger_levels(false);
  EXPECT_NE(std::find(internal.begin(), internal.end(), std::pair<std::string, int>{"cfglevels.a.b", NOTICE}),
            internal.end());

  EXPECT_THROW(logging_config({.logger_levels = {{"(", 4}}}), exceptions::ValueError);
  // reset_logging does not put back the levels of named loggers, so the test does it itself.
  a.set_level(NOTSET);
  ab.set_level(NOTSET);
}

TEST_F(LoggingConfigTest, LoggerInfoListsFiltersOutputsAndFormatters) {
  logging_config({.stderr_level = 4, .stderr_file = err_});
  ::testing::internal::CaptureStderr();
  // The listing goes to the standard error of the process whatever stream is configured, so the
  // capture holds it and err_ does not.
  print_logger_info();
  const std::string info = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(info.find("- Logger: <KELMLogger root (WARNING)>\n"), std::string::npos) << info;
  EXPECT_NE(info.find("  - Filter: <ContextFilter> \n"), std::string::npos) << info;
  EXPECT_NE(info.find("  - Handler: <StreamHandler \"kelm_stderr_handler\" <stream> (WARNING)> \n"), std::string::npos)
      << info;
  EXPECT_NE(info.find("    - Formatter: <ContextSecretFormatter '[%(kelmlevel)d]"), std::string::npos) << info;
}

// Changes one of each thing that a reset must forget: a context name, the record filter, the
// level, the format, the stream and a file output. The state is not empty afterwards, because the
// reset ends with a logging_config call that fills in the stderr level and format.
TEST_F(LoggingConfigTest, ResetForgetsEverythingAndRestoresTheStartingState) {
  get_logger("cfg.reset").set_context_name("ctx");
  context_filter().set_filter(types::Map{{"client_address", "10.1.1.1"}});
  logging_config(
      {.stderr_level = 8, .stderr_format = "%(message)s", .log_file = dir_ / "app.log", .stderr_file = err_});
  reset_logging();
  EXPECT_EQ(get_logger("cfg.reset").context_name(), "");
  EXPECT_EQ(context_filter().filter_map(), nullptr);
  const LoggingState state = logging_state();
  EXPECT_EQ(state.stderr_level, WARNING);
  EXPECT_EQ(state.stderr_format, std::string(DEFAULT_COLORED_FORMAT));
  EXPECT_EQ(state.file_level, std::nullopt);
  EXPECT_EQ(logger().level(), WARNING);

  // The starting state: one standard-error output at WARNING in the default coloured format,
  // colours removed unless standard error is a terminal.
  const auto handlers = logger().handlers();
  // Stops the test here when the list is empty, since front() below would be undefined.
  ASSERT_EQ(handlers->size(), 1u);
  const auto* stream = dynamic_cast<const StreamHandler*>(handlers->front().get());
  ASSERT_NE(stream, nullptr);
  // The output is back on the real standard error and no longer on err_.
  EXPECT_EQ(stream->stream(), stderr);
  EXPECT_EQ(stream->name(), "kelm_stderr_handler");
  EXPECT_EQ(stream->level(), WARNING);
  EXPECT_EQ(stream->formatter()->pattern(), ::isatty(STDERR_FILENO) ? std::string(DEFAULT_COLORED_FORMAT)
                                                                    : strip_color_placeholders(DEFAULT_COLORED_FORMAT));
}

TEST_F(LoggingConfigTest, WarningsAreLoggedWithTheCallStack) {
  logging_config({.stderr_level = 4, .stderr_file = err_});
  auto capture = std::make_shared<CaptureHandler>();
  logger().add_handler(capture);
  // The records of the call stack are logged at INFO, which the root level WARNING from
  // logging_config would stop before they reach the capture.
  logger().set_level(INFO);
  // Must stay directly above the warn call, whose line number it computes.
  const int line = __LINE__ + 1;
  warn("old setting used");
  const auto records = capture->records();
  // One record for the warning itself and at least one for the stack, so that the loop below has
  // something to check.
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[0].levelno, WARNING);
  EXPECT_EQ(records[0].message,
            "Warning 'old setting used' in file '" + std::string(__FILE__) + "', line " + std::to_string(line));
  EXPECT_EQ(records[0].lineno, line);
  for (std::size_t i = 1; i < records.size(); ++i) EXPECT_EQ(records[i].levelno, INFO);
  logger().remove_handler(capture.get());
}

}  // namespace
}  // namespace kelm::logging
