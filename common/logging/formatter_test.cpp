/*
 * Pins down the exact text that log formatters produce: placeholder layout, character counting,
 * refused formats, local time, exception and stack text, and colours. The tests share a fixture
 * that fixes the time zone and builds the same warning record each time, so the expected strings
 * can be written out in full. A test takes its own record, changes the fields it cares about,
 * formats it and compares the result. Formatting can write to the record, which is why it is
 * passed as a named variable and one test reads it back afterwards.
 */
#include "common/logging/formatter.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/exceptions/errors.hpp"
#include "common/logging/context_secret_formatter.hpp"

namespace kelm::logging {
namespace {

using exceptions::TypeError;
using exceptions::ValueError;

class FormatterTest : public ::testing::Test {
 protected:
  // Runs before each test, so the zone that the asctime test switches to does not leak into the
  // next one.
  void SetUp() override {
    // Times are written in local time; pin the zone.
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }

  // The real source location is replaced by a fixed file and line, so edits to this file do not
  // change expected texts. created and msecs must agree: 1740837727.045 is 2025-03-01 14:02:07 UTC
  // plus 45 ms.
  static LogRecord sample() {
    LogRecord r = make_record("vozarerid.general", WARNING, std::source_location::current(), "Redis unreachable");
    r.filename = "redis.cpp";
    r.lineno = 42;
    r.created = 1740837727.045;
    r.msecs = 45;
    return r;
  }
};

TEST_F(FormatterTest, PlaceholdersTakeFlagsWidthPrecisionAndConversion) {
  // Less obvious rows: a precision on an integer pads with zeros (42 with .4 gives 0042), the zero
  // flag has no effect on text (05s pads with spaces), and "d" drops the fraction of created.
  const struct {
    const char* format;
    const char* expected;
  } cases[] = {
      {"%(message)s", "Redis unreachable"},
      {"%(levelname)s %(levelno)d %(kelmlevel)d", "WARNING 60 4"},
      {"%(levelno)s", "60"},
      {"%(name)s", "vozarerid.general"},
      {"%(filename)s:%(lineno)d", "redis.cpp:42"},
      {"%(msecs)03d", "045"},
      {"%(lineno)05d|%(lineno)-5d|%(lineno)5d", "00042|42   |   42"},
      {"%(lineno)+d %(lineno) d", "+42  42"},
      {"%(lineno).4d", "0042"},
      {"%(name)20s|", "   vozarerid.general|"},
      {"%(name)-20s|", "vozarerid.general   |"},
      {"%(name).9s", "vozarerid"},
      {"%(lineno)05s", "   42"},
      {"%(created).1f", "1740837727.0"},
      {"%(created)d", "1740837727"},
      {"%(msecs)f", "45.000000"},
      {"%(msecs)8.1f|", "    45.0|"},
      {"100%% %(message)s", "100% Redis unreachable"},
      {"no placeholder", "no placeholder"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    // A fresh record for each row, because format may modify the one it is given.
    LogRecord r = sample();
    EXPECT_EQ(Formatter(c.format).format(r), c.expected);
  }
}

// In UTF-8 the word has 5 characters but 7 bytes. Counting bytes, width 7 would add no padding
// instead of two spaces, and precision 3 would cut the "ü" in half.
TEST_F(FormatterTest, WidthAndPrecisionCountCharactersNotBytes) {
  LogRecord r = sample();
  r.message = "Grüße";
  EXPECT_EQ(Formatter("[%(message)-7s]").format(r), "[Grüße  ]");
  EXPECT_EQ(Formatter("[%(message).3s]").format(r), "[Grü]");
}

TEST_F(FormatterTest, DynamicAndExtraFields) {
  LogRecord r = sample();
  r.context = types::Map{{"client_address", "192.168.20.101"}, {"logger", "x"}};
  // log_color is no built-in field, so it is looked up among the record's extra fields when
  // formatting.
  r.extra.insert_or_assign("log_color", "<c>");
  EXPECT_EQ(Formatter("%(context)s").format(r), "{'client_address': '192.168.20.101', 'logger': 'x'}");
  EXPECT_EQ(Formatter("%(log_color)s%(message)s").format(r), "<c>Redis unreachable");
}

// Covers a missing or unknown conversion, a lone percent sign, an empty or unclosed field name and
// a placeholder without a name.
TEST_F(FormatterTest, InvalidFormatsAreRefusedWhenTheFormatterIsMade) {
  for (const char* format : {"%(message)", "%(message)q", "%", "50% done", "%()s", "%(message", "%s"}) {
    SCOPED_TRACE(format);
    try {
      Formatter f(format);
      // Reached only if the constructor did not throw; the failure is recorded and the loop goes
      // on to the next format.
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Invalid format ") + types::quote(format) + " for '%' style");
    }
  }
}

// These formats parse, since the constructor knows neither the extra fields nor the values; the
// errors can only appear once a record is supplied.
TEST_F(FormatterTest, FieldsThatDoNotFitFailWhenFormatting) {
  LogRecord r = sample();
  try {
    Formatter("%(log_color)s").format(r);
    ADD_FAILURE() << "formatted";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Formatting field not found in record: 'log_color'");
  }
  try {
    Formatter("%(message)d").format(r);
    ADD_FAILURE() << "formatted";
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "%d format: a real number is required, not str");
  }
  EXPECT_THROW(Formatter("%(name)f").format(r), TypeError);
}

TEST_F(FormatterTest, AsctimeIsLocalTimeInTheDateFormat) {
  LogRecord r = sample();
  EXPECT_EQ(Formatter("%(asctime)s", DATETIME_FORMAT).format(r), "2025-03-01 14:02:07");
  // The formatted time is also stored in the record.
  EXPECT_EQ(r.asctime, "2025-03-01 14:02:07");
  EXPECT_EQ(Formatter("%(asctime)s", "%H:%M").format(r), "14:02");
  // Without a date format the milliseconds follow after a comma.
  EXPECT_EQ(Formatter("%(asctime)s").format(r), "2025-03-01 14:02:07,045");
  ::setenv("TZ", "CET-1", 1);
  ::tzset();
  // In POSIX notation "CET-1" lies one hour east of UTC, so 14:02:07 becomes 15:02:07. The same
  // record gives the new hour because asctime is computed again on each call.
  EXPECT_EQ(Formatter("%(asctime)s", DATETIME_FORMAT).format(r), "2025-03-01 15:02:07");
}

TEST_F(FormatterTest, DefaultFormatWritesTheDocumentedLine) {
  LogRecord r = sample();
  r.context = types::Map{{"client_address", "192.168.20.101"}, {"logger", "vozarerid.general"}};
  // The wrapper supplies contextstring, here the client address: 14 characters, padded to 15 by
  // "-15s". Its pattern and date format are those of the wrapped formatter.
  ContextSecretFormatter f(std::make_shared<Formatter>(DEFAULT_FORMAT, DATETIME_FORMAT));
  EXPECT_EQ(f.format(r), "[4] [2025-03-01 14:02:07.045] [192.168.20.101 ] Redis unreachable   (redis.cpp:42)");
  EXPECT_EQ(f.pattern(), DEFAULT_FORMAT);
  EXPECT_EQ(f.datefmt(), DATETIME_FORMAT);
}

TEST_F(FormatterTest, ExceptionTextFollowsOnItsOwnLine) {
  LogRecord r = sample();
  r.exc_text = exception_text(std::make_exception_ptr(std::runtime_error("connection refused")));
  EXPECT_EQ(Formatter("%(message)s").format(r), "Redis unreachable\nRuntimeError: connection refused");
  r.exc_text = exception_text(std::make_exception_ptr(ValueError("Bad product id: 'x y'")));
  // The format already ends in a line feed, so no second one is put before the exception text.
  EXPECT_EQ(Formatter("%(message)s\n").format(r), "Redis unreachable\nValueError: Bad product id: 'x y'");
  r.exc_text = exception_text(std::make_exception_ptr(exceptions::BackendError("no table")));
  EXPECT_EQ(Formatter("%(levelname)s").format(r), "WARNING\nBackendError: Backend error: no table");
}

// A stack the caller asked for comes after the message and after any exception text.
TEST_F(FormatterTest, StackInfoFollowsOnLinesOfItsOwn) {
  struct Case {
    std::string exc_text;
    std::string stack_info;
    std::string expected;
  };
  // The first row shows that the line feed ending the stack text is dropped while the inner one
  // stays.
  const std::vector<Case> cases = {
      {"", " 0# f at a.cpp:1\n 1# g at b.cpp:2\n", "Redis unreachable\n 0# f at a.cpp:1\n 1# g at b.cpp:2"},
      {"RuntimeError: refused", " 0# f at a.cpp:1\n", "Redis unreachable\nRuntimeError: refused\n 0# f at a.cpp:1"},
      {"", "", "Redis unreachable"},
  };
  for (const auto& c : cases) {
    LogRecord r = sample();
    r.exc_text = c.exc_text;
    r.stack_info = c.stack_info;
    EXPECT_EQ(Formatter("%(message)s").format(r), c.expected) << c.stack_info;
  }
}

TEST_F(FormatterTest, ColouredFormatterFillsColourAndReset) {
  LogRecord r = sample();
  EXPECT_EQ(ColoredFormatter("%(log_color)s%(levelname)s%(reset)s").format(r), "\x1b[1;33mWARNING\x1b[0m");
  // 15 is not in the level table, so the name becomes "Level 15" and the colour is empty, yet the
  // reset sequence is still written.
  r.levelno = 15;
  r.levelname = level_name(15);
  EXPECT_EQ(ColoredFormatter("%(log_color)s%(levelname)s%(reset)s").format(r), "Level 15\x1b[0m");
}

TEST_F(FormatterTest, ColourPlaceholdersCanBeStripped) {
  EXPECT_EQ(strip_color_placeholders(DEFAULT_COLORED_FORMAT),
            "[%(kelmlevel)d] [%(asctime)s.%(msecs)03d] [%(contextstring)-15s] %(message)s   (%(filename)s:%(lineno)d)");
  // Ties the two constants together: a change to one default format must be made in the other too.
  EXPECT_EQ(strip_color_placeholders(DEFAULT_COLORED_FORMAT), DEFAULT_FORMAT);
}

}  // namespace
}  // namespace kelm::logging
