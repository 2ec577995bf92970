/*
 * Runs the log stream reader end to end against a real Redis: records go through a
 * `RedisLogHandler` into a stream, and the tests check what arrives in the log files and on a
 * temporary file standing for standard error. A test changes `settings_`, `timings_` or `names_`
 * first and then calls `start`, because the reader takes them over there. Since writing and
 * reading happen on other threads, results are polled with `eventually`; where something must not
 * happen, a short sleep gives it time to show. What belongs to the reader's loop is asked through
 * `run_on_loop`.
 */
#include "server/logging/redis_log_adapter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include <unistd.h>

#include "common/logging/context.hpp"
#include "common/logging/levels.hpp"
#include "common/logging/log_exception.hpp"
#include "common/logging/logger.hpp"
#include "common/testing/eventually.hpp"
#include "common/testing/log_capture.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/utils/fixed_paths.hpp"
#include "common/utils/msgpack.hpp"
#include "server/logging/log_record_map.hpp"
#include "server/logging/redis_log_handler.hpp"
#include "server/redis/pools.hpp"
#include "server/redis/test_support.hpp"

namespace vozarerid::logging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelm::testing::read_file;
using kelm::testing::TempDir;
using kelm::types::Map;

using kelm::testing::eventually;

// Searching goes on one character after the last match, so overlapping matches count too: "aa" is
// found twice in "aaa". With "\n" as `part` it gives the number of finished lines.
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The reader with its thread, a writer on the same stream, and a log directory below a
// temporary fixed-path root.
class RedisLogAdapterTest : public ::testing::Test {
 protected:
  // Gives the test its own stream key, path root and report directory, so that neither files nor
  // entries mix with those of the machine. The timings are cut to fractions of a second because
  // the tests wait for the watcher and the rotation check.
  void SetUp() override {
    REQUIRE_REDIS();
    key_ = redis::testing::use_test_server() + ":log:node1";
    kelm::utils::set_fixed_path_root(root_.path().string());
    kelm::logging::set_log_exception_directory(root_.path());
    stderr_file_ = std::tmpfile();
    settings_.stream_key = key_;
    // The path is taken below the fixed-path root, and `%m` becomes the client address or
    // "vozarerid"; `log_dir` and `file` rebuild the same paths and must change along with it.
    settings_.log_file_template = "/var/log/kelm/vozarerid/%m.log";
    settings_.max_log_bytes = 5000000;
    settings_.keep_rotated_logs = 1;
    settings_.symlink_logs = true;
    settings_.stderr_level = kelm::logging::WARNING;
    settings_.file_level = kelm::logging::WARNING;
    settings_.stderr_format = "%(log_color)s[%(kelmlevel)d]%(reset)s %(message)s";
    settings_.file_format = "%(log_color)s[%(levelname)s] [%(contextstring)s] %(message)s";
    timings_.watcher_interval = 100ms;
    timings_.rollover_check_interval = 100ms;
    timings_.read_retry_pause = 100ms;
    timings_.stop_timeout = 2s;
  }

  // GoogleTest calls this even when `SetUp` ended early, hence the checks for members that may be
  // unset. The order matters: the writer goes before its stream is deleted, and the reader's
  // thread is joined before `stderr_file_` is closed, because the reader does not own that file
  // and may write to it until then.
  void TearDown() override {
    if (logger_) {
      for (const auto& h : *logger_->handlers()) logger_->remove_handler(h.get());
      logger_->set_propagate(true);
    }
    writer_.reset();
    thread_.reset();
    if (stderr_file_) std::fclose(stderr_file_);
    if (!key_.empty()) redis::redis_client().command("DEL", key_);
    kelm::utils::set_fixed_path_root("/");
  }

  // Starts the reader and waits until it reads; then the writer.
  void start() {
    LogAdapterOptions options;
    // Called on the reader's loop thread at construction and again at a reload, while the test
    // thread may be changing `settings_`; hence the lock and the copy.
    options.settings = [this] {
      std::lock_guard lock(settings_mutex_);
      return settings_;
    };
    options.redis = redis::testing::test_access();
    options.stderr_file = stderr_file_;
    // An address missing from `names_` throws, which plays the failed look-up. It runs on a pool
    // thread without a lock, so `names_` must be filled before `start` and left alone afterwards.
    options.reverse_lookup = [this](const std::string& address) -> std::vector<std::string> {
      const auto found = names_.find(address);
      if (found == names_.end()) throw std::runtime_error("no name");
      return {found->second};
    };
    options.timings = timings_;
    auto running = std::make_shared<StartSignal>();
    thread_ = std::make_unique<RedisLogAdapterThread>(std::move(options), running);
    ASSERT_TRUE(event_wait(*running, 10s));
    // The first read starts at "$": give it time to reach the server.
    std::this_thread::sleep_for(300ms);

    writer_ = std::make_shared<RedisLogHandler>(RedisLogHandlerSettings{.stream_key = key_, .max_delay = 20ms},
                                                redis::testing::test_access());
    // Writer and logger let everything through, so that a missing line can be put down to the
    // reader's own levels.
    writer_->set_level(kelm::logging::TRACE);
    // Loggers outlive a test in the process-wide registry; the counter gives each start a fresh
    // name, so no handler or level is carried over.
    logger_ = &kelm::logging::get_logger("vozarerid.readertest." + std::to_string(++counter_));
    logger_->set_propagate(false);
    logger_->set_level(kelm::logging::TRACE);
    logger_->add_handler(writer_);
  }

  // The address travels as logging context, which must still be in scope when the record is made.
  // The message is passed as an argument to "{}", so braces in it are not taken for placeholders.
  void log_for(const std::string& client, int level, const std::string& message) {
    if (client.empty()) {
      logger_->log(level, "{}", message);
      return;
    }
    auto scope = kelm::logging::log_context(Map{{"client_address", client}});
    logger_->log(level, "{}", message);
  }

  fs::path log_dir() const { return root_.path() / "var/log/kelm/vozarerid"; }
  // Tests poll this before the reader has made the file and count on an empty text until then.
  std::string file(const std::string& name) const { return read_file(log_dir() / (name + ".log")); }
  // Read past the stream with pread: the adapter's thread may be writing to it, and a rewound
  // position would have its next record overwrite the start of the file.
  std::string stderr_text() const {
    std::fflush(stderr_file_);
    std::string text;
    char buffer[4096];
    const int fd = fileno(stderr_file_);
    // The offset is the length read so far, so the loop ends at the first read that brings
    // nothing: 5000 bytes come as 4096, 904 and then 0.
    for (ssize_t n; (n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0;) {
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }
  std::vector<fs::path> open_files() {
    std::vector<fs::path> paths;
    // The reader's file table may be touched on its loop only. `run_on_loop` returns after the
    // lambda has run, so the reference to the local `paths` holds.
    thread_->run_on_loop([&paths](AsyncRedisLogAdapter* adapter) {
      if (adapter) paths = adapter->open_files();
    });
    return paths;
  }

  TempDir root_;
  std::string key_;
  std::FILE* stderr_file_ = nullptr;
  // Guards `settings_` from `start` on; changes made before it need no lock, as no reader exists
  // yet.
  std::mutex settings_mutex_;
  LogAdapterSettings settings_;
  LogAdapterTimings timings_;
  std::map<std::string, std::string> names_;
  std::unique_ptr<RedisLogAdapterThread> thread_;
  std::shared_ptr<RedisLogHandler> writer_;
  kelm::logging::KELMLogger* logger_ = nullptr;
  static inline int counter_ = 0;
};

TEST_F(RedisLogAdapterTest, WritesClientFilesTheGeneralFileAndStandardError) {
  // Lower than the file level, so that the debug record must show up on standard error and be
  // missing from the client file.
  settings_.stderr_level = kelm::logging::DEBUG;
  start();
  log_for("192.168.20.101", kelm::logging::WARNING, "client warning");
  log_for("192.168.20.101", kelm::logging::DEBUG, "client debug");
  log_for("", kelm::logging::ERROR, "general error");
  log_for("::ffff:10.1.2.3", kelm::logging::ERROR, "mapped address");
  log_for("../../etc/passwd", kelm::logging::ERROR, "forged address");

  ASSERT_TRUE(eventually([&] { return count(stderr_text(), "\n") == 5; })) << stderr_text();
  ASSERT_TRUE(eventually([&] { return count(file("vozarerid"), "\n") == 2; })) << file("vozarerid");

  // File lines: the file format without colours, the context string, no debug records.
  EXPECT_EQ(file("192.168.20.101"), "[WARNING] [192.168.20.101] client warning\n");
  // The IPv4-mapped address shares the file of its plain IPv4 form, while the context string keeps
  // the text as it was logged.
  EXPECT_EQ(file("10.1.2.3"), "[ERROR] [::ffff:10.1.2.3] mapped address\n");
  // A text that is no IP address falls back to the general file and appears there as context only,
  // never as part of a path.
  EXPECT_EQ(file("vozarerid"), "[ERROR] [] general error\n[ERROR] [../../etc/passwd] forged address\n");
  // Nothing outside the log directory, and no file named by the forged address.
  for (const auto& entry : fs::recursive_directory_iterator(root_.path())) {
    // Reports of logging failures are placed directly below the root by `SetUp` and are no output
    // of the reader.
    if (entry.is_regular_file() && entry.path().filename().string().starts_with("log_exception")) continue;
    EXPECT_TRUE(entry.path().string().starts_with(root_.path().string() + "/var")) << entry.path();
  }
  EXPECT_FALSE(fs::exists(root_.path() / "etc"));

  // Standard error: its own level and format, colours removed on a file.
  EXPECT_EQ(stderr_text(),
            "[4] client warning\n[7] client debug\n[3] general error\n[3] mapped address\n[3] forged address\n");
}

TEST_F(RedisLogAdapterTest, LevelNoneWritesNothingButReads) {
  settings_.stderr_level = kelm::logging::NONE;
  settings_.file_level = kelm::logging::NONE;
  start();
  log_for("192.168.20.101", kelm::logging::ESSENTIAL, "not written");
  // An empty queue tells that the writer has handed the record over, not that the reader has
  // handled it; the sleep after it covers that part.
  ASSERT_TRUE(eventually([&] { return writer_->queued() == 0; }));
  std::this_thread::sleep_for(300ms);
  // With the file level at NONE not even the general file is opened at the start, so its directory
  // is never made.
  EXPECT_FALSE(fs::exists(log_dir()));
  EXPECT_EQ(stderr_text(), "");
  bool reading = false;
  // Without this check a reader that had died would pass the test as well, since it writes nothing
  // either.
  thread_->run_on_loop([&reading](AsyncRedisLogAdapter* adapter) { reading = adapter && adapter->reading(); });
  EXPECT_TRUE(reading);
}

TEST_F(RedisLogAdapterTest, LinksValidHostNamesOnly) {
  names_ = {{"192.0.2.10", "Client1.Example.org"},
            {"192.0.2.11", "../../etc/passwd"},
            {"192.0.2.12", "a/b.example.org"}};
  start();
  log_for("192.0.2.10", kelm::logging::WARNING, "one");
  log_for("192.0.2.11", kelm::logging::WARNING, "two");
  log_for("192.0.2.12", kelm::logging::WARNING, "three");
  log_for("192.0.2.13", kelm::logging::WARNING, "no name");
  ASSERT_TRUE(eventually([&] { return fs::is_symlink(log_dir() / "client1.example.org.log"); }));
  // The link target is relative, so the links stay valid when the directory is moved.
  EXPECT_EQ(fs::read_symlink(log_dir() / "client1.example.org.log"), fs::path("192.0.2.10.log"));
  ASSERT_TRUE(eventually([&] { return !file("192.0.2.13").empty(); }));
  std::this_thread::sleep_for(200ms);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(log_dir())) names.push_back(entry.path().filename().string());
  // Directory iteration has no fixed order. The expected list holds "vozarerid.log" although no
  // record went there, because the reader opens that file at its start.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"192.0.2.10.log", "192.0.2.11.log", "192.0.2.12.log", "192.0.2.13.log",
                                             "client1.example.org.log", "vozarerid.log"}));
}

TEST_F(RedisLogAdapterTest, RotatesThroughTheRotatingFile) {
  settings_.max_log_bytes = 200;
  start();
  for (int i = 0; i < 10; ++i) log_for("192.168.20.101", kelm::logging::WARNING, "line number " + std::to_string(i));
  ASSERT_TRUE(eventually([&] { return fs::exists(log_dir() / "192.168.20.101.log.1"); }));
  // Further rotations may follow while the lines arrive; one predecessor is kept.
  EXPECT_NE(read_file(log_dir() / "192.168.20.101.log.1").find("line number"), std::string::npos);
  EXPECT_FALSE(fs::exists(log_dir() / "192.168.20.101.log.2"));
  log_for("192.168.20.101", kelm::logging::WARNING, "after rotation");
  ASSERT_TRUE(eventually([&] { return file("192.168.20.101").find("after rotation") != std::string::npos; }));
  // The oldest line left with the first rotation, so finding it here would mean that the file was
  // copied but not emptied.
  EXPECT_EQ(file("192.168.20.101").find("line number 0"), std::string::npos);
}

TEST_F(RedisLogAdapterTest, IdleClientFilesAreClosedAndReopened) {
  timings_.client_file_lifetime = 0.2;
  start();
  const fs::path client_file = log_dir() / "192.168.20.101.log";
  log_for("192.168.20.101", kelm::logging::WARNING, "first");
  // The file must have been open once before its absence from the open files means anything;
  // otherwise the next wait could succeed before the record arrived.
  ASSERT_TRUE(eventually([&] { return !file("192.168.20.101").empty(); }));
  ASSERT_TRUE(eventually([&] {
    const auto files = open_files();
    return std::find(files.begin(), files.end(), client_file) == files.end();
  }));
  // The general file has no lifetime and stays open.
  const auto files = open_files();
  EXPECT_NE(std::find(files.begin(), files.end(), log_dir() / "vozarerid.log"), files.end());

  log_for("192.168.20.101", kelm::logging::WARNING, "second");
  // Both lines are expected, so reopening has to append and not truncate.
  const std::string both = "[WARNING] [192.168.20.101] first\n[WARNING] [192.168.20.101] second\n";
  ASSERT_TRUE(eventually([&] { return file("192.168.20.101") == both; })) << file("192.168.20.101");
}

TEST_F(RedisLogAdapterTest, ReloadTakesNewFormatsAndLevels) {
  start();
  log_for("", kelm::logging::WARNING, "before");
  ASSERT_TRUE(eventually([&] { return !file("vozarerid").empty(); }));
  {
    std::lock_guard lock(settings_mutex_);
    settings_.file_format = "NEW %(message)s";
    settings_.stderr_level = kelm::logging::NONE;
  }
  thread_->reload();
  // Does nothing but wait: `reload` merely hands its work to the loop, and this later task returns
  // after it, so the next record meets the new settings.
  thread_->run_on_loop([](AsyncRedisLogAdapter*) {});
  log_for("", kelm::logging::WARNING, "after");
  ASSERT_TRUE(eventually([&] { return file("vozarerid").find("NEW after") != std::string::npos; }))
      << file("vozarerid");
  EXPECT_EQ(stderr_text(), "[4] before\n");
}

TEST_F(RedisLogAdapterTest, StopEndsReadingAndRestartReadsAgain) {
  // The reader's own lines go to `stderr_file_`, so what is captured here are messages written to
  // the process's real standard error, such as reports of failed tasks.
  testing::internal::CaptureStderr();
  start();
  thread_->stop();
  // Ending the reading tasks by cancellation is no failure of theirs.
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("Unhandled exception"), std::string::npos);
  EXPECT_TRUE(thread_->reader_stopped());
  // This entry stays in the stream. The exact comparison after the restart shows that the new
  // reader begins behind it and does not catch up.
  log_for("", kelm::logging::WARNING, "while stopped");
  ASSERT_TRUE(eventually([&] { return writer_->queued() == 0; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(file("vozarerid"), "");

  auto running = std::make_shared<StartSignal>();
  thread_->restart(running);
  ASSERT_TRUE(event_wait(*running, 10s));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(thread_->reader_stopped());
  log_for("", kelm::logging::WARNING, "after restart");
  ASSERT_TRUE(eventually([&] { return file("vozarerid") == "[WARNING] [] after restart\n"; })) << file("vozarerid");
}

TEST_F(RedisLogAdapterTest, BadEntriesAreReportedAndReadingGoesOn) {
  start();
  // Written directly because the handler would encode a proper record. MessagePack never uses the
  // byte 0xc1, so decoding fails at once, while the valid address leaves the record as the sole
  // fault. The entry precedes the good one, whose arrival proves that reading went past it.
  redis::redis_client().command("XADD", key_, "*", "client_address", "192.168.20.101", "record", "\xc1 not msgpack");
  log_for("192.168.20.101", kelm::logging::WARNING, "still read");
  ASSERT_TRUE(eventually([&] { return !file("192.168.20.101").empty(); }));
  EXPECT_EQ(file("192.168.20.101"), "[WARNING] [192.168.20.101] still read\n");
  EXPECT_NE(read_file(kelm::logging::log_exception_file()).find("MessagePack"), std::string::npos);
}

// A log directory that cannot be made (its parent is a file, which stops root as well): the
// first failure is reported in full; the file is not tried again within the retry interval, and
// its records are only counted and summarised once at the end instead of one report (and one
// report file entry) per record.
TEST_F(RedisLogAdapterTest, UnwritableLogDirectoryIsReportedOnceThenCounted) {
  fs::create_directories(root_.path() / "var/log");
  std::ofstream(root_.path() / "var/log/kelm") << "a file where the directory belongs\n";
  // Capturing begins before `start` because the general file already fails there.
  testing::internal::CaptureStderr();
  start();
  for (int i = 0; i < 20; ++i) log_for("", kelm::logging::WARNING, "record " + std::to_string(i));
  // Kept in a variable and asserted after the capture has ended: an early return would leave the
  // capture open, and GoogleTest allows just one at a time.
  const bool all_read = eventually([&] { return count(stderr_text(), "\n") == 20; });
  // Stopping brings out the summary of the skipped records, which would otherwise wait for its
  // interval, a minute by default.
  thread_->stop();
  const std::string standard_error = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(all_read) << stderr_text();
  // The general file failed at the start and then once per record.
  EXPECT_EQ(count(standard_error, "Logging error:\n"), 1u) << standard_error;
  // The outage began at the start, before any record, so all 20 records count as skipped.
  EXPECT_EQ(count(standard_error, "Logging error: 20 log records went to standard error only in the last "), 1u)
      << standard_error;
  EXPECT_EQ(count(read_file(kelm::logging::log_exception_file()), "Logging error:\n"), 1u);
}

// A log file that cannot be opened (a directory has its name, which stops root as well) is not
// made again for every record: once per retry interval, with one line per interval that counts the
// records that reached standard error only.
TEST_F(RedisLogAdapterTest, ALogFileThatCannotBeOpenedIsTriedOncePerInterval) {
  // Unlike a missing parent directory, this lets the file object be made at the start and fails
  // when the first record is written.
  fs::create_directories(log_dir() / "vozarerid.log");
  // Far longer than the test can run, so a second attempt would be an error and not a due retry.
  timings_.file_retry_interval = 1h;
  kelm::testing::LogCapture general("vozarerid.general");
  // Counts how often the reader made a file object, by the message logged on "vozarerid.general"
  // when that happens.
  const auto creations = [&general] {
    std::size_t n = 0;
    for (const auto& record : general.records()) n += record.message.starts_with("Creating new file log") ? 1 : 0;
    return n;
  };
  testing::internal::CaptureStderr();
  start();
  for (int i = 0; i < 20; ++i) log_for("", kelm::logging::WARNING, "record " + std::to_string(i));
  const bool all_read = eventually([&] { return count(stderr_text(), "\n") == 20; });
  thread_->stop();
  const std::string standard_error = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(all_read) << stderr_text();
  // Made at the start; the first record's write failed and was reported, the others skipped it.
  EXPECT_EQ(creations(), 1u);
  EXPECT_EQ(count(standard_error, "Logging error:\n"), 1u) << standard_error;
  // One less than the records sent: the first was spent on the failed write and is covered by the
  // full report, which leaves 20 - 1 = 19 to count.
  EXPECT_EQ(count(standard_error, "Logging error: 19 log records went to standard error only in the last "), 1u)
      << standard_error;
}

}  // namespace
}  // namespace vozarerid::logging
