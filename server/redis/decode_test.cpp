/*
 * Checks the decoder against a table of byte strings in both error modes, then the recursive
 * conversion of nested values. The expected strict messages pin the reported byte and position as
 * well as the reason.
 */
#include "server/redis/decode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/exceptions/errors.hpp"

namespace vozarerid::redis {
namespace {

using kelm::types::Bytes;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

// In the surrogate case ED A0 80, ED does not accept A0 as its second byte, so it is replaced
// alone. A0 and 80 then fail as start bytes, which makes three replacements.
TEST(DecodeUtf8, ReplaceFollowsMaximalSubparts) {
  struct Case {
    std::string bytes;
    std::string replaced;
    std::string strict_error;  // empty: valid
  };
  const std::string R = "\xEF\xBF\xBD";
  // Literals such as "\xFF" "a" are split because a hex escape would otherwise take the following
  // "a" or "b" as a further digit.
  const std::vector<Case> cases = {
      {"plain", "plain", ""},
      {"gr\xC3\xBC\xC3\x9F", "gr\xC3\xBC\xC3\x9F", ""},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", ""},
      {"\xFF" "a", R + "a", "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"},
      {"a\xE2\x82", "a" + R, "'utf-8' codec can't decode byte 0xe2 in position 1: unexpected end of data"},
      {"\xE2\x82" "b", R + "b", "'utf-8' codec can't decode byte 0xe2 in position 0: invalid continuation byte"},
      {"\xED\xA0\x80", R + R + R, "'utf-8' codec can't decode byte 0xed in position 0: invalid continuation byte"},
      {"\xC0\xAF", R + R, "'utf-8' codec can't decode byte 0xc0 in position 0: invalid start byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.replaced);
    EXPECT_EQ(decode_utf8(c.bytes, DecodeErrors::Replace), c.replaced);
    if (c.strict_error.empty()) {
      EXPECT_EQ(decode_utf8(c.bytes), c.bytes);
    } else {
      try {
        decode_utf8(c.bytes);
        // Without this failure, a strict call that accepts the bad bytes would pass unnoticed.
        ADD_FAILURE() << "no error";
      } catch (const kelm::exceptions::ValueError& e) {
        EXPECT_EQ(std::string(e.what()), c.strict_error);
      }
    }
  }
}

TEST(DecodeRedisResult, ConvertsAtAnyDepthAndLeavesOtherValues) {
  const Value in(List{Value(Bytes("a")), Value(1), Value(), Value(List{Value(Bytes("b"))}),
                      Value(Map{{"k", Value(Bytes("v"))}}), Value("text")});
  const Value out(List{Value("a"), Value(1), Value(), Value(List{Value("b")}), Value(Map{{"k", Value("v")}}),
                       Value("text")});
  EXPECT_EQ(decode_redis_result(in), out);
  EXPECT_EQ(decode_redis_result(Value(3.5)), Value(3.5));
  // An undecodable element inside a list fails the whole conversion; no partly converted list is
  // returned.
  EXPECT_THROW(decode_redis_result(Value(List{Value(Bytes("\xff"))})), kelm::exceptions::ValueError);
  EXPECT_EQ(decode_redis_result(Value(Bytes("\xff")), DecodeErrors::Replace), Value("\xEF\xBF\xBD"));
}

}  // namespace
}  // namespace vozarerid::redis
