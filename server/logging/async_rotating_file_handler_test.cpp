/*
 * Exercises the rotating file handler against real files in a temporary directory. Each test
 * builds a handler with make(), awaits its coroutines inside run() on the fixture's event loop,
 * and then compares the files left behind. The body given to run() closes the handler, because the
 * loop returns only when no task is left on it. GeneralLog catches what the handler logs about
 * failed or incomplete rotations, so that tests can count those messages.
 */
#include "server/logging/async_rotating_file_handler.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <source_location>

#include "common/async/sleep.hpp"
#include "common/logging/capture_handler.hpp"
#include "common/logging/logger.hpp"
#include "common/testing/temp_dir.hpp"

namespace vozarerid::logging {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelm::logging::LogRecord;
using kelm::testing::read_file;
using kelm::testing::TempDir;
using kelm::testing::write_file;

// The source location is taken inside this helper, so a record names this line and not the test
// that asked for it. The fixed level is what shows up as "[WARNING]" in the formatted output.
LogRecord record(const std::string& message) {
  return kelm::logging::make_record("rotating", kelm::logging::WARNING, std::source_location::current(), message);
}

// Records what the daemon's logger says about rotations, without sending it to standard error.
struct GeneralLog {
  GeneralLog()
      : log(kelm::logging::get_logger("vozarerid.general")),
        capture(std::make_shared<kelm::logging::CaptureHandler>()) {
    log.set_propagate(false);
    // The lowest threshold in use here, so that the logger's own level holds back no message a
    // test wants to count.
    log.set_level(kelm::logging::TRACE);
    log.add_handler(capture);
  }
  // The logger is shared by the whole process and outlives the test. Without this clean-up the
  // capture and the changed level would leak into the next test.
  ~GeneralLog() {
    log.remove_handler(capture.get());
    log.set_level(kelm::logging::NOTSET);
    log.set_propagate(true);
  }
  std::size_t count(int level) const {
    std::size_t n = 0;
    // The comparison yields 0 or 1, so the sum is the number of records with exactly this level,
    // not of those at or above it.
    for (const auto& r : capture->records()) n += r.levelno == level;
    return n;
  }
  kelm::logging::KELMLogger& log;
  std::shared_ptr<kelm::logging::CaptureHandler> capture;
};

class AsyncRotatingFileHandlerTest : public ::testing::Test {
 protected:
  // Runs `body` on the loop until it and every task it left (the periodic test ends with close)
  // are done.
  template <typename Body>
  void run(Body body) {
    // With use_future an exception that leaves the body is stored in the future and does not
    // escape from loop_.run().
    auto done = asio::co_spawn(loop_, std::move(body), asio::use_future);
    loop_.run();
    // An io_context that ran out of work counts as stopped. Without restart() a second run() in
    // the same test, as in the loops over cases, would return at once.
    loop_.restart();
    // Rethrows what the body threw, so that a failing coroutine fails the test.
    done.get();
  }

  // The default check interval of 60 s is far longer than these tests take, which leaves rotation
  // to the explicit calls. Only the periodic test passes short intervals.
  std::unique_ptr<AsyncRotatingFileHandler> make(RotatingLogFileSettings settings,
                                                 std::chrono::steady_clock::duration check = 60s,
                                                 std::chrono::steady_clock::duration retry = 300s) {
    if (settings.filename.empty()) settings.filename = file();
    return std::make_unique<AsyncRotatingFileHandler>(loop_.get_executor(), pool_.get_executor(), std::move(settings),
                                                      check, retry);
  }
  // The base name has 18 characters; the rotation test cuts it off with substr(18) and must change
  // along with it.
  fs::path file(const std::string& suffix = "") const { return dir_ / ("192.168.20.101.log" + suffix); }

  // Members are destroyed in reverse order: the pool joins its threads before the loop goes, and
  // the directory is removed last, when no pool thread can still touch a file in it.
  TempDir dir_;
  asio::io_context loop_;
  asio::thread_pool pool_{2};
  GeneralLog general_;
};

TEST_F(AsyncRotatingFileHandlerTest, RecordsAreAppendedFromTheFirstRecordOn) {
  write_file(file(), "earlier\n");
  auto handler = make({.formatter = std::make_shared<kelm::logging::ContextSecretFormatter>(
                           std::make_shared<kelm::logging::Formatter>("[%(levelname)s] %(message)s"))});
  // Read before the first emit. The later check uses "greater or equal" because the clock need not
  // advance between the two readings.
  const auto made = handler->last_used();
  run([&]() -> asio::awaitable<void> {
    LogRecord first = record("first");
    co_await handler->emit(first);
    LogRecord second = record("zweite äö");
    co_await handler->emit(second);
    handler->close();
    LogRecord late = record("after close");
    // A record after close() is dropped without an error: the expected content ends with the
    // second record.
    co_await handler->emit(late);
  });
  EXPECT_GE(handler->last_used(), made);
  EXPECT_EQ(read_file(file()), "earlier\n[WARNING] first\n[WARNING] zweite äö\n");
}

TEST_F(AsyncRotatingFileHandlerTest, WriteFailuresGoToTheErrorRoutine) {
  write_file(dir_ / "elsewhere", "");
  // The log file's name is a symbolic link here. The handler must refuse to follow it, which shows
  // as ELOOP, and the link's target must stay empty.
  fs::create_symlink(dir_ / "elsewhere", file());
  std::vector<std::string> failures;
  // The routine gets the failure as an exception_ptr, so it has to rethrow it to see the type and
  // the error code.
  auto handler = make({.error_handler = [&](AsyncRotatingFileHandler& f, const LogRecord& r, std::exception_ptr e) {
    EXPECT_EQ(f.filename(), file());
    try {
      std::rethrow_exception(e);
    } catch (const fs::filesystem_error& error) {
      failures.push_back(r.message + ": " + error.code().message());
    }
  }});
  run([&]() -> asio::awaitable<void> {
    LogRecord r = record("planted link");
    co_await handler->emit(r);
    handler->close();
  });
  // ASSERT and not EXPECT, because the next line reads the first element.
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], "planted link: " + std::error_code(ELOOP, std::generic_category()).message());
  EXPECT_EQ(read_file(dir_ / "elsewhere"), "");
}

TEST_F(AsyncRotatingFileHandlerTest, SizeAndExistenceDecideTheRotation) {
  struct Case {
    std::optional<std::uint64_t> size;  // none: the file is missing
    std::uint64_t max_bytes;
    bool due;
  };
  // The limit itself already counts: 5000000 of 5000000 bytes is due, 4999999 is not. A maximum of
  // 0 switches the size test off, so 9000000 bytes are not due, but a missing file is due under
  // either maximum.
  const Case cases[] = {
      {5000000, 5000000, true}, {4999999, 5000000, false}, {9000000, 5000000, true},
      {9000000, 0, false},      {std::nullopt, 0, true},   {std::nullopt, 5000000, true},
  };
  for (const auto& c : cases) {
    fs::remove(file());
    if (c.size) {
      write_file(file(), "");
      // Growing an empty file sets its size without writing megabytes of data.
      fs::resize_file(file(), *c.size);
    }
    auto handler = make({.max_bytes = c.max_bytes});
    bool due = false;
    run([&]() -> asio::awaitable<void> {
      due = co_await handler->should_rollover();
      handler->close();
    });
    EXPECT_EQ(due, c.due) << (c.size ? std::to_string(*c.size) : "missing") << " max " << c.max_bytes;
  }
}

TEST_F(AsyncRotatingFileHandlerTest, RotationKeepsTheGivenNumberOfPredecessors) {
  struct Case {
    std::string name;
    int keep;
    std::vector<std::pair<std::string, std::string>> before;  // suffix -> content
    // The state right after the rotation, with the log file itself as first entry; the test adds
    // the later record to that entry.
    std::vector<std::pair<std::string, std::string>> after;
  };
  // With keep 2, "now" moves to ".1" and "old1" to ".2", while ".3" and ".2.gz" go. With keep 0
  // the predecessors go but the file keeps its content. A missing file still shifts ".1" to ".2",
  // leaves ".1" vacant and is created anew.
  const std::vector<Case> cases = {
      {"keep 1", 1, {{"", "now"}, {".1", "old1"}, {".2", "old2"}, {".old", "x"}}, {{"", ""}, {".1", "now"}}},
      {"keep 2",
       2,
       {{"", "now"}, {".1", "old1"}, {".3", "old3"}, {".2.gz", "z"}},
       {{"", ""}, {".1", "now"}, {".2", "old1"}}},
      {"keep 0", 0, {{"", "now"}, {".1", "old1"}, {".5", "old5"}}, {{"", "now"}}},
      {"missing file, keep 2", 2, {{".1", "old1"}}, {{"", ""}, {".2", "old1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove_all(entry.path());
    for (const auto& [suffix, content] : c.before) write_file(file(suffix), content);
    // Differs in its base name only; clearing out old predecessors must not touch it.
    write_file(dir_ / "other.log.1", "another client's");
    auto handler = make({.keep_rotated = c.keep});
    run([&]() -> asio::awaitable<void> {
      co_await handler->do_rollover();
      LogRecord r = record("new");
      co_await handler->emit(r);
      handler->close();
    });
    std::vector<std::pair<std::string, std::string>> found;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("192.168.20.101.log")) found.emplace_back(name.substr(18), read_file(entry.path()));
    }
    // Directory order is unspecified. Sorted by suffix, the file itself (empty suffix) comes
    // first, which is the order the expected lists are written in.
    std::sort(found.begin(), found.end());
    auto expected = c.after;
    // For keep 0 this gives "nownew\n", which shows that the record was appended to the unrotated
    // file.
    expected.front().second += "new\n";  // the record after the rotation lands in the file itself
    EXPECT_EQ(found, expected);
    EXPECT_EQ(read_file(dir_ / "other.log.1"), "another client's");
  }
}

TEST_F(AsyncRotatingFileHandlerTest, ARecordWrittenDuringARotationLandsInTheNewFile) {
  write_file(file(), "before\n");
  auto handler = make({.keep_rotated = 1});
  run([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    bool rotated = false;
    // The detached coroutine refers to locals of this one. They stay alive because the emit below
    // completes only after the rotation has.
    asio::co_spawn(
        executor,
        [&]() -> asio::awaitable<void> {
          co_await handler->do_rollover();
          rotated = true;
        },
        asio::detached);
    // Let the rotation start and take the lock; the record then waits for it.
    co_await asio::post(executor, asio::use_awaitable);
    // Each post puts this coroutine behind the work already queued on the loop and so gives the
    // rotation a turn.
    co_await asio::post(executor, asio::use_awaitable);
    LogRecord r = record("during");
    co_await handler->emit(r);
    EXPECT_TRUE(rotated);
    handler->close();
  });
  EXPECT_EQ(read_file(file(".1")), "before\n");
  EXPECT_EQ(read_file(file()), "during\n");
}

TEST_F(AsyncRotatingFileHandlerTest, RotatedFilesGetOwnerGroupAndMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  const passwd* nobody = ::getpwnam("nobody");
  const group* nogroup = ::getgrnam("nogroup");
  if (!nobody || !nogroup) GTEST_SKIP() << "no user nobody or group nogroup on this machine";
  // Copied at once, because getpwnam and getgrnam return static storage that a later lookup may
  // overwrite.
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nogroup->gr_gid;
  write_file(file(), "content\n");
  write_file(file(".1"), "older\n");
  // Under this mask a newly created file would lose its group and other bits, so 0644 below can
  // only come from an explicit change of mode. The mask belongs to the whole process and is put
  // back after the run.
  const mode_t umask_before = ::umask(0077);
  auto handler = make({.keep_rotated = 2, .owner = {"nobody", "nogroup"}});
  run([&]() -> asio::awaitable<void> {
    co_await handler->do_rollover();
    handler->close();
  });
  ::umask(umask_before);
  for (const std::string suffix : {"", ".1", ".2"}) {
    struct stat st {};
    ASSERT_EQ(::stat(file(suffix).c_str(), &st), 0) << suffix;
    // 07777 cuts off the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 07777, 0644u) << suffix;
    EXPECT_EQ(st.st_uid, uid) << suffix;
    EXPECT_EQ(st.st_gid, gid) << suffix;
  }
}

TEST_F(AsyncRotatingFileHandlerTest, AnOwnerThatCannotBeSetDoesNotStopTheRotation) {
  write_file(file(), "content\n");
  auto handler = make({.keep_rotated = 1, .owner = {"no-such-user-for-logs", ""}});
  run([&]() -> asio::awaitable<void> {
    co_await handler->do_rollover();
    handler->close();
  });
  EXPECT_EQ(read_file(file(".1")), "content\n");
  EXPECT_TRUE(fs::exists(file()));
  // One warning for the whole rotation, although it leaves two files whose owner could not be set.
  ASSERT_EQ(general_.count(kelm::logging::WARNING), 1u);
  EXPECT_NE(general_.capture->records()[0].message.find("User 'no-such-user-for-logs' not found"), std::string::npos);
}

TEST_F(AsyncRotatingFileHandlerTest, ThePeriodicTestRotatesAndWaitsLongerAfterAFailure) {
  write_file(file(), std::string(100, 'x'));
  auto handler = make({.max_bytes = 100, .keep_rotated = 1}, 30ms, 10s);
  run([&]() -> asio::awaitable<void> {
    // Five check intervals of 30 ms, and the file's 100 bytes already meet the limit of 100.
    co_await kelm::async::sleep_for(150ms);
    EXPECT_EQ(read_file(file(".1")), std::string(100, 'x'));
    EXPECT_EQ(fs::file_size(file()), 0u);
    EXPECT_EQ(handler->last_rollover_failure(), nullptr);

    // A directory in place of "<file>.1" makes the next rotation fail; the test after a failure
    // waits the long interval, so the failure is reported once.
    fs::remove(file(".1"));
    // The entry inside keeps the directory from being removed as an empty one, and a file cannot
    // be renamed onto a directory.
    fs::create_directories(file(".1") / "blocked");
    write_file(file(), std::string(200, 'y'));
    // Long enough for ten checks at 30 ms, but far less than the 10 s that apply after a failure.
    // A second error would mean the longer interval was not used.
    co_await kelm::async::sleep_for(300ms);
    EXPECT_NE(handler->last_rollover_failure(), nullptr);
    handler->close();
  });
  EXPECT_EQ(general_.count(kelm::logging::ERROR), 1u);
  // The failed rotation left the log file in place with its content.
  EXPECT_EQ(fs::file_size(file()), 200u);
}

}  // namespace
}  // namespace vozarerid::logging
