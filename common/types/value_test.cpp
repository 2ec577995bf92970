/*
 * Pins down how Value, Map and the JSON reader and writer behave: printed forms, equality across
 * number kinds, key order, error types and the nesting limit. The ValueTest cases work on values
 * built in place, while the JsonTest cases pass text through json_decode and json_encode. Each
 * test builds its own data, so they can run in any order.
 */
#include "common/types/value.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "common/exceptions/errors.hpp"
#include "common/types/json.hpp"

namespace kelm::types {
namespace {

using exceptions::JsonDecodeError;
using exceptions::JsonEncodeError;
using exceptions::ValueKindError;

TEST(ValueTest, ReprMatchesTheSystemsPrintedForm) {
  const struct {
    Value value;
    const char* expected;
  } cases[] = {
      {Value(), "None"},
      {Value(true), "True"},
      {Value(false), "False"},
      {Value(-12), "-12"},
      {Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Value(1.5), "1.5"},
      {Value(1.0), "1.0"},
      {Value(1e16), "1e+16"},
      {Value(1e15), "1000000000000000.0"},
      {Value(0.0001), "0.0001"},
      {Value(1e-5), "1e-05"},
      {Value(-2.5e-7), "-2.5e-07"},
      {Value(123456.789), "123456.789"},
      {Value("x"), "'x'"},
      {Value("it's"), "\"it's\""},
      {Value("a\nb\\"), "'a\\nb\\\\'"},
      {Value(Bytes("a\x01\xff")), "b'a\\x01\\xff'"},
      {Value(List{1, "x"}), "[1, 'x']"},
      {Value(Map{{"a", 1}, {"b", List{}}}), "{'a': 1, 'b': []}"},
  };
  for (const auto& c : cases) EXPECT_EQ(repr(c.value), c.expected);
}

TEST(ValueTest, TextFormOfTextIsTheTextItself) {
  EXPECT_EQ(to_text(Value("abc")), "abc");
  EXPECT_EQ(to_text(Value()), "None");
}

TEST(ValueTest, NumbersCompareByValueButBoolStaysApart) {
  EXPECT_EQ(Value(1), Value(1.0));
  EXPECT_EQ(Value(std::uint64_t{5}), Value(5));
  EXPECT_NE(Value(1), Value(1.5));
  EXPECT_NE(Value(true), Value(1));
  // The largest 64-bit unsigned number and -1 have the same bit pattern, so a comparison that
  // merely cast one to the other's type would call them equal.
  EXPECT_NE(Value(std::numeric_limits<std::uint64_t>::max()), Value(-1));
}

TEST(ValueTest, MapKeepsInsertionOrderAndFirstPositionOnAssign) {
  Map m;
  m["b"] = 1;
  m["a"] = 2;
  // "b" already holds the first place, so its value changes from 1 to 3 without moving it behind
  // "a".
  m.insert_or_assign("b", 3);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.entries()[0].first, "b");
  EXPECT_EQ(m.at("b"), Value(3));
  EXPECT_TRUE(m.erase("b"));
  EXPECT_FALSE(m.contains("b"));
  EXPECT_THROW(m.at("zz"), std::out_of_range);
  // Equality ignores the order that iteration keeps. The extra parentheses stop the macro from
  // splitting its arguments at the commas inside the braces.
  EXPECT_EQ((Map{{"a", 1}, {"b", 2}}), (Map{{"b", 2}, {"a", 1}}));
}

TEST(ValueTest, WrongKindAccessNamesBothKinds) {
  try {
    (void)Value("x").as_int();
    // Reached only when as_int() returns instead of throwing.
    FAIL();
  } catch (const ValueKindError& e) {
    EXPECT_STREQ(e.what(), "Expected a value of type 'int', got 'str': 'x'");
  }
}

TEST(JsonTest, RoundTripKeepsKindsAndOrder) {
  // The text is already in the writer's own form, so the round trip can be compared byte for byte.
  // "big" exceeds the signed 64-bit range and therefore has to come back as UInt.
  const std::string text =
      R"({"z":1,"a":[true,false,null],"f":1.5,"big":18446744073709551615,"neg":-3,"s":"ä\"\\\n\u0001","e":{}})";
  const Value v = json_decode(text);
  EXPECT_TRUE(v.find("f")->is_double());
  EXPECT_EQ(v.find("big")->kind(), Kind::UInt);
  EXPECT_EQ(v.find("s")->as_string(), "ä\"\\\n\x01");
  EXPECT_EQ(json_encode(v), text);
}

TEST(JsonTest, WriterIsCompactAndKeepsDoublesDoubles) {
  EXPECT_EQ(json_encode(Value(List{1.0, 1.5, 1e16, 0.1})), "[1.0,1.5,1e+16,0.1]");
  EXPECT_EQ(json_encode(Value(std::numeric_limits<double>::infinity())), "null");
  EXPECT_EQ(json_encode(Value("€")), "\"€\"");
  EXPECT_THROW(json_encode(Value(Bytes("x"))), JsonEncodeError);
}

TEST(JsonTest, RepeatedKeyKeepsFirstPositionAndLastValue) {
  const Value v = json_decode(R"({"a":1,"b":2,"a":3})");
  EXPECT_EQ(json_encode(v), R"({"a":3,"b":2})");
  std::string many = "{";
  // Every member ends in a comma, the last one too, because the repeated "k0" is appended after
  // the loop.
  for (int i = 0; i < 40; ++i) many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  many += "\"k0\":99}";
  const Value m = json_decode(many);
  EXPECT_EQ(m.as_map().size(), 40u);
  EXPECT_EQ(m.as_map().entries()[0].second, Value(99));
}

TEST(JsonTest, BadInputFailsWithClearError) {
  const char* bad[] = {"", "{", "[1,]", "{\"a\" 1}", "\"\xff\"", "1 2", "nul", "[1]x"};
  for (const char* text : bad) EXPECT_THROW(json_decode(text), JsonDecodeError) << text;
  EXPECT_THROW(json_decode(std::string(100000, '[')), JsonDecodeError);
  // Balanced brackets are valid JSON, so this failure can come only from the default depth limit;
  // the same text passes once the limit is 1000.
  std::string deep(600, '[');
  deep += std::string(600, ']');
  EXPECT_THROW(json_decode(deep), JsonDecodeError);
  EXPECT_NO_THROW(json_decode(deep, JsonLimits{.max_depth = 1000}));
}

TEST(JsonTest, StringsSplitAcrossBuffersAreJoined) {
  std::string long_text(100000, 'x');
  const Value v = json_decode("[\"" + long_text + "\",{\"" + long_text + "\":1}]");
  EXPECT_EQ(v.as_list()[0].as_string(), long_text);
  EXPECT_TRUE(v.as_list()[1].as_map().contains(long_text));
}

}  // namespace
}  // namespace kelm::types
