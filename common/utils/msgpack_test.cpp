/*
 * Checks the MessagePack codec at byte level in both directions. Encodings are turned into hex
 * text and compared with fixed strings, decoder input is built from hex text or raw bytes, and
 * round trips join the two halves. Malformed input goes through one helper that compares the
 * complete error message, so the wording and the offsets are fixed here as well. The tests share
 * no state and can run in any order. Timestamp extensions have their own test at the end, because
 * the decoder reads them only when its limits ask for it.
 */
#include "common/utils/msgpack.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace kelm::utils {
namespace {

using types::Bytes;
using types::Kind;
using types::List;
using types::Map;
using types::Value;

// Takes two digits at a time, so "cc80" becomes the bytes 0xcc and 0x80. An empty text gives an
// empty string, and a last digit without a partner is left out by the loop condition.
std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

std::string hex(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The loop variable has to be unsigned: with a signed char, a byte such as 0xc4 would be
  // negative and the shift would give a negative index into kDigits.
  for (unsigned char c : data) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
  }
  return out;
}

// The integers sit on both sides of the points where the form changes: 127 still fits in the type
// byte and 128 needs a second byte, just as -32 fits and -33 becomes d0 df. The value 1.0 shows
// that a double with a whole value is not turned into an integer.
TEST(MsgpackTest, EncodesEachKindInItsSmallestForm) {
  const struct {
    Value value;
    // Hex text of the complete encoding, two digits per byte.
    const char* expected;
  } cases[] = {
      {Value(), "c0"},
      {Value(false), "c2"},
      {Value(true), "c3"},
      {Value(0), "00"},
      {Value(127), "7f"},
      {Value(128), "cc80"},
      {Value(256), "cd0100"},
      {Value(65536), "ce00010000"},
      {Value(std::int64_t{1} << 32), "cf0000000100000000"},
      {Value(std::numeric_limits<std::uint64_t>::max()), "cfffffffffffffffff"},
      {Value(-1), "ff"},
      {Value(-32), "e0"},
      {Value(-33), "d0df"},
      {Value(-129), "d1ff7f"},
      {Value(-32769), "d2ffff7fff"},
      {Value(std::numeric_limits<std::int64_t>::min()), "d38000000000000000"},
      {Value(1.5), "cb3ff8000000000000"},
      {Value(1.0), "cb3ff0000000000000"},
      {Value(""), "a0"},
      {Value("ä"), "a2c3a4"},
      {Value(Bytes("")), "c400"},
      {Value(Bytes("\x00\xff", 2)), "c40200ff"},
      {Value(List{}), "90"},
      {Value(List{1, "a"}), "9201a161"},
      {Value(Map{{"b", 1}, {"a", List{}}}), "82a16201a16190"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(msgpack_encode(c.value)), c.expected) << repr(c.value);
    // Half the digits is the expected size: "82a16201a16190" has 14 digits for 7 bytes. This ties
    // the size function to the same table as the encoder.
    EXPECT_EQ(msgpack_encoded_size(c.value), std::string_view(c.expected).size() / 2) << repr(c.value);
  }
}

// A str of 31 bytes keeps its length in the type byte (0xa0 + 31 = 0xbf), 32 needs one length
// byte, 256 two and 65536 four. Arrays change at 16 and 65536 elements.
TEST(MsgpackTest, LengthHeadersSwitchFormAtTheirBounds) {
  const struct {
    Value value;
    // Only the first bytes of the encoding, as the payloads are too long to spell out. "bf78"
    // includes the first 'x' (0x78) to show that no length byte comes between.
    const char* header;
  } cases[] = {
      {Value(std::string(31, 'x')), "bf78"},
      {Value(std::string(32, 'x')), "d920"},
      {Value(std::string(256, 'x')), "da0100"},
      {Value(std::string(65536, 'x')), "db00010000"},
      {Value(Bytes(std::string(256, 'x'))), "c50100"},
      {Value(Bytes(std::string(65536, 'x'))), "c600010000"},
      {Value(List(15, Value())), "9f"},
      {Value(List(16, Value())), "dc0010"},
      {Value(List(65536, Value())), "dd00010000"},
  };
  for (const auto& c : cases) {
    const std::string header = c.header;
    const std::string encoded = msgpack_encode(c.value);
    EXPECT_EQ(hex(encoded).substr(0, header.size()), header);
    EXPECT_EQ(msgpack_encoded_size(c.value), encoded.size()) << header;
  }
  // Sixteen entries are one more than the type byte of a map can count, so the head grows to three
  // bytes: de and the count 0010, the six digits compared below.
  Map big;
  for (int i = 0; i < 16; ++i) big.append_unique("k" + std::to_string(i), i);
  EXPECT_EQ(hex(msgpack_encode(Value(big))).substr(0, 6), "de0010");
  EXPECT_EQ(msgpack_encoded_size(Value(big)), msgpack_encode(Value(big)).size());
}

TEST(MsgpackTest, RoundTripKeepsKindsOrderAndBytes) {
  Map inner;
  // The length is passed explicitly because the literal contains a zero byte, which would
  // otherwise end it.
  inner.append_unique("z", Bytes("\x00\x01\xfe", 3));
  // Too large for a signed 64-bit integer, so it must come back as Kind::UInt; the next entry
  // covers the opposite end of the range.
  inner.append_unique("a", std::numeric_limits<std::uint64_t>::max());
  inner.append_unique("m", std::numeric_limits<std::int64_t>::min());
  const Value value(List{Value(), true, -5, 3.25, "text ✓", Value(inner), List(70000, Value(7)),
                         std::string(70000, 's'), std::numeric_limits<double>::infinity()});
  const Value back = msgpack_decode(msgpack_encode(value));
  EXPECT_EQ(back, value);
  // Index 5 is the inner map. Its keys were added as z, a, m, so finding z first shows that
  // decoding does not sort them.
  const Map& m = back.as_list()[5].as_map();
  EXPECT_EQ(m.entries()[0].first, "z");
  EXPECT_EQ(m.at("z").kind(), Kind::Bytes);
  EXPECT_EQ(m.at("a").kind(), Kind::UInt);
  // NaN is unequal to itself, so it cannot be part of the value compared with == above and is
  // checked with isnan.
  EXPECT_TRUE(std::isnan(msgpack_decode(msgpack_encode(Value(std::nan("")))).as_double()));
}

TEST(MsgpackTest, DecodesFormsWeDoNotWrite) {
  const struct {
    const char* data;
    Value expected;
  } cases[] = {
      {"ca3fc00000", Value(1.5)},                 // float 32
      {"d3ffffffffffffffff", Value(-1)},          // int 64 of a small number
      {"d07f", Value(127)},                       // int 8, positive
      {"cf0000000000000005", Value(5)},           // uint 64 of a small number
      {"d90161", Value("a")},                     // str 8 of a short text
      {"dc0001c0", Value(List{Value()})},         // array 16 of one element
      {"df00000001a16101", Value(Map{{"a", 1}})}, // map 32 of one entry
  };
  for (const auto& c : cases) {
    const Value v = msgpack_decode(unhex(c.data));
    EXPECT_EQ(v, c.expected) << c.data;
    // Checked apart from equality, so the result does not depend on whether == tells numeric kinds
    // apart: a 5 sent as uint 64 must have the kind of Value(5), not one chosen by its width on
    // the wire.
    EXPECT_EQ(v.kind(), c.expected.kind()) << c.data;
  }
}

TEST(MsgpackTest, RepeatedKeysKeepFirstPositionAndLastValue) {
  // Three entries on the wire: a=1, b=2, a=3. Two remain, with a still in front but holding 3.
  const Value small = msgpack_decode(unhex("83a16101a16202a16103"));
  ASSERT_EQ(small.as_map().size(), 2u);
  EXPECT_EQ(small.as_map().entries()[0].first, "a");
  EXPECT_EQ(small.as_map().at("a"), Value(3));

  // Above 16 entries the check takes another path.
  Map big;
  for (int i = 0; i < 20; ++i) big.append_unique("k" + std::to_string(i), i);
  big.append_unique("k3", 99);  // a repeat that Map itself would never hold
  // The map holds 21 entries, k3 among them twice. After the round trip 20 remain, and k3 is still
  // at index 3 but has 99 instead of 3.
  const Value back = msgpack_decode(msgpack_encode(Value(big)));
  EXPECT_EQ(back.as_map().size(), 20u);
  EXPECT_EQ(back.as_map().entries()[3].first, "k3");
  EXPECT_EQ(back.as_map().at("k3"), Value(99));
}

struct BadCase {
  // A std::string and not a C string, since the input may contain zero bytes.
  std::string data;
  const char* message;
  // Cases that give no limits run under the defaults; one such as {.max_depth = 2} changes that
  // field alone and keeps the defaults of the rest.
  MsgpackLimits limits = {};
};

// ADD_FAILURE does not stop the test, so later cases still run after a missing error. An exception
// of another type is not caught here and ends the calling test as failed.
void expect_error(const BadCase& c) {
  try {
    msgpack_decode(c.data, c.limits);
    ADD_FAILURE() << "no error for " << hex(c.data);
  } catch (const MsgpackDecodeError& e) {
    EXPECT_EQ(std::string(e.what()), c.message) << hex(c.data);
    // The reported class name is that of the base class, although the thrown type is
    // MsgpackDecodeError.
    EXPECT_EQ(exceptions::error_class_name(e), "ValueError");
  }
}

// No size_t is greater than this value, so a limit set to it can never be exceeded.
constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

TEST(MsgpackTest, HostileInputFailsClearlyBeforeAllocating) {
  const MsgpackLimits open{.max_depth = 512,
                           .max_input_size = kNoLimit,
                           .max_container_size = kNoLimit,
                           .max_string_size = kNoLimit,
                           .max_bin_size = kNoLimit};
  // The same bytes dbffffffff appear twice to fix the order of the checks: the limit is reported
  // first, and the bytes left count once it is lifted. Counts are held against the remaining bytes
  // at the head, so 93c0c0 fails as an array at offset 0, while 82a16101a162 passes that check and
  // fails at offset 6, where its second value should start. Offsets name the start of the faulty
  // item: in 92c40161c40262 the second bin begins at 4. The last case shows that an empty array
  // counts as a level too.
  const BadCase cases[] = {
      {"", "Truncated MessagePack data: value at offset 0 goes past the end of the data (0 bytes)"},
      {unhex("dbffffffff"),
       "MessagePack str of 4294967295 bytes at offset 0 exceeds the limit of 134217728 bytes"},
      // With every limit lifted, declared lengths are still checked against the data first.
      {unhex("dbffffffff"), "Truncated MessagePack data: str at offset 0 goes past the end of the data (5 bytes)",
       open},
      {unhex("c6ffffffff"), "Truncated MessagePack data: bin at offset 0 goes past the end of the data (5 bytes)",
       open},
      {unhex("ddffffffff"), "Truncated MessagePack data: array at offset 0 goes past the end of the data (5 bytes)",
       open},
      {unhex("dfffffffff"), "Truncated MessagePack data: map at offset 0 goes past the end of the data (5 bytes)",
       open},
      {unhex("ddffffffff"),
       "MessagePack array of 4294967295 elements at offset 0 exceeds the limit of 16777216 elements"},
      {unhex("c6ffffffff"), "MessagePack bin of 4294967295 bytes at offset 0 exceeds the limit of 134217728 bytes"},
      {unhex("92c0"), "Truncated MessagePack data: array at offset 0 goes past the end of the data (2 bytes)"},
      {unhex("93c0c0"), "Truncated MessagePack data: array at offset 0 goes past the end of the data (3 bytes)"},
      {unhex("82a16101a162"), "Truncated MessagePack data: value at offset 6 goes past the end of the data (6 bytes)"},
      {unhex("cd01"), "Truncated MessagePack data: uint 16 at offset 0 goes past the end of the data (2 bytes)"},
      {unhex("cb3ff0"), "Truncated MessagePack data: float 64 at offset 0 goes past the end of the data (3 bytes)"},
      {unhex("a3616263a161"), "Extra data after the MessagePack value at offset 4"},
      {unhex("0102"), "Extra data after the MessagePack value at offset 1"},
      {unhex("a2c328"), "Invalid UTF-8 in MessagePack str at offset 0"},
      {unhex("a2c080"), "Invalid UTF-8 in MessagePack str at offset 0"},       // overlong
      {unhex("a3eda080"), "Invalid UTF-8 in MessagePack str at offset 0"},     // surrogate
      {unhex("a4f4908080"), "Invalid UTF-8 in MessagePack str at offset 0"},   // above U+10FFFF
      {unhex("a1ff"), "Invalid UTF-8 in MessagePack str at offset 0"},
      {unhex("a9616263646566676880"), "Invalid UTF-8 in MessagePack str at offset 0"},  // after the ASCII fast path
      {unhex("81a2c32801"), "Invalid UTF-8 in MessagePack str at offset 1"},  // in a map key
      {unhex("810101"), "MessagePack map key at offset 1 is no str; only str keys are supported"},
      {unhex("81c40161"), "MessagePack map key at offset 1 is no str; only str keys are supported"},
      {unhex("d40100"), "MessagePack extension types are not supported (offset 0)"},
      {unhex("d6ff00000000"), "MessagePack extension types are not supported (offset 0)"},
      {unhex("91c70100ff"), "MessagePack extension types are not supported (offset 1)"},
      {unhex("c1"), "Invalid MessagePack type byte 0xc1 at offset 0"},
      {unhex("c0c0c0c0c0"), "MessagePack data of 5 bytes exceeds the limit of 4 bytes", {.max_input_size = 4}},
      {unhex("93010203"), "MessagePack array of 3 elements at offset 0 exceeds the limit of 2 elements",
       {.max_container_size = 2}},
      {unhex("a3616263"), "MessagePack str of 3 bytes at offset 0 exceeds the limit of 2 bytes",
       {.max_string_size = 2}},
      {unhex("81a3616263c0"), "MessagePack str of 3 bytes at offset 1 exceeds the limit of 2 bytes",
       {.max_string_size = 2}},
      {unhex("92c40161c40262"), "MessagePack bin of 2 bytes at offset 4 exceeds the limit of 1 bytes",
       {.max_bin_size = 1}},
      {unhex("919190"), "MessagePack nesting deeper than 2 levels at offset 2", {.max_depth = 2}},
  };
  for (const auto& c : cases) expect_error(c);
}

TEST(MsgpackTest, NestingIsBoundedWithoutRecursion) {
  // Each 0x91 opens an array of one element, so every byte adds a level and the nil added next
  // closes the chain. Level 513 therefore starts at offset 512, the offset expected in the
  // message.
  std::string deep(100000, '\x91');
  deep += '\xc0';
  expect_error({deep, "MessagePack nesting deeper than 512 levels at offset 512"});
  // A lifted limit decodes a depth that a recursive decoder could not reach on its stack.
  MsgpackLimits limits;
  // The size is 100001 with the nil, one more than the 100000 levels needed.
  limits.max_depth = deep.size();
  Value v = msgpack_decode(deep, limits);
  std::size_t depth = 0;
  const Value* p = &v;
  while (p->is_list()) {
    ++depth;
    p = &p->as_list().front();
  }
  EXPECT_EQ(depth, 100000u);
  // Dismantle iteratively: the recursive destructor would overflow the stack on this depth.
  while (v.is_list() && !v.as_list().empty()) {
    // The child is moved into a local first because v owns the list it lives in; assigning to v
    // then destroys just the emptied outer level.
    Value inner = std::move(v.as_list().front());
    v = std::move(inner);
  }
}

// The document mixes forms with longer heads (300 bytes of bin, -200, 70000, a str of 40), so the
// cuts fall inside heads, inside payloads and between entries.
TEST(MsgpackTest, EveryTruncationOfAValidDocumentFailsCleanly) {
  Map doc;
  doc.append_unique("productId", "firefox");
  doc.append_unique("bytes", Bytes(std::string(300, 'b')));
  doc.append_unique("list", List{1, -200, 70000, 1.25, Value(), true, std::string(40, 'x')});
  const std::string encoded = msgpack_encode(Value(doc));
  // Starts with the empty input and stops one byte short of the full length, which would decode.
  for (std::size_t n = 0; n < encoded.size(); ++n) {
    EXPECT_THROW(msgpack_decode(std::string_view(encoded).substr(0, n)), MsgpackDecodeError) << n;
  }
}

TEST(MsgpackTest, AppendingEncodeKeepsWhatWasThere) {
  std::string out = "x";
  msgpack_encode(Value(1), out);
  EXPECT_EQ(out, "x\x01");
}

}  // namespace
}  // namespace kelm::utils

namespace kelm::utils {
namespace {

// Timestamps (extension -1) are read only when asked for, in each of their three forms, as RFC
// 3339 UTC text; the writer picks the smallest form.
TEST(MsgpackTimestampTest, ThreeFormsReadAsTextWhenAskedFor) {
  MsgpackLimits with;
  with.timestamps = true;
  struct Case {
    MsgpackTimestamp timestamp;
    // Bytes of the whole extension, head and type included: 2 + 4, 2 + 8 or 3 + 12.
    std::size_t size;
    std::string text;
  };
  // Each row forces a form. Seconds that fit in 32 unsigned bits without a fraction take 4 bytes;
  // a fraction needs the 8-byte form, whose seconds have 34 bits; 17179869184 is 2^34, the first
  // value too large for it. Negative seconds fit only the 12-byte form, which is signed.
  const std::vector<Case> cases = {
      {{0, 0}, 6, "1970-01-01T00:00:00Z"},
      {{1714564800, 0}, 6, "2024-05-01T12:00:00Z"},
      {{1714564800, 500000000}, 10, "2024-05-01T12:00:00.5Z"},
      {{17179869184, 1}, 15, "2514-05-30T01:53:04.000000001Z"},
      {{-86400, 0}, 15, "1969-12-31T00:00:00Z"},
  };
  for (const Case& c : cases) {
    std::string out;
    msgpack_write_timestamp(c.timestamp, out);
    EXPECT_EQ(out.size(), c.size) << c.text;
    EXPECT_EQ(msgpack_decode(out, with), types::Value(c.text));
    // The same bytes under the default limits, where timestamps is false.
    EXPECT_THROW(msgpack_decode(out), MsgpackDecodeError) << c.text;
  }
  // Other extension types, other lengths and too many nanoseconds stay refused.
  const std::vector<std::string> refused = {
      std::string("\xd6\x01\x00\x00\x00\x00", 6),
      std::string("\xd5\xff\x00\x00", 4),
      std::string("\xd7\xff\xff\xff\xff\xff\x00\x00\x00\x00", 10),
      std::string("\xc7\x0c\xff\x3b\x9a\xca\x00\x00\x00\x00\x00\x00\x00\x00\x00", 15),
      std::string("\xc7\x0c\xff\x00\x00\x00\x00\x7f\xff\xff\xff\xff\xff\xff\xff", 15),
      std::string("\xd6\xff\x00\x00", 4),
  };
  // In order: type 1 instead of -1, a payload of 2 bytes, a nanosecond field with all 30 bits set
  // (1073741823), exactly 10^9 nanoseconds in the 12-byte form (3b9aca00), seconds far beyond the
  // year 9999, and a payload cut off after two of its four bytes.
  for (const std::string& data : refused) EXPECT_THROW(msgpack_decode(data, with), MsgpackDecodeError);
  std::string out;
  // 10^9 is the smallest count the writer refuses, as it would be a full second.
  EXPECT_THROW(msgpack_write_timestamp({0, 1000000000}, out), exceptions::ValueError);
}

}  // namespace
}  // namespace kelm::utils
