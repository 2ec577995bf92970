/*
 * Feeds hand-written RESP bytes to ReplyReader and builds Reply values by hand, so the tests here
 * need no Redis server. The reader tests follow one cycle: feed adds bytes, next hands out
 * complete replies until it returns false, and more bytes may follow. The Reply tests cover what a
 * finished reply turns into: a Value, a thrown error of a given kind, or an integer.
 */
#include "server/redis/reply.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include <string>
#include <vector>

#include "server/redis/errors.hpp"

namespace vozarerid::redis {
namespace {

using kelm::types::Bytes;
using kelm::types::List;
using kelm::types::Value;

// Cuts the wire into pieces of `chunk` bytes and drains the reader after each; `chunk` must not be
// 0, or the loop never advances. With 10 bytes and chunk 3 the pieces are 3, 3, 3 and 1.
std::vector<Reply> read_all(const std::string& wire, std::size_t chunk) {
  ReplyReader reader;
  std::vector<Reply> replies;
  Reply r;
  for (std::size_t i = 0; i < wire.size(); i += chunk) {
    reader.feed(wire.data() + i, std::min(chunk, wire.size() - i));
    while (reader.next(r)) replies.push_back(std::move(r));
  }
  return replies;
}

TEST(ReplyReader, ParsesEveryTypeWhateverTheChunking) {
  using namespace std::string_literals;
  // The s suffix keeps the zero byte inside the string, and the literal breaks off after \xff
  // because a following c would be read as another hex digit.
  const std::string wire =
      "+OK\r\n-ERR wrong\r\n:42\r\n$5\r\nab\0\xff" "c\r\n$-1\r\n*-1\r\n*0\r\n"
      "*2\r\n*2\r\n$1\r\na\r\n:1\r\n$0\r\n\r\n"s;
  const std::string bin("ab\0\xff" "c", 5);
  // 1 splits between every two bytes, even inside \r\n; 1000 exceeds the wire and feeds it whole.
  for (std::size_t chunk : {1u, 3u, 7u, 1000u}) {
    SCOPED_TRACE(chunk);
    const auto replies = read_all(wire, chunk);
    ASSERT_EQ(replies.size(), 8u);
    EXPECT_TRUE(replies[0].is_status("OK"));
    EXPECT_TRUE(replies[1].is_error());
    EXPECT_EQ(replies[1].str, "ERR wrong");
    EXPECT_EQ(replies[2].integer, 42);
    EXPECT_EQ(replies[3].str, bin);
    // Both null forms, $-1 and *-1, read as nil, while *0 stays an array without elements.
    EXPECT_TRUE(replies[4].is_nil());
    EXPECT_TRUE(replies[5].is_nil());
    EXPECT_TRUE(replies[6].is_array());
    EXPECT_TRUE(replies[6].elements.empty());
    ASSERT_EQ(replies[7].elements.size(), 2u);
    EXPECT_EQ(replies[7].elements[0].elements[0].str, "a");
    EXPECT_EQ(replies[7].elements[0].elements[1].integer, 1);
    EXPECT_EQ(replies[7].elements[1].str, "");
  }
}

TEST(ReplyReader, MalformedStreamIsAProtocolErrorAndResetRecovers) {
  ReplyReader reader;
  reader.feed("?bad\r\n", 6);
  Reply r;
  EXPECT_THROW(reader.next(r), ProtocolError);
  reader.reset();
  reader.feed(":1\r\n", 4);
  ASSERT_TRUE(reader.next(r));
  EXPECT_EQ(r.integer, 1);
}

TEST(ReplyReader, PartialReplyIsKeptUntilComplete) {
  ReplyReader reader;
  Reply r;
  reader.feed("*2\r\n$3\r\nfoo\r\n", 13);
  // The outer array still lacks its second element, so nothing is handed out, not even foo.
  EXPECT_FALSE(reader.next(r));
  reader.feed(":7\r\n", 4);
  ASSERT_TRUE(reader.next(r));
  EXPECT_EQ(r.elements[0].str, "foo");
  EXPECT_EQ(r.elements[1].integer, 7);
}

// Whether a reply is read in part, after the reader gave every complete one.
TEST(ReplyReader, BufferedTellsAPartReadReplyFromNone) {
  const struct {
    const char* bytes;
    bool buffered;
  } cases[] = {
      {"", false},
      {":7\r\n", false},
      {"*2\r\n$3\r\nfoo\r\n:7\r\n", false},
      {"$3\r\nfo", true},
      {":7", true},
      {"*2\r\n$3\r\nfoo\r\n", true},
      {"*1\r\n*2\r\n:1\r\n", true},
  };
  for (const auto& c : cases) {
    ReplyReader reader;
    reader.feed(c.bytes, std::strlen(c.bytes));
    Reply r;
    while (reader.next(r)) {
    }
    EXPECT_EQ(reader.buffered(), c.buffered) << c.bytes;
  }
}

TEST(Reply, ToValueKeepsBulkStringsAsBytes) {
  Reply array;
  array.type = Reply::Type::Array;
  // A default Reply is nil and becomes the empty Value().
  array.elements = {Reply::from_string("x"), Reply::from_integer(3), Reply()};
  Reply status;
  status.type = Reply::Type::Status;
  status.str = "OK";
  array.elements.push_back(status);
  EXPECT_EQ(array.to_value(), Value(List{Value(Bytes("x")), Value(3), Value(), Value("OK")}));
}

TEST(Reply, ErrorRepliesThrowTheirKind) {
  struct Case {
    std::string text;
    const char* kind;
  };
  for (const Case& c : std::vector<Case>{{"LOADING Redis is loading", "loading"},
                                         {"NOSCRIPT No matching script", "noscript"},
                                         {"WRONGPASS invalid", "auth"},
                                         {"ERR other", "response"}}) {
    Reply r;
    r.type = Reply::Type::Error;
    r.str = c.text;
    try {
      r.to_value();
      // Reached only if to_value returned instead of throwing.
      ADD_FAILURE() << c.text;
    } catch (const BusyLoadingError&) {
      EXPECT_STREQ(c.kind, "loading");
    } catch (const NoScriptError&) {
      EXPECT_STREQ(c.kind, "noscript");
    } catch (const AuthenticationError&) {
      EXPECT_STREQ(c.kind, "auth");
    } catch (const ResponseError& e) {
      EXPECT_STREQ(c.kind, "response");
      EXPECT_STREQ(e.what(), "ERR other");
    }
  }
}

TEST(Reply, AsIntReadsIntegersAndDecimalStrings) {
  EXPECT_EQ(Reply::from_integer(-5).as_int(), -5);
  EXPECT_EQ(Reply::from_string("123").as_int(), 123);
  // Digits followed by other text are refused, not read as 12.
  EXPECT_THROW(Reply::from_string("12x").as_int(), RedisError);
  EXPECT_THROW(Reply().as_int(), RedisError);
}

}  // namespace
}  // namespace vozarerid::redis
