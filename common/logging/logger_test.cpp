/*
 * Exercises the logger tree from the call down to the output: a record must pass its logger's
 * effective level and filters, then climbs through the ancestors' handlers, where a CaptureHandler
 * usually keeps it for comparison. Loggers live in a process-wide registry and outlast a test, so
 * the tests use logger names of their own and put back the levels, handlers and propagation they
 * change. The root logger is shared as well, and several expectations rely on it still having its
 * starting level and its single standard-error handler. The last test adds a second thread, to
 * show that handler lists can be replaced while records are passing through them.
 */
#include "common/logging/logger.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "common/exceptions/errors.hpp"
#include "common/logging/capture_handler.hpp"
#include "common/logging/context.hpp"

// An argument type that counts how often {fmt} formats it.
struct CountedArgument {
  // One counter shared by all instances, since the logger may format a copy. A test that reads it
  // has to set it to zero first.
  static inline std::atomic<int> formatted{0};
};

template <>
struct fmt::formatter<CountedArgument> : fmt::formatter<std::string_view> {
  // Parsing of the format specification is inherited from the string_view formatter, so a plain
  // "{}" is accepted; the count goes up when the value is really turned into text.
  auto format(const CountedArgument&, fmt::format_context& ctx) const {
    ++CountedArgument::formatted;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

// An argument whose formatting fails.
struct FailingArgument {};

template <>
struct fmt::formatter<FailingArgument> : fmt::formatter<std::string_view> {
  // The return type is spelled out because the body has no return statement, from which auto would
  // deduce void.
  auto format(const FailingArgument&, fmt::format_context&) const -> fmt::format_context::iterator {
    throw std::runtime_error("cannot format this");
  }
};

namespace kelm::logging {
namespace {

// A logger of its own per test, cut off from the root so that nothing reaches standard error.
struct Isolated {
  // With the default NOTSET the logger takes its effective level from its ancestors; turning
  // propagation off stops records from climbing, but does not stop that inheritance of levels.
  explicit Isolated(std::string_view name, int level = NOTSET) : log(get_logger(name)), capture(std::make_shared<CaptureHandler>()) {
    log.set_propagate(false);
    log.set_level(level);
    log.add_handler(capture);
  }
  // The logger stays in the registry after the test, so each setting made by the constructor is
  // undone here. The handler is found by its address, which is still valid because capture is
  // destroyed only after this body.
  ~Isolated() {
    log.remove_handler(capture.get());
    log.set_propagate(true);
    log.set_level(NOTSET);
  }
  // Refers to the registry's logger and does not own it.
  KELMLogger& log;
  std::shared_ptr<CaptureHandler> capture;
};

// Loggers are created here in the awkward order, descendant first, so the tree has to hook
// existing loggers onto parents that appear later.
TEST(LoggerTest, LoggersAreFoundByNameUnderOneRoot) {
  // Neither "tree1.a" nor "tree1.a.b" exists yet, so the root stands in as the parent.
  KELMLogger& c = get_logger("tree1.a.b.c");
  EXPECT_EQ(c.parent(), &logger());
  KELMLogger& a = get_logger("tree1.a");
  EXPECT_EQ(c.parent(), &a);
  EXPECT_EQ(a.parent(), &logger());
  // Goes in between two loggers that are already linked: c moves from a to b, and b takes a as its
  // parent.
  KELMLogger& b = get_logger("tree1.a.b");
  EXPECT_EQ(c.parent(), &b);
  EXPECT_EQ(b.parent(), &a);
  // A name that only shares a prefix is no descendant.
  EXPECT_EQ(get_logger("tree1.ab").parent(), &logger());
  EXPECT_EQ(&get_logger("tree1.a.b.c"), &c);
  // The empty name and "root" both lead to the root logger itself, not to a new child.
  EXPECT_EQ(&get_logger(""), &logger());
  EXPECT_EQ(&get_logger("root"), &logger());
  EXPECT_EQ(logger().name(), "root");
  EXPECT_TRUE(c.has_filter(&context_filter()));
}

TEST(LoggerTest, EffectiveLevelIsTheNearestLevelThatIsSet) {
  KELMLogger& parent = get_logger("levels1");
  KELMLogger& child = get_logger("levels1.child");
  parent.set_level(INFO);
  EXPECT_EQ(child.level(), NOTSET);
  EXPECT_EQ(child.effective_level(), INFO);
  EXPECT_TRUE(child.is_enabled_for(INFO));
  EXPECT_FALSE(child.is_enabled_for(DEBUG));
  // The child's own level wins even when it lets more through than the parent's INFO, and the
  // parent is not affected by it.
  child.set_level(TRACE);
  EXPECT_TRUE(child.is_enabled_for(TRACE));
  EXPECT_FALSE(parent.is_enabled_for(TRACE));
  // NOTSET removes the child's own level, so the search goes upwards again; with the parent
  // cleared too, it ends at the root's WARNING.
  child.set_level(NOTSET);
  parent.set_level(NOTSET);
  // The root's starting level.
  EXPECT_EQ(logger().level(), WARNING);
  EXPECT_EQ(child.effective_level(), WARNING);
  // A logger created under a parent that has a level takes it at once.
  parent.set_level(ERROR);
  // No logger "levels1.late" was created, so the search goes from the new logger straight to
  // "levels1" and finds ERROR.
  EXPECT_EQ(get_logger("levels1.late.child").effective_level(), ERROR);
  parent.set_level(NOTSET);
}

// Two checks decide each case: the record level must reach the child's effective level and then
// the handler's level, equality being enough. With DEBUG 30, INFO 40 and NOTICE 50, a DEBUG record
// passes a DEBUG logger but fails an INFO handler (30 < 40), while a NOTICE record passes both.
TEST(LoggerTest, RecordsGoUpTheTreeThroughEachHandlersLevel) {
  // (logger level, handler level of the parent, record level) -> written by the parent's handler
  const struct {
    int logger_level;
    int handler_level;
    int record_level;
    bool written;
  } cases[] = {
      {INFO, NOTSET, INFO, true},      {INFO, NOTSET, DEBUG, false},   {DEBUG, INFO, DEBUG, false},
      {DEBUG, INFO, NOTICE, true},     {SECRET, SECRET, SECRET, true}, {NONE, NOTSET, ESSENTIAL, false},
      {NONE, NOTSET, NONE, true},      {NOTSET, NOTSET, WARNING, true},
  };
  KELMLogger& parent = get_logger("prop1");
  KELMLogger& child = get_logger("prop1.child");
  auto capture = std::make_shared<CaptureHandler>();
  parent.add_handler(capture);
  parent.set_propagate(false);
  // This level matters just for the last case, where the child is NOTSET and inherits it. In the
  // others the child's level decides, and the parent's own is not applied to a record on its way
  // up.
  parent.set_level(SECRET);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.logger_level << " " << c.handler_level << " " << c.record_level);
    child.set_level(c.logger_level);
    capture->set_level(c.handler_level);
    // The handler collects across the cases, so each one is judged by the growth in records, not
    // by the total.
    const auto before = capture->records().size();
    child.log(c.record_level, "record");
    EXPECT_EQ(capture->records().size() - before, c.written ? 1u : 0u);
  }
  parent.remove_handler(capture.get());
  parent.set_propagate(true);
  parent.set_level(NOTSET);
  child.set_level(NOTSET);
}

// Turning propagation off still lets the logger's own handlers have the record; what ends there is
// the climb to its parent. So "two" reaches the middle handler and not the top one.
TEST(LoggerTest, PropagationStopsAtALoggerThatDoesNotPassRecordsOn) {
  KELMLogger& top = get_logger("stop1");
  KELMLogger& middle = get_logger("stop1.middle");
  KELMLogger& leaf = get_logger("stop1.middle.leaf");
  auto at_top = std::make_shared<CaptureHandler>();
  auto at_middle = std::make_shared<CaptureHandler>();
  top.add_handler(at_top);
  top.set_propagate(false);
  middle.add_handler(at_middle);
  // The level of the logger that is called decides. The two ancestors have no level and would
  // inherit WARNING, yet the INFO records get to their handlers.
  leaf.set_level(INFO);

  leaf.info("one");
  middle.set_propagate(false);
  leaf.info("two");
  EXPECT_EQ(at_middle->lines(), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(at_top->lines(), std::vector<std::string>{"one"});

  middle.set_propagate(true);
  top.set_propagate(true);
  top.remove_handler(at_top.get());
  middle.remove_handler(at_middle.get());
  leaf.set_level(NOTSET);
}

// The logger is opened down to SECRET so that even the lowest methods leave a record, and the
// order of the calls gives the order of the expected numbers.
TEST(LoggerTest, LevelMethodsCreateRecordsAtTheirLevels) {
  Isolated t("methods1", SECRET);
  t.log.secret("s");
  t.log.confidential("s");
  t.log.trace("t");
  t.log.debug2("t");
  t.log.debug("d");
  t.log.info("i");
  t.log.notice("n");
  t.log.warning("w");
  t.log.error("e");
  t.log.critical("c");
  t.log.essential("x");
  t.log.comment("x");
  t.log.devel("x");
  t.log.log(NOTICE, "l");
  std::vector<int> levels;
  std::vector<int> kelm_levels;
  for (const auto& r : t.capture->records()) {
    levels.push_back(r.levelno);
    kelm_levels.push_back(r.kelmlevel);
  }
  // The two scales run in opposite directions: kelmlevel is 10 - levelno / 10, so SECRET 10
  // becomes 9, WARNING 60 becomes 4 and ESSENTIAL 90 becomes 1.
  EXPECT_EQ(levels, (std::vector<int>{10, 10, 20, 20, 30, 40, 50, 60, 70, 80, 90, 90, 90, 50}));
  EXPECT_EQ(kelm_levels, (std::vector<int>{9, 9, 8, 8, 7, 6, 5, 4, 3, 2, 1, 1, 1, 5}));
  EXPECT_EQ(t.capture->records()[7].levelname, "WARNING");
}

// The arguments are still constructed at the call, but a record below the level must be rejected
// before the message is merged. This keeps disabled debug calls cheap even with arguments that are
// costly to print.
TEST(LoggerTest, DisabledLevelsNeverFormatTheirArguments) {
  Isolated t("lazy1", INFO);
  CountedArgument::formatted = 0;
  t.log.debug("value {}", CountedArgument{});
  t.log.trace("value {} {}", CountedArgument{}, CountedArgument{});
  t.log.log(SECRET, "value {}", CountedArgument{});
  EXPECT_EQ(CountedArgument::formatted, 0);
  EXPECT_TRUE(t.capture->records().empty());

  t.log.info("value {}", CountedArgument{});
  // Exactly one formatting for one written record: the message is merged once and then reused.
  EXPECT_EQ(CountedArgument::formatted, 1);
  EXPECT_EQ(t.capture->lines(), std::vector<std::string>{"value counted"});
}

TEST(LoggerTest, MessagesAreMergedWithFmt) {
  Isolated t("fmt1", DEBUG);
  const std::string url = "redis://localhost:6379";
  t.log.warning("Redis {} unreachable: {}", url, 111);
  // Shows that format specifications reach {fmt} unchanged: 7 is padded to width five, and 1.005
  // gives 1.00 because the nearest double lies slightly below 1.005.
  t.log.info("{:>5}|{:.2f}", 7, 1.005);
  // A template known only at run time has to be wrapped, as {fmt} otherwise checks format strings
  // at compile time.
  t.log.info(fmt::runtime("run-time template {}"), "ok");
  // A call without arguments goes through {fmt} as well, so doubled braces still collapse to
  // single ones.
  t.log.info("braces {{}}");
  EXPECT_EQ(t.capture->lines(), (std::vector<std::string>{"Redis redis://localhost:6379 unreachable: 111", "    7|1.00",
                                                         "run-time template ok", "braces {}"}));
}

TEST(LoggerTest, RecordsCarryTheSourceLocationOfTheCall) {
  Isolated t("location1", DEBUG);
  // Counts on the logging call being on the very next line; a line put between the two breaks the
  // comparison.
  const int line = __LINE__ + 1;
  t.log.info("here");
  const LogRecord r = t.capture->records().at(0);
  EXPECT_EQ(r.filename, "logger_test.cpp");
  EXPECT_EQ(r.module, "logger_test");
  EXPECT_EQ(r.lineno, line);
  EXPECT_NE(r.pathname.find("common/logging/logger_test.cpp"), std::string::npos);
  // TEST expands to a class whose TestBody method holds this code, so that is the function name
  // the compiler reports.
  EXPECT_NE(r.funcName.find("TestBody"), std::string::npos);
  EXPECT_EQ(r.name, "location1");
  EXPECT_EQ(r.process, static_cast<int>(::getpid()));
  EXPECT_GT(r.created, 1.7e9);
  EXPECT_GE(r.msecs, 0);
  EXPECT_LT(r.msecs, 1000);
}

// The merge fails before any handler has text to write, so handle_error is called in place of
// emit. Two handlers are attached to show both the overridden routine and the default one, and the
// next record must go through normally.
TEST(LoggerTest, AFailingArgumentGoesToEachHandlersErrorRoutine) {
  struct ErrorCapture : CaptureHandler {
    void handle_error(const LogRecord& record, std::exception_ptr error) noexcept override {
      // The message seen here is the template as written, "value {} here", because the merge never
      // finished.
      errors.push_back(record.message + " / " + exception_text(error));
    }
    std::vector<std::string> errors;
  };
  Isolated t("failing1", DEBUG);
  auto errors = std::make_shared<ErrorCapture>();
  t.log.add_handler(errors);
  ::testing::internal::CaptureStderr();
  t.log.info("value {} here", FailingArgument{});
  t.log.info("and the program goes on");
  // The plain handler's error routine reports on standard error.
  const std::string err = ::testing::internal::GetCapturedStderr();
  // With a start position of 0, rfind can match only at the very beginning, which makes this a
  // "starts with" check.
  EXPECT_EQ(err.rfind("Logging error:\n", 0), 0u) << err;
  EXPECT_NE(err.find("\nRuntimeError: cannot format this\nrecord: {'name': 'failing1', "), std::string::npos) << err;
  EXPECT_EQ(errors->errors, std::vector<std::string>{"value {} here / RuntimeError: cannot format this"});
  EXPECT_EQ(errors->lines(), std::vector<std::string>{"and the program goes on"});
  EXPECT_EQ(t.capture->lines(), std::vector<std::string>{"and the program goes on"});
  t.log.remove_handler(errors.get());
}

TEST(LoggerTest, AFailingHandlerDoesNotStopTheOthers) {
  struct Broken : Handler {
    // The exception leaves emit and must be handed to handle_error, not to the code that logs.
    void emit(LogRecord&) override { throw std::runtime_error("disk full"); }
    void handle_error(const LogRecord&, std::exception_ptr error) noexcept override { last = exception_text(error); }
    std::string last;
  };
  Isolated t("broken1", DEBUG);
  auto broken = std::make_shared<Broken>();
  // Handlers run in the order they were added, and Isolated has already added the capture. Taking
  // it off and adding it again puts it behind the broken handler; in front of it, it would get the
  // record whatever the broken one does.
  t.log.remove_handler(t.capture.get());
  t.log.add_handler(broken);
  t.log.add_handler(t.capture);
  t.log.info("still written");
  EXPECT_EQ(broken->last, "RuntimeError: disk full");
  EXPECT_EQ(t.capture->lines(), std::vector<std::string>{"still written"});
  t.log.remove_handler(broken.get());
}

TEST(LoggerTest, ExceptionsAreAppendedToTheRecord) {
  Isolated t("exc1", DEBUG);
  try {
    throw exceptions::ValueError("Bad host id: 'x'");
  } catch (...) {
    // Takes the exception from the handler that is running, so it belongs inside a catch block;
    // the level is ERROR.
    t.log.exception("Failed to read {}", "hosts");
  }
  // Gets both the level and the exception as arguments, and therefore works outside a catch block.
  t.log.log_exception(WARNING, std::make_exception_ptr(std::runtime_error("timeout")), "Rotation failed");
  const auto records = t.capture->records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].levelno, ERROR);
  EXPECT_EQ(records[0].exc_text, "ValueError: Bad host id: 'x'");
  // The exception text is a field of its own in the record and joins the message, after a line
  // break, only in the formatted line.
  EXPECT_EQ(t.capture->lines()[0], "Failed to read hosts\nValueError: Bad host id: 'x'");
  EXPECT_EQ(records[1].levelno, WARNING);
  EXPECT_EQ(t.capture->lines()[1], "Rotation failed\nRuntimeError: timeout");
}

TEST(LoggerTest, TheStackIsAttachedOnlyWhenTheCallAsksForIt) {
  Isolated t("stack1", DEBUG);
  t.log.warning("no stack");
  t.log.log(WARNING, "no stack either");
  // The stack_info argument is a tag that selects another overload of log; the format string and
  // its arguments follow it as usual.
  t.log.log(INFO, stack_info, "with the stack of {}", "this test");
  // TRACE 20 is below the logger's DEBUG 30, so asking for a stack does not force a record
  // through; hence three records, not four.
  t.log.log(TRACE, stack_info, "below the level");
  const auto records = t.capture->records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].stack_info, "");
  EXPECT_EQ(records[1].stack_info, "");
  EXPECT_EQ(records[2].message, "with the stack of this test");
  EXPECT_EQ(records[2].levelno, INFO);
  // Boost.Stacktrace's form: one numbered frame per line, the innermost first.
  EXPECT_TRUE(records[2].stack_info.starts_with(" 0# ")) << records[2].stack_info;
  EXPECT_NE(records[2].stack_info.find("\n 1# "), std::string::npos) << records[2].stack_info;
}

TEST(LoggerTest, LoggerFiltersCanChangeAndDropRecords) {
  struct Redact : Filter {
    // Gets the record by reference, so a change made here shows up in what the handlers write.
    // Returning false ends the record's way before any handler sees it.
    bool filter(LogRecord& record) override {
      if (record.message == "drop") return false;
      record.message += " (seen)";
      return true;
    }
  };
  Isolated t("filters1", DEBUG);
  auto redact = std::make_shared<Redact>();
  t.log.add_filter(redact);
  t.log.info("drop");
  t.log.info("keep");
  EXPECT_EQ(t.capture->lines(), std::vector<std::string>{"keep (seen)"});
  t.log.remove_filter(redact.get());
}

TEST(LoggerTest, ContextNamesAreKeptPerLoggerName) {
  KELMLogger& log = get_logger("ctxname1");
  EXPECT_EQ(log.context_name(), "");
  log.set_context_name("pkg");
  EXPECT_EQ(log.context_name(), "pkg");
  EXPECT_EQ(context_name_of("ctxname1"), "pkg");
  // The lookup is by exact name: unlike a level, a context name is not inherited by child loggers.
  EXPECT_EQ(context_name_of("ctxname1.child"), "");
  log.set_context_name("");
  EXPECT_EQ(context_name_of("ctxname1"), "");
}

// Depends on the root logger being as it was set up at the first lookup, so tests that run earlier
// in the same process must leave the root alone.
TEST(LoggerTest, StartingStateWritesWarningsToStandardError) {
  const auto handlers = logger().handlers();
  ASSERT_EQ(handlers->size(), 1u);
  EXPECT_EQ(handlers->front()->name(), "kelm_stderr_handler");
  EXPECT_EQ(handlers->front()->level(), WARNING);
  EXPECT_EQ(logger().level(), WARNING);

  ::testing::internal::CaptureStderr();
  get_logger("start1").info("not shown");
  // WARNING appears as 4 in the line, the number it has on the kelm scale.
  get_logger("start1").warning("shown {}", 1);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("not shown"), std::string::npos);
  // Standard error is no terminal here, so the line carries no colour sequences.
  EXPECT_NE(err.find("[4] ["), std::string::npos) << err;
  EXPECT_NE(err.find("] [               ] shown 1   (logger_test.cpp:"), std::string::npos) << err;
  EXPECT_EQ(err.find('\x1b'), std::string::npos);
}


// A handler that takes itself off its logger while it handles a record, as a reconfiguration on
// another thread does: the handlers after it still get the record, from the list as it was.
class SelfRemovingHandler : public Handler {
 public:
  explicit SelfRemovingHandler(KELMLogger& log) : log_(log) {}
  // The logger gives up its reference to this handler in the middle of the call, so something else
  // must keep the object alive until emit returns; in the test that is the local remover.
  void emit(LogRecord&) override { log_.remove_handler(this); }

 private:
  KELMLogger& log_;
};

// The first record is handled while the list shrinks from two handlers to one, the second with the
// capture alone. The capture must have both, which fails if the loop walks the live list.
TEST(LoggerTest, HandlersRemovedWhileARecordIsHandledDoNotCutItsWayShort) {
  KELMLogger& log = get_logger("removal1");
  log.set_propagate(false);
  auto remover = std::make_shared<SelfRemovingHandler>(log);
  auto capture = std::make_shared<CaptureHandler>();
  log.add_handler(remover);
  log.add_handler(capture);
  log.warning("first");
  log.warning("second");
  log.remove_handler(capture.get());
  log.set_propagate(true);
  ASSERT_EQ(capture->records().size(), 2u);
  EXPECT_EQ(log.handlers()->size(), 0u);
}

}  // namespace
}  // namespace kelm::logging

namespace kelm::logging {
namespace {

// Counts the records it is given.
class CountingHandler : public Handler {
 public:
  // Written by the logging thread and read by the test thread at the same time, hence atomic.
  std::atomic<int> count{0};

 protected:
  void emit(LogRecord&) override { ++count; }
};

// Handlers and filters come and go while another thread logs: each record goes through the lists
// as they were when it started, never through a list that was replaced and freed meanwhile.
TEST(LoggerTest, HandlersChangeWhileAnotherThreadLogs) {
  KELMLogger& log = get_logger("churn");
  log.set_propagate(false);
  auto steady = std::make_shared<CountingHandler>();
  log.add_handler(steady);
  std::atomic<bool> stop{false};
  // The lambda uses log and stop by reference, so the thread has to be joined before this function
  // returns.
  std::thread writer([&] {
    while (!stop) log.warning("record");
  });
  // The writer has logged at least once before the churn starts and once after it.
  while (steady->count == 0) std::this_thread::yield();
  for (int i = 0; i < 20000; ++i) {
    auto passing = std::make_shared<CountingHandler>();
    // The address is taken before the move empties passing. From then on the logger holds the
    // handler, so its removal may release the last reference while the writer is still going
    // through the old list.
    const Handler* added = passing.get();
    log.add_handler(std::move(passing));
    log.remove_handler(added);
  }
  // Waiting for the count to move past this value proves that the writer still gets records
  // through after the last replacement.
  const int seen = steady->count;
  while (steady->count == seen) std::this_thread::yield();
  // Has to come before the join, as the writer loops until it sees the flag.
  stop = true;
  writer.join();
  log.remove_handler(steady.get());
  log.set_propagate(true);
}

}  // namespace
}  // namespace kelm::logging
