// The wire form: every message type through MessagePack bytes and back.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/messagebus/message.hpp"
#include "common/utils/uuid4.hpp"
#include "common/utils/msgpack.hpp"

namespace kelm::messagebus {
namespace {

using utils::is_uuid4;
using utils::new_uuid4;

using types::Bytes;
using types::List;
using types::Map;
using types::Value;

// A value of the field's kind that differs from its default.
Value sample(const MessageClass& cls, const FieldSpec& field, std::string_view type_text) {
  // Chosen by name before the kind is looked at: "type" is a Text field as well, and "text of
  // type" would name no class, so decoding by type would end at the base class.
  if (field.name == "type") return Value(type_text);
  switch (field.kind) {
    case FieldKind::Text:
      return Value("text of " + std::string(field.name));
    case FieldKind::NonEmptyText:
      return Value("terminal-7");
    case FieldKind::Integer:
      // The name's length varies the number a little: "rows" gives 1700000000127 and "created"
      // 1700000000130. Every result needs more than 32 bits, so the wide integer encoding is
      // covered.
      return Value(std::int64_t{1700000000123} + static_cast<std::int64_t>(field.name.size()));
    case FieldKind::Boolean:
      return Value(true);
    case FieldKind::Bytes:
      // The explicit length 6 is needed because the literal starts with a zero byte, at which a
      // plain C string would end. The byte 0xff is not valid UTF-8, so the value survives only if
      // it travels as bytes.
      return Value(Bytes(std::string("\x00\xff\x1b[0m", 6) + std::string(cls.name())));
    case FieldKind::Uuid4:
      // Random on every call, so a map that is compared later must be built once and kept.
      return Value(new_uuid4());
    case FieldKind::TextOrInteger:
      return Value(-17);
    case FieldKind::TextList:
      return Value(List{"event:host_created", "host:client.domain.local"});
    case FieldKind::List:
      // The null and the nested list check that only null fields of the message are left out,
      // while nulls inside a value are kept.
      return Value(List{1, "two", Value(), List{3.5}});
    case FieldKind::Map:
      return Value(Map{{"a", 1}, {"nested", Map{{"b", Value()}}}});
    case FieldKind::TextMap:
      return Value(Map{{"LANG", "C.UTF-8"}, {"TERM", "xterm"}});
    case FieldKind::ErrorRecord:
      // Gives all three keys, since the record's map form always has them and the round trip
      // compares the maps for equality.
      return Value(Map{{"message", "No such file"}, {"code", "file_not_found"}, {"details", "trace"}});
    case FieldKind::Any:
      return Value(Map{{"code", -32601}, {"message", "Method not found"}});
  }
  // Reached only by a value outside the enumerators, as each kind has its case above.
  return Value();
}

// Gives every field a non-null value in table order, so that `to_dict()` without nulls must return
// the same map.
Map full_map(const MessageClass& cls, std::string_view type_text) {
  Map map;
  for (const FieldSpec& field : cls.fields()) map.append_unique(std::string(field.name), sample(cls, field, type_text));
  return map;
}

TEST(Wire, EveryMessageTypeRoundTrips) {
  // A copy, because the shared table is const and one more row is added for this test.
  std::vector<std::pair<std::string_view, const MessageClass*>> all = message_type_to_class();
  // The base class is not in the list of type texts. This text matches no type, so decoding has to
  // fall back to the base class.
  all.emplace_back("a_type_without_class", &base_message_class());
  for (const auto& [type_text, cls] : all) {
    const Map map = full_map(*cls, type_text);
    // Built by class and not by `MessageType`, since the base class has no type. The map is passed
    // as a copy and stays available for the comparison.
    const Message message = Message::create(*cls, map);
    EXPECT_EQ(message.to_dict(), map) << type_text;

    const std::string bytes = message.to_msgpack();
    // The direct writer gives exactly the codec's encoding of the map form.
    EXPECT_EQ(bytes, utils::msgpack_encode(Value(message.to_dict()))) << type_text;

    // No class is passed, so it must be found from the type text in the bytes. Comparing addresses
    // is enough because each class exists once, in the table.
    const Message decoded = Message::from_msgpack(bytes);
    EXPECT_EQ(&decoded.message_class(), cls) << type_text;
    EXPECT_EQ(decoded.fields(), message.fields()) << type_text;
    EXPECT_EQ(decoded.to_msgpack(), bytes) << type_text;

    // Built with defaults only: the default values travel, null ones stay out.
    Map minimal{{"type", type_text}, {"sender", "host:client.domain.local"}, {"channel", "$"}};
    // Adds just what has no default. For FileChunkMessage these are "number" and "data", while
    // "last" is left to its default false.
    for (const FieldSpec& field : cls->fields()) {
      if (field.default_from == FieldDefault::Required && !minimal.contains(field.name)) {
        minimal.append_unique(std::string(field.name), map.at(field.name));
      }
    }
    const Message sparse = Message::from_dict(minimal);
    EXPECT_EQ(&sparse.message_class(), cls) << type_text;
    // The id and the times were generated when `sparse` was built. They are equal here only if
    // they were written, since a missing one would be generated anew.
    const Message sparse_back = Message::from_msgpack(sparse.to_msgpack());
    EXPECT_EQ(sparse_back.fields(), sparse.fields()) << type_text;
    // Nulls written explicitly must read back like missing keys, so the field maps are equal
    // again.
    const Message with_nulls = Message::from_msgpack(sparse.to_msgpack(true));
    EXPECT_EQ(with_nulls.fields(), sparse.fields()) << type_text;
  }
}

TEST(Wire, BytesAsBinNullsLeftOutDefaultsWritten) {
  const Message read = Message::create(
      MessageType::TERMINAL_DATA_READ,
      Map{{"sender", "host:c.domain.local"}, {"channel", "session:x"}, {"terminal_id", "t"}, {"data", Bytes("ab")}});
  const Value wire = utils::msgpack_decode(read.to_msgpack());
  ASSERT_TRUE(wire.is_map());
  EXPECT_TRUE(wire.as_map().at("data").is_bytes());
  EXPECT_FALSE(wire.as_map().contains("back_channel"));
  EXPECT_FALSE(wire.as_map().contains("ref_id"));
  // The bin header of two bytes followed by them.
  EXPECT_NE(read.to_msgpack().find(std::string("\xc4\x02" "ab", 4)), std::string::npos);

  const Message event = Message::create(MessageType::EVENT, Map{{"sender", "s"}, {"channel", "event:test"}, {"event", "test"}});
  const Value event_wire = utils::msgpack_decode(event.to_msgpack());
  // An empty map is a value and is written; only null keeps a field off the wire.
  EXPECT_EQ(event_wire.as_map().at("data"), Value(Map{}));
  EXPECT_EQ(event_wire.as_map().at("type"), Value("event"));
  const Value with_nulls = utils::msgpack_decode(event.to_msgpack(true));
  EXPECT_TRUE(with_nulls.as_map().at("back_channel").is_null());
  // Eight envelope fields plus "event" and "data"; this class has no family field. Without nulls
  // it would be 8, as "back_channel" and "ref_id" are unset.
  EXPECT_EQ(with_nulls.as_map().size(), 10U);

  // A reader treats a missing key as its default.
  Map sparse = event_wire.as_map();
  sparse.erase("data");
  EXPECT_EQ(Message::from_msgpack(utils::msgpack_encode(Value(sparse))).get("data"), Value(Map{}));
}

TEST(Wire, BrokenInputFails) {
  const Message event = Message::create(MessageType::EVENT, Map{{"sender", "s"}, {"channel", "c"}, {"event", "test"}});
  const std::string bytes = event.to_msgpack();
  // The map header still announces all entries, so the decoder runs out of bytes inside the last
  // one.
  EXPECT_THROW(Message::from_msgpack(std::string_view(bytes).substr(0, bytes.size() - 3)), utils::MsgpackDecodeError);
  EXPECT_THROW(Message::from_msgpack(""), utils::MsgpackDecodeError);
  // Valid MessagePack, but a list and not a map: the codec accepts it and the message's validation
  // refuses it, hence the other exception type.
  EXPECT_THROW(Message::from_msgpack(utils::msgpack_encode(Value(List{1}))), MessageValidationError);
  Map wrong = event.to_dict();
  wrong.insert_or_assign("id", "not-a-uuid");
  try {
    Message::from_msgpack(utils::msgpack_encode(Value(wrong)));
    // Reached only when nothing was thrown; FAIL also leaves the test function.
    FAIL() << "no error";
  } catch (const MessageValidationError& error) {
    // ASSERT and not EXPECT, because the next line indexes the first error and needs the list to
    // be non-empty.
    ASSERT_EQ(error.errors().size(), 1U);
    EXPECT_EQ(error.errors()[0].field, "id");
  }
  // Times beyond the signed 64-bit range are refused, naming the field; the range's ends pass.
  for (const auto& [field, number] : std::vector<std::pair<std::string, Value>>{{"created", Value(UINT64_MAX)},
                                                                               {"expires", Value(UINT64_MAX)},
                                                                               {"expires", Value(std::uint64_t{INT64_MAX} + 1)}}) {
    // A fresh copy in each round, so that one field alone is wrong and exactly one error is
    // expected.
    Map large = event.to_dict();
    large.insert_or_assign(field, number);
    try {
      Message::from_msgpack(utils::msgpack_encode(Value(large)));
      FAIL() << field << " " << types::repr(number) << " accepted";
    } catch (const MessageValidationError& error) {
      ASSERT_EQ(error.errors().size(), 1U);
      EXPECT_EQ(error.errors()[0].field, field);
      EXPECT_EQ(error.errors()[0].reason,
                "must be an integer from -9223372036854775808 to 9223372036854775807, not " + types::repr(number));
    }
  }
  // The smallest value is accepted for "expires" although it lies far before "created": the two
  // times are not checked against each other.
  for (const std::int64_t end : {INT64_MIN, INT64_MAX}) {
    Map edge = event.to_dict();
    edge.insert_or_assign("expires", end);
    EXPECT_EQ(Message::from_msgpack(utils::msgpack_encode(Value(edge))).expires(), end);
  }
  // On a class, the class is built whatever the bytes' type says.
  EXPECT_EQ(Message::from_msgpack(base_message_class(), bytes).class_name(), "Message");
  // The event's bytes have no "number", and their "data" is a map where this class needs bytes.
  EXPECT_THROW(Message::from_msgpack(message_class(MessageType::FILE_CHUNK), bytes), MessageValidationError);
}

}  // namespace
}  // namespace kelm::messagebus
