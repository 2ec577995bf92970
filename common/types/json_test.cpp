/*
 * Tests the JSON codec by comparing its output with literal texts, with a simple reference writer
 * and with its own decoder. Small tables cover each value kind, indentation and errors, while
 * generated inputs exercise the word-wise escape scan, the number formatting and the output
 * buffering. Most checks decode what was encoded, so a mismatch may come from either direction.
 */
#include "common/types/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/exceptions/errors.hpp"

namespace kelm::types {
namespace {

using exceptions::JsonDecodeError;
using types::Bytes;
using types::List;
using types::Map;
using types::Value;

TEST(JsonCodecTest, EncodesCompactlyAndDecodesBackEveryKind) {
  const struct {
    Value value;
    const char* json;
  } cases[] = {
      {Value(), "null"},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value(-42), "-42"},
      {Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Value(1.5), "1.5"},
      {Value("ä \"q\" \n"), "\"ä \\\"q\\\" \\n\""},
      {Value(List{1, "x", List{}}), "[1,\"x\",[]]"},
      {Value(Map{{"z", 1}, {"a", Map{}}}), "{\"z\":1,\"a\":{}}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_encode(c.value), c.json);
    const Value back = json_decode(c.json);
    EXPECT_EQ(back, c.value) << c.json;
    // The kind is compared as well, so a number that comes back in another representation is
    // noticed.
    EXPECT_EQ(back.kind(), c.value.kind()) << c.json;
  }
  // Map order survives a round trip.
  const Value decoded = json_decode(R"({"z":1,"a":2})");
  EXPECT_EQ(decoded.as_map().entries().front().first, "z");
}

TEST(JsonCodecTest, IndentedFormPutsEachMemberOnALine) {
  const Value value(Map{{"z", 1}, {"list", List{true, Value(), 2.5}}, {"empty", Map{}}, {"none", List{}},
                        {"text", "grün \"q\" 😀"}, {"nested", Map{{"a", List{Map{{"b", "c"}}}}}}});
  EXPECT_EQ(json_encode_indented(value),
            "{\n"
            "  \"z\": 1,\n"
            "  \"list\": [\n"
            "    true,\n"
            "    null,\n"
            "    2.5\n"
            "  ],\n"
            "  \"empty\": {},\n"
            "  \"none\": [],\n"
            "  \"text\": \"grün \\\"q\\\" 😀\",\n"
            "  \"nested\": {\n"
            "    \"a\": [\n"
            "      {\n"
            "        \"b\": \"c\"\n"
            "      }\n"
            "    ]\n"
            "  }\n"
            "}");
  // U+1F600 less 0x10000 is 0xf600; its upper bits 0x3d give d83d and its low ten bits 0x200 give
  // de00.
  EXPECT_EQ(json_encode_indented(Value(Map{{"ü", "ä😀"}}), 4, true), "{\n    \"\\u00fc\": \"\\u00e4\\ud83d\\ude00\"\n}");
  EXPECT_EQ(json_decode(json_encode_indented(value, 2, true)), value);
  // A scalar at the top level gets no line breaks or indentation.
  EXPECT_EQ(json_encode_indented(Value("x")), "\"x\"");
  EXPECT_THROW(json_encode_indented(Value(List{Bytes("a")})), exceptions::JsonEncodeError);
}

TEST(JsonCodecTest, BytesAreATypeErrorAndLeaveTheOutputAlone) {
  // Starting with text in the string tells a rollback to the old length apart from a plain clear.
  std::string out = "prefix";
  try {
    json_encode(Value(List{1, Bytes("x")}), out);
    FAIL() << "no error";
  } catch (const exceptions::TypeError& e) {
    EXPECT_STREQ(e.what(), "Object of type bytes is not JSON serializable");
    EXPECT_EQ(exceptions::error_class_name(e), "TypeError");
  }
  EXPECT_EQ(out, "prefix");
}

TEST(JsonCodecTest, MalformedInputIsAValueError) {
  // 600 open brackets exceed the default depth of 512, so parsing stops at offset 512, before the
  // missing ends matter.
  const std::string deep(600, '[');
  const struct {
    std::string data;
    const char* message_start;
  } cases[] = {
      {"", "Invalid JSON at offset 0"},
      {"{", "Invalid JSON at offset 1"},
      {"[1,]", "Invalid JSON at offset 3"},
      {"\"\xff\"", "Invalid JSON at offset 1"},
      {"1 2", "Invalid JSON at offset 2"},
      {deep, "Invalid JSON at offset 512"},
  };
  for (const auto& c : cases) {
    try {
      json_decode(c.data);
      ADD_FAILURE() << "no error for " << c.data;
    } catch (const JsonDecodeError& e) {
      // Only the start is compared, since the rest of the message is the parser library's wording.
      EXPECT_EQ(std::string(e.what()).rfind(c.message_start, 0), 0u) << e.what();
      EXPECT_EQ(exceptions::error_class_name(e), "ValueError");
    }
  }
}

TEST(JsonCodecTest, DepthLimitIsTheCallers) {
  // The brackets are balanced, so depth is the only reason the first decode can fail.
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  EXPECT_THROW(json_decode(deep), JsonDecodeError);
  EXPECT_TRUE(json_decode(deep, {.max_depth = 1000}).is_list());
}


// The plain definition of a JSON string literal as this system writes it.
std::string reference_literal(std::string_view text) {
  std::string out = "\"";
  // Reading as unsigned keeps bytes from 0x80 up out of the control character branch below.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

TEST(JsonCodecTest, EscapesEveryCharacterThatNeedsItAtEveryPosition) {
  std::string specials = "\"\\";
  // Includes the zero byte, which std::string holds like any other character.
  for (char c = 0; c < 0x20; ++c) specials += c;
  // These lengths reach each path of the scan: single bytes below 4, two overlapping 4-byte loads
  // from 4 to 7, and whole words with an overlapping tail from 8.
  for (std::size_t length = 1; length <= 40; ++length) {
    for (std::size_t pos = 0; pos < length; ++pos) {
      for (char special : specials) {
        std::string text(length, 'a');
        text[pos] = special;
        if (length % 3 == 0) text += "\xc3\xa4";  // non-ASCII stays as it is
        const std::string json = json_encode(Value(text));
        ASSERT_EQ(json, reference_literal(text)) << length << " " << pos << " " << int(special);
        ASSERT_EQ(json_decode(json), Value(text));
        // Keys take the same path.
        ASSERT_EQ(json_encode(Value(Map{{text, 1}})), "{" + reference_literal(text) + ":1}");
      }
    }
  }
}

TEST(JsonCodecTest, DoublesAreWrittenInTheirPrintedForm) {
  // Includes values on both sides of 1e-4 and 1e16, where the writer switches between positional
  // and exponent form.
  std::vector<double> values = {0.0, -0.0, 1.0, -1.0, 0.1, 100.0, 1e15, 1e16, 123456789012345678.0, 1e-4,
                                9.99e-5, 1e-5, 0.3, 2.5e-7, 1.7976931348623157e308, 5e-324, 12345.25};
  // A fixed seed gives the same sequence on each run, so a failure can be repeated.
  std::mt19937_64 gen(7);
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t bits = gen();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // Infinities and NaNs are left out because they are written as null and would not decode to a
    // double.
    if (std::isfinite(d)) values.push_back(d);
    // Multiples of 1/64 from -15625 to just under 15625 are exact doubles with short fractions,
    // which random bit patterns rarely produce.
    values.push_back(static_cast<double>(static_cast<std::int64_t>(gen() % 2000000) - 1000000) / 64.0);
  }
  for (double d : values) {
    const std::string json = json_encode(Value(d));
    ASSERT_EQ(json, types::format_double(d)) << json;
    // Negative zero compares equal to zero here, so its sign is checked only by the text
    // comparison above.
    ASSERT_EQ(json_decode(json).as_double(), d) << json;
  }
}

TEST(JsonCodecTest, LargeDocumentsAndLongTextsRoundTrip) {
  types::List list;
  for (int i = 0; i < 5000; ++i) {
    // Text lengths run from 0 to 299 characters, each ending in two characters that need escapes.
    list.push_back(Value(Map{{"n", i}, {"text", std::string(static_cast<std::size_t>(i % 300), 'x') + "\"\n"}}));
  }
  // Far longer than the writer's 8 KiB pieces, with an escape in the middle, so both the clean run
  // and the escaped tail exceed the buffer.
  list.push_back(Value(std::string(100000, 'y') + "\t" + std::string(5000, 'z')));
  const Value doc(std::move(list));
  // The existing prefix shows that encoding appends across many buffer flushes; it is cut off
  // again before decoding.
  std::string out = "[0,";
  json_encode(doc, out);
  EXPECT_EQ(out.substr(0, 4), "[0,[");
  EXPECT_EQ(json_decode(std::string_view(out).substr(3)), doc);
  EXPECT_EQ(json_encode(doc), out.substr(3));
}

}  // namespace
}  // namespace kelm::types
