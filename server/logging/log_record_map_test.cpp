/*
 * Checks how a log record becomes a stream map and comes back: the cut of the message, the masking
 * of secrets, the fields carried and what gaps turn into. The fixture's `record` supplies a filled
 * record, `log_record_to_dict` makes the map, and single fields are compared. The round trips also
 * send the map through MessagePack before `log_record_from_dict` reads it. The secret filter is
 * state shared between tests, so the fixture empties it after each one.
 */
#include "server/logging/log_record_map.hpp"

#include <gtest/gtest.h>

#include <source_location>

#include "common/logging/levels.hpp"
#include "common/logging/secret_filter.hpp"
#include "common/utils/msgpack.hpp"

namespace vozarerid::logging {
namespace {

using kelm::logging::LogRecord;
using kelm::types::Map;
using kelm::types::Value;

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.append(unit);
  return out;
}

// Counts code points by skipping UTF-8 continuation bytes, those of the form 10xxxxxx. For "ä",
// bytes C3 A4, C3 adds 1, while A4 & 0xC0 gives 0x80 and adds 0.
std::size_t characters(const std::string& text) {
  std::size_t n = 0;
  for (const unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// The limit includes the ellipsis: 6000 letters with limit 5000 keep 4999, and "…" takes place
// 5000. Limit 1 leaves room for the ellipsis alone.
TEST(CutMessage, CutsToTheLimitWithAnEllipsis) {
  const struct {
    std::string text;
    std::size_t limit;
    std::string expected;
  } cases[] = {
      {repeat("a", 6000), 5000, repeat("a", 4999) + "\u2026"},
      {repeat("a", 5000), 5000, repeat("a", 5000)},
      {repeat("a", 6000), 0, repeat("a", 6000)},
      {"abcdef", 1, "\u2026"},
      // Characters, not bytes: a two-byte letter counts once and is never split.
      {repeat("\u00e4", 10), 5, repeat("\u00e4", 4) + "\u2026"},
      {repeat("\u00e4", 5), 5, repeat("\u00e4", 5)},
      // Invalid UTF-8 becomes U+FFFD before counting, so the stream holds valid text.
      {"ab\xff", 0, "ab\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20) + " / " + std::to_string(c.limit));
    const std::string cut = cut_message(c.text, c.limit);
    EXPECT_EQ(cut, c.expected);
    // Limit 0 means uncut, so there is no length to hold the result to.
    if (c.limit > 0) {
      EXPECT_LE(characters(cut), c.limit);
    }
  }
}

class LogRecordMapTest : public ::testing::Test {
 protected:
  // The filter outlives a single test; a secret left in it could mask text in a later one.
  void TearDown() override { kelm::logging::secret_filter().clear_secrets(); }

  static LogRecord record(std::string message) {
    LogRecord r = kelm::logging::make_record("vozarerid.test", kelm::logging::WARNING, std::source_location::current(),
                                             std::move(message));
    r.context.insert_or_assign("client_address", "192.168.20.101");
    r.context.insert_or_assign("logger", "vozarerid.test");
    // Set so that its absence from the map, and from the record read back, is the work of the
    // conversion and not of an empty input.
    r.contextstring = "192.168.20.101";
    return r;
  }
};

TEST_F(LogRecordMapTest, MasksMessageAndExceptionTextBeforeCutting) {
  kelm::logging::secret_filter().add_secrets({"hunter2secret"});
  LogRecord r = record("password hunter2secret given");
  r.exc_text = "ValueError: hunter2secret";

  // Limit 0 switches the cut off, so this shows the masking alone.
  const Map masked = log_record_to_dict(r, 0, true);
  EXPECT_EQ(masked.at("msg"), Value("password ***secret*** given"));
  EXPECT_EQ(masked.at("exc_text"), Value("ValueError: ***secret***"));

  const Map plain = log_record_to_dict(r, 0, false);
  EXPECT_EQ(plain.at("msg"), Value("password hunter2secret given"));

  // Masking first: a secret at the cut is never left half visible.
  const Map cut = log_record_to_dict(r, 16, true);
  // The masked text keeps its first 15 characters, "password " (9) and "***sec" (6), and the
  // ellipsis makes 16. Cut before masking, those 15 would be "password hunter", where the filter
  // no longer finds the whole secret.
  EXPECT_EQ(cut.at("msg"), Value("password ***sec\u2026"));
}

TEST_F(LogRecordMapTest, HoldsTheTransportFieldsOnly) {
  const Map map = log_record_to_dict(record("hello"), 5000, true);
  // A field without a value still has its key, with nil behind it, as the checks on exc_text and
  // taskName below show.
  for (const char* key : {"name", "msg", "levelname", "levelno", "kelmlevel", "pathname", "filename", "module",
                          "funcName", "lineno", "created", "msecs", "relativeCreated", "thread", "threadName",
                          "process", "processName", "taskName", "exc_text", "stack_info", "context"}) {
    EXPECT_TRUE(map.contains(key)) << key;
  }
  for (const char* key : {"message", "contextstring", "scope", "exc_info", "args", "websocket"}) {
    EXPECT_FALSE(map.contains(key)) << key;
  }
  EXPECT_TRUE(map.at("msecs").is_double());
  EXPECT_TRUE(map.at("exc_text").is_null());
  EXPECT_TRUE(map.at("taskName").is_null());
  EXPECT_EQ(map.at("kelmlevel"), Value(4));
}

TEST_F(LogRecordMapTest, RoundTripThroughMessagePack) {
  LogRecord original = record("round trip");
  original.exc_text = "RuntimeError: boom";
  // Encoding and decoding takes the place of the way through the stream, so a value that does not
  // survive MessagePack shows up here.
  const Value decoded =
      kelm::utils::msgpack_decode(kelm::utils::msgpack_encode(Value(log_record_to_dict(original, 0, true))));
  const LogRecord back = log_record_from_dict(decoded.as_map());
  EXPECT_EQ(back.name, original.name);
  EXPECT_EQ(back.levelno, original.levelno);
  EXPECT_EQ(back.levelname, "WARNING");
  EXPECT_EQ(back.kelmlevel, 4);
  EXPECT_EQ(back.message, "round trip");
  EXPECT_EQ(back.exc_text, "RuntimeError: boom");
  EXPECT_EQ(back.lineno, original.lineno);
  EXPECT_EQ(back.filename, original.filename);
  EXPECT_DOUBLE_EQ(back.created, original.created);
  EXPECT_EQ(back.msecs, original.msecs);
  EXPECT_EQ(back.process, original.process);
  EXPECT_EQ(back.context, original.context);
  EXPECT_TRUE(back.contextstring.empty());
}

TEST_F(LogRecordMapTest, StackInfoTravelsWhenTheCallAskedForIt) {
  const struct {
    std::string stack;
    Value sent;
  } cases[] = {
      {"", Value()},
      {" 0# main at main.cpp:3\n 1# start\n", Value(" 0# main at main.cpp:3\n 1# start\n")},
      // A symbol name is bytes from the binary: the stream holds valid UTF-8 only.
      {" 0# f\xff\n", Value(" 0# f\uFFFD\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stack);
    LogRecord r = record("stack");
    r.stack_info = c.stack;
    const Map map = log_record_to_dict(r, 5000, true);
    EXPECT_EQ(map.at("stack_info"), c.sent);
    const Value decoded = kelm::utils::msgpack_decode(kelm::utils::msgpack_encode(Value(map)));
    // An empty stack is sent as nil and has to read back as an empty string.
    EXPECT_EQ(log_record_from_dict(decoded.as_map()).stack_info, c.sent.is_null() ? "" : c.sent.as_string());
  }
}

TEST_F(LogRecordMapTest, MissingOrForeignFieldsGiveEmptyValues) {
  // No level name is given, so the number 70 alone decides and gives "ERROR" and 3. The message is
  // an integer and the context a string, so both stay empty.
  const LogRecord r = log_record_from_dict(Map{{"levelno", 70}, {"msg", 5}, {"context", "x"}});
  EXPECT_EQ(r.levelname, "ERROR");
  EXPECT_EQ(r.kelmlevel, 3);
  EXPECT_EQ(r.message, "");
  EXPECT_TRUE(r.context.empty());
}

}  // namespace
}  // namespace vozarerid::logging
