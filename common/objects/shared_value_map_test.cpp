#include "common/objects/shared_value_map.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "common/exceptions/errors.hpp"
#include "common/types/json.hpp"
#include "common/utils/msgpack.hpp"

namespace kelm::objects {
namespace {

using types::Bytes;
using types::List;
using types::Map;
using types::Value;

// `entries` entries over all `keys`, with entry keys that JSON escapes or writes as they are.
std::shared_ptr<SharedValueMap> make_map(int entries, const List& values, const List& keys) {
  auto map = std::make_shared<SharedValueMap>();
  for (const Value& key : keys) map->add_key(key.as_string());
  for (const Value& value : values) map->add_value(value);
  for (int n = 0; n < entries; ++n) {
    SharedValueMap::Leaves leaves;
    // Every entry names the keys in an order of its own; the leaves repeat the shared values.
    for (std::size_t k = 0; k < keys.size(); ++k) {
      leaves.emplace_back(static_cast<std::uint32_t>((k + static_cast<std::size_t>(n)) % keys.size()),
                          static_cast<std::uint32_t>((k + 2 * static_cast<std::size_t>(n)) % values.size()));
    }
    map->add_entry("host-" + std::to_string(n) + (n % 3 == 0 ? "\"ü\\" : ".example.org"), std::move(leaves));
  }
  return map;
}

// The writers give the bytes of the plain value that `to_value` gives, for maps of any size (the
// MessagePack head changes at 16 and 65 536 entries) and leaves of any kind.
TEST(SharedValueMap, EncodingsEqualThoseOfThePlainValue) {
  struct Case {
    const char* name;
    int entries;
    List values;
    List keys;
    Value expected;
  } cases[] = {
      {"empty map", 0, List{Value(List{})}, List{}, Value(Map{})},
      {"one host without values", 1, List{Value(List{})}, List{}, Value(Map{{"host-0\"ü\\", Map{}}})},
      {"one host",
       1,
       List{List{"a"}, List{}},
       List{"config.one", "config.two"},
       Value(Map{{"host-0\"ü\\", Map{{"config.one", List{"a"}}, {"config.two", List{}}}}})},
      {"shared lists",
       2,
       List{List{"x", 1}, List{true, Value(), 2.5}},
       List{"k"},
       Value(Map{{"host-0\"ü\\", Map{{"k", List{"x", 1}}}}, {"host-1.example.org", Map{{"k", List{"x", 1}}}}})},
      {"nested empty lists",
       2,
       List{List{List{}, List{Value(List{})}}, List{}, Map{{"deep", List{Map{}}}}},
       List{"a", "b\n"},
       Value(Map{{"host-0\"ü\\", Map{{"a", List{List{}, List{Value(List{})}}}, {"b\n", List{}}}},
                 {"host-1.example.org", Map{{"b\n", Map{{"deep", List{Map{}}}}}, {"a", List{List{}, List{Value(List{})}}}}}})},
      {"sixteen entries and more", 17, List{List{"v"}, List{}, List{"w", "v"}}, List{"c1", "c2", "c3"}, Value()},
      {"more than 65535 entries", 70000, List{Value(List{"v"})}, List{"c"}, Value()},
  };
  for (const Case& c : cases) {
    const auto map = make_map(c.entries, c.values, c.keys);
    const Value plain = map->to_value();
    if (!c.expected.is_null()) {
      EXPECT_EQ(plain, c.expected) << c.name;
    }
    ASSERT_EQ(plain.as_map().size(), static_cast<std::size_t>(c.entries)) << c.name;
    const ObjectValue value{ObjectSourcePtr(map)};
    // Compared as bytes: comparing maps looks up each key.
    EXPECT_EQ(utils::msgpack_encode(to_value(value)), utils::msgpack_encode(plain)) << c.name;
    EXPECT_EQ(to_json(value), types::json_encode(plain)) << c.name;
    EXPECT_EQ(to_msgpack(value), utils::msgpack_encode(plain)) << c.name;
    // Appended behind what the output holds already.
    std::string json = "[1,";
    write_shared_value_map_json(*map, json);
    EXPECT_EQ(json, "[1," + types::json_encode(plain)) << c.name;
    std::string msgpack = "\x92\x01";
    write_shared_value_map_msgpack(*map, msgpack);
    EXPECT_EQ(msgpack, "\x92\x01" + utils::msgpack_encode(plain)) << c.name;
  }
}

// A leaf with no JSON form fails the JSON answer only where an entry uses it, and leaves the output
// as it was; MessagePack writes it as bin.
TEST(SharedValueMap, LeafWithoutJsonFormFailsOnlyWhereUsed) {
  auto map = std::make_shared<SharedValueMap>();
  const auto key = map->add_key("k");
  const auto text = map->add_value(List{"text"});
  const auto bytes = map->add_value(List{Bytes("\x01\x02")});
  map->add_entry("unused", {{key, text}});
  std::string out = "head";
  write_shared_value_map_json(*map, out);
  EXPECT_EQ(out, R"(head{"unused":{"k":["text"]}})");

  map->add_entry("used", {{key, bytes}});
  out = "head";
  EXPECT_THROW(write_shared_value_map_json(*map, out), exceptions::TypeError);
  EXPECT_EQ(out, "head");
  EXPECT_EQ(to_msgpack(ObjectValue(ObjectSourcePtr(map))), utils::msgpack_encode(map->to_value()));
}

// The map holds no objects: a writer of object lists that met it would answer with an empty list,
// so listing fails, while the objects of the value are none as for any map.
TEST(SharedValueMap, HoldsNoObjects) {
  auto map = std::make_shared<SharedValueMap>();
  map->add_entry("host", {});
  EXPECT_THROW(map->for_each([](const BaseObject&) {}), std::logic_error);
  const ObjectValue value{ObjectSourcePtr(map)};
  EXPECT_TRUE(value.objects().empty());
  EXPECT_EQ(shared_value_map(value), map.get());
  EXPECT_EQ(shared_value_map(ObjectValue(Value(Map{}))), nullptr);
  EXPECT_EQ(repr(value), "{'host': {}}");
}

TEST(SharedValueMap, EntryNamingNothingStoredIsRefused) {
  SharedValueMap map;
  const auto key = map.add_key("k");
  EXPECT_THROW(map.add_entry("host", {{key, 0}}), std::out_of_range);
  const auto value = map.add_value(List{});
  EXPECT_THROW(map.add_entry("host", {{key + 1, value}}), std::out_of_range);
  map.add_entry("host", {{key, value}});
  EXPECT_EQ(map.entries().size(), 1u);
}

}  // namespace
}  // namespace kelm::objects
