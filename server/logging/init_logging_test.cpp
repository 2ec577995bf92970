/*
 * Exercises the logging setup on the process-wide configuration and loggers: settings derived from
 * options, the local and redis modes, levels per logger and the report of slow callbacks. The
 * suite points the fixed paths at a temporary root before it asks for the configuration. Each test
 * then changes options in place and runs the setup function under test, and TearDown undoes log
 * levels, handlers, filter and secrets so that the next test starts from the same state. The redis
 * test also reads back what arrived in the stream.
 */
#include "server/logging/init_logging.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/exceptions/errors.hpp"
#include "common/logging/capture_handler.hpp"
#include "common/logging/context.hpp"
#include "common/logging/log_exception.hpp"
#include "common/logging/logger.hpp"
#include "common/logging/logging_config.hpp"
#include "common/logging/secret_filter.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/utils/fixed_paths.hpp"
#include "common/utils/msgpack.hpp"
#include "server/config/config.hpp"
#include "server/logging/log_settings.hpp"
#include "server/redis/pools.hpp"
#include "server/redis/streams.hpp"
#include "server/redis/test_support.hpp"

namespace vozarerid::logging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelm::types::Value;

// The process-wide configuration reads its files below a fixed-path root of the test binary's own.
class InitLoggingTest : public ::testing::Test {
 protected:
  // One root for the whole process: the configuration and the global configuration are built
  // once and keep their paths.
  static const fs::path& root() {
    // A function-local static is built on the first call and lives until the process ends, so
    // paths kept by the configuration outlast the suite.
    static const kelm::testing::TempDir dir;
    return dir.path();
  }
  static void SetUpTestSuite() {
    fs::create_directories(root() / "etc/kelm");
    // The root must be in place before config::config() below, which would otherwise look for its
    // files under the real system paths.
    kelm::utils::set_fixed_path_root(root().string());
    kelm::logging::set_log_exception_directory(root());
    config::config();
  }
  // Other suites in the same process would otherwise keep working below this suite's root.
  static void TearDownTestSuite() { kelm::utils::set_fixed_path_root("/"); }
  void SetUp() override { kelm::utils::set_fixed_path_root(root().string()); }
  void TearDown() override {
    for (const char* name : {"log_level", "log_level_stderr", "log_level_file", "log_levels", "log_filter"}) {
      config::config().set(name, defaults_.at(name));
    }
    // Handlers, filter and secrets belong to process-wide objects, so what one test installs would
    // be seen by the next.
    kelm::logging::reset_logging();
    kelm::logging::set_filter_from_string(Value());
    kelm::logging::secret_filter().clear_secrets();
  }

  // Lays the changes over a copy of the current values, so a test can derive settings from altered
  // options while the global configuration stays as it is.
  static config::OptionValues options(const kelm::types::Map& changes) {
    kelm::types::Map values = config::config().items();
    for (const auto& [key, value] : changes) values.insert_or_assign(key, value);
    return config::OptionValues(std::move(values));
  }

  // GoogleTest constructs a new fixture for each test, so this copy is taken before the test body
  // changes an option, and TearDown restores from it.
  const kelm::types::Map defaults_ = config::config().items();
  // For the modes that do not write to Redis.
  const redis::RedisAccess no_redis_{redis::RedisSettings{}};
};

TEST_F(InitLoggingTest, SettingsFromTheOptions) {
  // The size option counts units of 1,000,000 bytes: 0.0000015 is 1.5 bytes and must come out as
  // 2, not be cut to 1, while 5.0 below gives 5000000.
  const auto values = options({{"redis_prefix", "pre"},
                               {"node_name", "node7"},
                               {"max_log_size", 0.0000015},
                               {"keep_rotated_logs", 3},
                               {"log_level_stderr", 7},
                               {"log_level_file", 0},
                               {"log_level", 2},
                               {"run_as_user", "svc"}});
  EXPECT_EQ(log_stream_key(values), "pre:log:node7");
  // The stream has to carry enough for the most verbose reader: of the levels 7, 0 and 2 the 7
  // (DEBUG) decides, and further down the 9 (SECRET) wins over two 4s.
  EXPECT_EQ(redis_log_level(values), kelm::logging::DEBUG);
  const LogAdapterSettings s = log_adapter_settings(values, config::config().global_config());
  EXPECT_EQ(s.stream_key, "pre:log:node7");
  EXPECT_EQ(s.max_log_bytes, 2u);
  EXPECT_EQ(s.keep_rotated_logs, 3);
  EXPECT_EQ(s.stderr_level, kelm::logging::DEBUG);
  EXPECT_EQ(s.file_level, kelm::logging::NONE);
  // The template keeps its "%m" and does not carry the test's root; log_file_path fills in both
  // later.
  EXPECT_EQ(s.log_file_template, "/var/log/kelm/vozarerid/%m.log");
  EXPECT_EQ(s.owner.user, "svc");
  EXPECT_EQ(log_adapter_settings(options({{"max_log_size", 5.0}}), config::config().global_config()).max_log_bytes, 5000000u);
  EXPECT_EQ(redis_log_level(options({{"log_level", 4}, {"log_level_stderr", 4}, {"log_level_file", 9}})),
            kelm::logging::SECRET);
}

TEST_F(InitLoggingTest, InvalidModeLeavesTheHandlers) {
  // Copies the list of shared pointers, so the comparison at the end is between handler identities
  // and not between a list and itself.
  const auto before = *kelm::logging::logger().handlers();
  ::testing::internal::CaptureStderr();
  // An unknown mode is reported on standard error; an exception leaving this call would fail the
  // test.
  init_logging(config::config(), no_redis_, "syslog");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Invalid log mode 'syslog'"), std::string::npos) << err;
  EXPECT_EQ(*kelm::logging::logger().handlers(), before);
}

TEST_F(InitLoggingTest, LocalModeWritesStandardErrorAtItsLevel) {
  // The two levels differ on purpose: the result must be 6 (INFO), which shows that the file level
  // of 9 has no influence in local mode.
  config::config().set("log_level_stderr", 6);
  config::config().set("log_level_file", 9);
  init_logging(config::config(), no_redis_, "local", true);
  auto& root = kelm::logging::logger();
  const auto handlers = *root.handlers();
  ASSERT_EQ(handlers.size(), 1u);
  // The assertion after the cast stops the test if the handler has another type, before the
  // pointer is used.
  auto* stream = dynamic_cast<kelm::logging::StreamHandler*>(handlers[0].get());
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->level(), kelm::logging::INFO);
  EXPECT_EQ(root.level(), kelm::logging::INFO);
  // The stderr format as given, colour placeholders included.
  EXPECT_EQ(stream->formatter()->pattern(), config::config().get_string("log_format_stderr"));
  // These loggers hold the very same handler object as the root and do not propagate, so a record
  // of theirs is not handed to that handler a second time through the root.
  for (const std::string_view name : {kEventLoopLogger, kHttpErrorLogger, kHttpAccessLogger, kWebDavLogger}) {
    auto& log = kelm::logging::get_logger(name);
    EXPECT_FALSE(log.propagate()) << name;
    ASSERT_EQ(log.handlers()->size(), 1u) << name;
    EXPECT_EQ(log.handlers()->front(), handlers[0]) << name;
  }
}

TEST_F(InitLoggingTest, LongerLoggerExpressionsWin) {
  auto& headers = kelm::logging::get_logger("kelmtest.headers");
  auto& objects = kelm::logging::get_logger("kelmtest.objects");
  auto& other = kelm::logging::get_logger("kelmtestx.other");
  auto& outside = kelm::logging::get_logger("notkelmtest");
  // The dot is unescaped and stands for any text together with the star, so "kelmtestx.other"
  // matches as well as the two names with a real dot.
  config::config().set("log_levels", "kelmtest.*:4");
  configure_loggers(*config::config().snapshot());
  EXPECT_EQ(objects.level(), kelm::logging::WARNING);
  EXPECT_EQ(other.level(), kelm::logging::WARNING);
  EXPECT_EQ(headers.level(), kelm::logging::WARNING);
  // Matched from the start of the name only.
  EXPECT_EQ(outside.level(), kelm::logging::NOTSET);

  // Given first, applied last: the longer expression wins.
  config::config().set("log_levels", "kelmtest\\.headers : 8, ,kelmtest.*:4");
  // Both expressions match "kelmtest.headers", and level 8 (TRACE) of the longer one must remain.
  // The blanks around the colon and the empty entry between the commas are accepted.
  configure_loggers(*config::config().snapshot());
  EXPECT_EQ(headers.level(), kelm::logging::TRACE);
  EXPECT_EQ(objects.level(), kelm::logging::WARNING);

  // No level at all, a level that is no number and an empty level each have to raise ValueError.
  for (const char* bad : {"kelmtest.*", "kelmtest.*:high", "kelmtest.*:"}) {
    config::config().set("log_levels", bad);
    EXPECT_THROW(configure_loggers(*config::config().snapshot()), kelm::exceptions::ValueError) << bad;
  }
  // The references point at loggers shared by the process, so their levels would last beyond this
  // test. The fourth logger never received one.
  for (auto* log : {&headers, &objects, &other}) log->set_level(kelm::logging::NOTSET);
}

TEST_F(InitLoggingTest, SlowCallbacksAreReportedAboveTheThreshold) {
  auto& general = kelm::logging::get_logger("vozarerid.general");
  auto capture = std::make_shared<kelm::logging::CaptureHandler>();
  general.add_handler(capture);
  // With a threshold of 0.2 seconds, 0.1 must stay silent and 0.25 must be reported, which leaves
  // two lines together with the timed call.
  enable_slow_callback_logging(0.2);
  report_slow_callback("fast()", 0.1);
  report_slow_callback("slow()", 0.25);
  // sleep_for waits at least the given time, so 220 ms is surely above the threshold. The real
  // duration varies with the load, hence only the start of that line is compared.
  time_callback("timed()", [] { std::this_thread::sleep_for(220ms); });
  // The logger outlives the test and must not keep the handler; the captured lines stay readable
  // through the local shared pointer.
  general.remove_handler(capture.get());
  const auto lines = capture->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Executing slow() took 0.250 seconds");
  EXPECT_TRUE(lines[1].starts_with("Executing timed() took 0.2")) << lines[1];
}

TEST_F(InitLoggingTest, RedisModeSendsToTheStreamAndMasksBelowLevelSecret) {
  REQUIRE_REDIS();
  // The process keeps its first writer, and with it the stream key: one prefix per process.
  static const std::string prefix = redis::testing::use_test_server();
  config::config().set("redis_prefix", prefix);
  config::config().set("node_name", "node1");
  const std::string key = prefix + ":log:node1";
  kelm::logging::secret_filter().add_secrets({"pa55word-x"});

  config::config().set("log_level_stderr", 4);
  // Of the levels 4 and 6 the more verbose one, 6 (INFO), becomes the level of the writer.
  config::config().set("log_level_file", 6);
  init_logging(config::config(), redis::testing::test_access(), "redis", true);
  const auto writer = redis_log_handler();
  ASSERT_NE(writer, nullptr);
  EXPECT_EQ(*kelm::logging::logger().handlers(), (std::vector<std::shared_ptr<kelm::logging::Handler>>{writer}));
  EXPECT_EQ(writer->level(), kelm::logging::INFO);
  // Without a formatter no finished text line is made here: the record travels as a msgpack map,
  // which the loop below decodes.
  EXPECT_EQ(writer->formatter(), nullptr);
  kelm::logging::get_logger("vozarerid.inittest").info("masked pa55word-x");

  // Raises the level to SECRET, where the same password must arrive unmasked. The second setup has
  // to reuse the writer and only change its level.
  config::config().set("log_level_file", 9);
  init_logging(config::config(), redis::testing::test_access(), "redis", true);
  EXPECT_EQ(redis_log_handler(), writer);
  EXPECT_EQ(writer->level(), kelm::logging::SECRET);
  kelm::logging::get_logger("vozarerid.inittest").info("plain pa55word-x");

  std::vector<std::string> messages;
  // Records need not be in the stream when the logging call returns, so the test polls every 50 ms
  // and gives up after 10 seconds.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (messages.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    // XRANGE from "-" to "+" returns the whole stream on each round, so keeping earlier results
    // would count entries twice.
    messages.clear();
    for (const auto& entry : redis::parse_stream_entries(redis::redis_client().command("XRANGE", key, "-", "+"))) {
      for (const auto& [field, value] : entry.fields) {
        if (field == "record") messages.push_back(kelm::utils::msgpack_decode(value).as_map().at("msg").as_string());
      }
    }
  }
  // XRANGE delivers entries in the order of their ids, so this also checks that the masked record
  // was sent first.
  EXPECT_EQ(messages, (std::vector<std::string>{"masked ***secret***", "plain pa55word-x"}));
  redis::redis_client().command("DEL", key);
}

}  // namespace
}  // namespace vozarerid::logging
