/*
 * Tests how objects are built from maps and idents, and how they travel as values, JSON and
 * MessagePack. Most cases compare two routes to the same result: an object with its round trip, a
 * direct writer with the encoding of the plain value, a moved conversion with a copied one. Two
 * small sources stand in for large answers, one making its objects as it goes and able to fail at
 * a chosen row, the other copying from a list made beforehand. The hardware configuration is
 * shared by the whole process, so the test that sets it also clears it.
 */
#include "common/objects/transport.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/exceptions/errors.hpp"
#include "common/objects/audit_hardware.hpp"
#include "common/objects/object_registry.hpp"
#include "common/objects/objects_test_util.hpp"
#include "common/types/json.hpp"
#include "common/utils/msgpack.hpp"
#include "common/testing/error_of.hpp"

namespace kelm::objects {
namespace {

using kelm::testing::error_of;

using testing::make;
using types::List;
using types::Map;
using types::Value;

using testing::type;

// The ident may be text split at ";", a list or a map. In each form its parts win over a field of
// the same name beside it, here configId or objectId.
TEST(FromHash, IdentOverridesKeysOfTheSameName) {
  const BaseObject state =
      type("ConfigState")
          .fromHash(
              Map{{"configId", "other"}, {"ident", "kelm.depot;client.domain.local"}, {"values", List{"b", "a"}}});
  EXPECT_EQ(state.get("configId"), Value("kelm.depot"));
  EXPECT_EQ(state.get("objectId"), Value("client.domain.local"));
  // The values were given as b, a and come back sorted.
  EXPECT_EQ(state.get("values"), Value(List{"a", "b"}));

  const BaseObject from_list =
      type("ConfigState").fromHash(Map{{"ident", List{"c", "o.domain.local"}}, {"objectId", "x"}});
  EXPECT_EQ(from_list.getIdent(), "c;o.domain.local");

  const BaseObject from_map =
      type("ConfigState").fromHash(Map{{"ident", Map{{"configId", "c"}, {"objectId", "o"}}}, {"configId", "x"}});
  EXPECT_EQ(from_map.getIdent(), "c;o");
}

// ConfigState takes two ident fields, so three parts and one part are both refused. The message
// prints the ident in the form it was given, as text or as a list.
TEST(FromHash, IdentCountMismatchIsRefused) {
  EXPECT_EQ(error_of([] {
              type("ConfigState").fromHash(Map{{"ident", "a;b;c"}});
            }),
            "Ident a;b;c does not match class 'ConfigState' constructor arguments ['configId', 'objectId']");
  EXPECT_EQ(error_of([] {
              type("ConfigState").fromHash(Map{{"ident", List{"a"}}});
            }),
            "Ident ['a'] does not match class 'ConfigState' constructor arguments ['configId', 'objectId']");
  EXPECT_EQ(error_of([] {
              // An ident that is present but null is an error, not the same as a missing ident.
              type("Host").fromHash(Map{{"ident", Value()}});
            }),
            "Ident None does not match class 'Host' constructor arguments ['id']");
  // The checks above compare only the message; this one pins the exception's type.
  EXPECT_THROW(type("ConfigState").fromHash(Map{{"ident", "a;b;c"}}), exceptions::ValueError);
}

// A value holding ";" splits its ident text into too many parts; the fields beside it say where
// the values end, so the object travels and comes back whole.
TEST(FromHash, IdentValueWithSeparatorComesBackWhole) {
  const BaseObject finding =
      make("AuditSoftwareOnClient", {{"name", "7-Zip; x64"}, {"version", "19.00"}, {"subVersion", ""},
                                     {"language", ""}, {"architecture", "x64"}, {"clientId", "c1.example.org"}});
  // The ident text is "a;b;c.example.org", three parts for two fields, so it cannot be split
  // without the fields beside it.
  const BaseObject state = make("ConfigState", {{"configId", "a;b"}, {"objectId", "c.example.org"}});
  for (const BaseObject* object : {&finding, &state}) {
    const Value transport = serialize(*object);
    const ObjectValue back = deserialize(transport);
    ASSERT_TRUE(back.is_object()) << object->repr();
    // Comparing the field maps shows that the values were cut in the right places; an ident text
    // alone would look the same for a;b with c and for a with b;c.
    EXPECT_EQ(back.object()->to_hash(), object->to_hash());
    EXPECT_EQ(from_json(to_json(ObjectValue(*object))).object()->getIdent(), object->getIdent());
    // The same through decode_ident, which has to settle the ident from the transport map before
    // fromHash sees it.
    EXPECT_EQ(type(object->getType()).fromHash(decode_ident(object->objectClass(), transport.as_map())).to_hash(),
              object->to_hash());
  }
  // Case does not count (identifiers are lower-cased); fields that do not make up the ident do.
  EXPECT_EQ(type("ConfigState").fromHash(Map{{"configId", "A;B"}, {"objectId", "c"}, {"ident", "a;b;C"}}).getIdent(),
            "a;b;c");
  // The first map's fields join to "a;c", which is not the ident given. The second lacks objectId,
  // so nothing says where its values end.
  for (const Map& mismatch : {Map{{"configId", "a"}, {"objectId", "c"}, {"ident", "a;b;c"}},
                              Map{{"configId", "a;b"}, {"ident", "a;b;c"}}}) {
    EXPECT_THROW(type("ConfigState").fromHash(mismatch), exceptions::ValueError) << types::repr(Value(mismatch));
    EXPECT_THROW(decode_ident(type("ConfigState"), mismatch), exceptions::ValueError);
  }
}

TEST(FromHash, TypePicksTheClassAndUnknownKeysAreDropped) {
  // A known type wins, related or not; an unknown one builds the class called on.
  EXPECT_EQ(type("Host").fromHash(Map{{"type", "KelmClient"}, {"id", "c.domain.local"}}).getType(), "KelmClient");
  EXPECT_EQ(type("Host").fromHash(Map{{"type", "User"}, {"id", "alice"}}).getType(), "User");
  EXPECT_EQ(type("Host").fromHash(Map{{"type", "Nonexistent"}, {"id", "h.domain.local"}}).getType(), "Host");
  // The key color belongs to no field of the class and is dropped without an error.
  const BaseObject host = type("Host").fromHash(Map{{"id", "h.domain.local"}, {"color", "blue"}});
  EXPECT_EQ(host.getType(), "Host");

  // A boolean config drops what its constructor does not take.
  const BaseObject a =
      type("BoolConfig")
          .fromHash(Map{{"id", "b"}, {"possibleValues", List{"x"}}, {"editable", true}, {"multiValue", true}});
  // The object built from the id alone is the yardstick: equal field maps mean that the extra keys
  // left no trace.
  const BaseObject b = type("BoolConfig").fromHash(Map{{"id", "b"}});
  EXPECT_EQ(a.to_hash(), b.to_hash());
}

// Unlike color in the test above, these keys are refused with an error that names the class and
// the argument.
TEST(FromHash, ArgumentErrors) {
  EXPECT_EQ(error_of([] {
              type("Host").fromHash(Map{{"id", "h.domain.local"}, {"depotLocalUrl", "file:///x"}});
            }),
            "Host() got an unexpected keyword argument 'depotLocalUrl'");
  EXPECT_EQ(error_of([] {
              type("KelmClient").fromHash(Map{{"description", "x"}});
            }),
            "KelmClient() missing required argument: 'id'");
  // With no fields at all the error is a TypeError, whereas a wrong ident gives a ValueError.
  EXPECT_THROW(type("KelmClient").fromHash(Map{}), exceptions::TypeError);
  EXPECT_EQ(error_of([] {
              // Calling construct directly does not drop a key that the class does not take.
              type("Host").construct(Map{{"id", "h.domain.local"}, {"colour", 1}});
            }),
            "Host() got an unexpected keyword argument 'colour'");
}

// The ident key itself disappears from the result and its parts take the place of the fields:
// configId goes from x to a.
TEST(DecodeIdent, ReplacesIdentByTheRequiredFields) {
  EXPECT_EQ(decode_ident(type("ConfigState"), Map{{"configId", "x"}, {"ident", "a;b"}}),
            (Map{{"configId", "a"}, {"objectId", "b"}}));
  // Without an ident the map passes through, even though objectId is missing; completeness is not
  // checked here.
  EXPECT_EQ(decode_ident(type("ConfigState"), Map{{"configId", "x"}}), (Map{{"configId", "x"}}));
  // An ident given as a map is merged in as it stands: the missing objectId raises no error and
  // the extra key is kept.
  EXPECT_EQ(decode_ident(type("ConfigState"), Map{{"ident", Map{{"configId", "a"}, {"extra", 1}}}}),
            (Map{{"configId", "a"}, {"extra", 1}}));
  EXPECT_THROW(decode_ident(type("ConfigState"), Map{{"ident", "a"}}), exceptions::ValueError);
}

// The smallest map that deserialize turns into a client, or leaves as data when object creation is
// prevented.
Value client_map(const char* id) { return Value(Map{{"type", "KelmClient"}, {"id", id}}); }

TEST(Deserialize, MapsWithAKnownTypeBecomeObjects) {
  const ObjectValue one = deserialize(client_map("c.domain.local"));
  ASSERT_TRUE(one.is_object());
  EXPECT_EQ(one.object()->getType(), "KelmClient");

  const ObjectValue list = deserialize(Value(List{client_map("a.domain.local"), Value(1)}));
  ASSERT_TRUE(list.is_list());
  EXPECT_TRUE(list.list()[0].is_object());
  EXPECT_EQ(list.list()[1].value(), Value(1));
  // The number in the list is skipped, so only the client is counted.
  EXPECT_EQ(list.objects().size(), 1U);

  // A type that names no class is plain data and comes back unchanged.
  const Value unknown(Map{{"type", "Nonexistent"}, {"id", "x"}});
  EXPECT_EQ(deserialize(unknown).value(), unknown);

  const ObjectValue prevented = deserialize(Value(List{client_map("a.domain.local")}), true, true);
  // With deep set, a map that may not become an object is still walked and held as a map of object
  // values; without deep, as below, it would stay one plain value.
  EXPECT_TRUE(prevented.list()[0].is_map());
  EXPECT_FALSE(deserialize(client_map("a.domain.local"), false, true).is_object());
}

// The same input is read twice: the shallow result equals it exactly, with the client still a map,
// and only the deep one holds an object.
TEST(Deserialize, DeepWalksIntoMaps) {
  const Value outer(Map{{"host", client_map("c.domain.local")}, {"n", 1}});
  const ObjectValue shallow = deserialize(outer);
  ASSERT_TRUE(shallow.is_value());
  EXPECT_EQ(shallow.value(), outer);

  const ObjectValue deep = deserialize(outer, true);
  ASSERT_TRUE(deep.is_map());
  // Entries are reached by position, so this relies on host coming before n.
  EXPECT_TRUE(deep.map()[0].second.is_object());
  EXPECT_EQ(deep.map()[1].second.value(), Value(1));
}

TEST(Deserialize, FailureIsLoggedAndReported) {
  // Has to exist before the first failing call, or that call's log line would be missed.
  testing::LogCapture log;
  const Value bad(Map{{"type", "KelmClient"}, {"id", "bad"}});
  const std::string message = error_of([&] { deserialize(bad); });
  // The text joins the printed map with the error of the id's own check, so both the input and the
  // cause can be read from it.
  EXPECT_EQ(message, "Failed to create object from dict {'type': 'KelmClient', 'id': 'bad'}: Bad fqdn: 'bad'");
  EXPECT_THROW(deserialize(bad), exceptions::ValueError);
  const auto lines = log.at_least(logging::ERROR);
  ASSERT_FALSE(lines.empty());
  // Both failing calls above log, so only the first line is compared.
  EXPECT_EQ(lines.front().message, message);
}

// A shallow call returns the map with its object inside, while a deep one yields a plain value
// whose inner map carries the ident.
TEST(Serialize, ObjectsInMapsStayWithoutDeep) {
  ObjectValue::Map entries;
  entries.emplace_back("host", ObjectValue(make("KelmClient", {{"id", "c.domain.local"}})));
  const ObjectValue holder(std::move(entries));
  EXPECT_TRUE(serialize(holder).map()[0].second.is_object());
  const Value deep = serialize(holder, true).value();
  EXPECT_EQ(deep.as_map().at("host").as_map().at("ident"), Value("c.domain.local"));

  const ObjectValue list(ObjectList{std::make_shared<BaseObject>(make("Host", {{"id", "h.domain.local"}}))});
  const ObjectValue shallow = serialize(list);
  // A list is walked even without deep, so its host has become a map.
  EXPECT_EQ(shallow.list()[0].value().as_map().at("type"), Value("Host"));
  // Converting the whole list and serializing its extracted objects must agree, as this list holds
  // nothing but objects.
  EXPECT_EQ(to_value(list), serialize(list.objects()));
}

TEST(Json, RoundTripThroughText) {
  const BaseObject poc = make("ProductOnClient", {{"productId", "firefox"},
                                                  {"productType", "LocalbootProduct"},
                                                  {"clientId", "c.domain.local"},
                                                  {"actionRequest", "setup"}});
  // List is the plain list type here, so this is a plain value and not a list of object values.
  const std::string text = to_json(ObjectValue(List{}));
  EXPECT_EQ(text, "[]");
  const ObjectValue list(ObjectList{std::make_shared<BaseObject>(poc)});
  const std::string json = to_json(list);
  // Decoded before comparing, so this checks the content of the JSON and not its exact bytes.
  EXPECT_EQ(types::json_decode(json), to_value(list));
  const ObjectValue back = from_json(json);
  ASSERT_TRUE(back.is_list());
  ASSERT_TRUE(back.list()[0].is_object());
  EXPECT_TRUE(*back.list()[0].object() == poc);
  EXPECT_EQ(back.list()[0].object()->to_hash(), poc.to_hash());

  // object_type overrides a type in the text.
  const ObjectValue typed = from_json(R"({"type": "Host", "id": "c.domain.local"})", "KelmClient");
  EXPECT_EQ(typed.object()->getType(), "KelmClient");
  EXPECT_EQ(type("KelmDepotserver").from_json(R"({"type": "Host", "id": "d.domain.local"})").getType(),
            "KelmDepotserver");
  // With creation prevented and no deep walk, the map stays a plain value.
  EXPECT_TRUE(from_json(R"({"type": "Host", "id": "c.domain.local"})", {}, true).is_value());
  // Broken text fails in decoding, before any object is tried.
  EXPECT_THROW(from_json("{"), exceptions::ValueError);
}

TEST(Msgpack, ObjectsTravelAsTheirTransportMaps) {
  const BaseObject user = make("User", {{"id", "alice"}, {"groups", List{"admins"}}});
  const ObjectValue one(user);
  const std::string data = to_msgpack(one);
  // Decoding without building objects shows what really travels: the map that serialize gives,
  // ident included.
  EXPECT_EQ(utils::msgpack_decode(data), Value(user.serialize()));
  const ObjectValue back = from_msgpack(data);
  ASSERT_TRUE(back.is_object());
  EXPECT_EQ(back.object()->to_hash(), user.to_hash());
}

TEST(Repr, ObjectsShowTheirTextForm) {
  ObjectValue::List items;
  items.emplace_back(make("Host", {{"id", "h.domain.local"}}));
  items.emplace_back(Value("x"));
  // The object shows its own text form while the plain text beside it is quoted.
  EXPECT_EQ(repr(ObjectValue(std::move(items))), "[<Host(id='h.domain.local')>, 'x']");
}

// Objects write themselves with the bytes of their maps' encodings: plain classes with fields of
// every kind, and hardware findings whose attributes come from the configuration (one of them
// named "ident", which the transport form fills with the ident in its own place).
TEST(ObjectWritersTest, WriteTheBytesOfTheirMaps) {
  // Describes one hardware attribute by name, type and scope, in the shape the configuration
  // expects.
  const auto value = [](const char* name, const char* kind, const char* scope) {
    return Value(Map{{"Kelm", name}, {"Type", kind}, {"Scope", scope}});
  };
  // Has to be set before the hardware object below is made, since its attributes come from here.
  set_hardware_config(List{Map{{"Class", Map{{"Kelm", "PCI_DEVICE"}}},
                               {"Values", List{value("vendorId", "varchar(4)", "g"), value("ident", "varchar(20)", "i"),
                                               value("slot", "int", "i")}}}});
  const BaseObject objects[] = {
      make("KelmClient", {{"id", "c.domain.local"}, {"description", "Gr\u00fc\u00dfe \"quoted\"\n"},
                          {"created", "2024-01-02 03:04:05"}, {"oneTimePassword", Value()}}),
      make("ProductOnClient", {{"productId", "firefox"}, {"productType", "LocalbootProduct"},
                               {"clientId", "c.domain.local"}, {"actionSequence", -1}}),
      make("HostGroup", {{"id", "g"}}),
      get_object_type("AuditHardwareOnHost")
          .fromHash(Map{{"hostId", "c.domain.local"}, {"hardwareClass", "PCI_DEVICE"}, {"vendorId", "8086"},
                        {"ident", "given"}, {"slot", 3}}),
  };
  for (const BaseObject& object : objects) {
    SCOPED_TRACE(object.repr());
    // The leading x shows that the writer appends and does not overwrite what is there.
    std::string msgpack = "x";
    object.write_msgpack(msgpack);
    EXPECT_EQ(msgpack, "x" + utils::msgpack_encode(Value(object.serialize())));
    std::string hash = "x";
    // False leaves out the ident, so the bytes must match to_hash and not serialize.
    object.write_msgpack(hash, false);
    EXPECT_EQ(hash, "x" + utils::msgpack_encode(Value(object.to_hash())));
    std::string json = "x";
    object.write_hash_json(json);
    EXPECT_EQ(json, "x" + types::json_encode(Value(object.to_hash())));
  }
  // Clears the shared configuration so that later tests do not see these attributes.
  set_hardware_config({});
}

// Groups "g<n>" made one at a time; `fail_at` throws before that object.
class CountedGroups final : public ObjectSource {
 public:
  // The default for fail_at lies beyond any index the loop reaches, so such a source never fails.
  CountedGroups(std::size_t count, bool field_maps, std::size_t fail_at = SIZE_MAX)
      : count_(count), field_maps_(field_maps), fail_at_(fail_at) {}
  // Starts again from g0 on each run, so one source can be converted more than once with the same
  // result.
  void for_each(const std::function<void(const BaseObject&)>& on_object) const override {
    const ObjectClass& group = get_object_type("HostGroup");
    for (std::size_t n = 0; n < count_; ++n) {
      // Thrown in the middle of a run: with fail_at 2 the objects g0 and g1 have already been
      // handed out.
      if (n == fail_at_) throw exceptions::ValueError("row failed");
      on_object(group.fromHash(Map{{"id", "g" + std::to_string(n)}, {"description", Value()}}));
    }
  }
  bool field_maps() const override { return field_maps_; }

 private:
  std::size_t count_;
  bool field_maps_;
  std::size_t fail_at_;
};

// The first `count` of `groups`, each handed out as a copy of its own that ends with the call:
// making the 65536 groups of the largest case is the cost, copying them is not.
class CopiedGroups final : public ObjectSource {
 public:
  // The count must not exceed the size of the list, because the elements are read without a range
  // check. The list is shared, so every case can use the one made at the start.
  CopiedGroups(std::shared_ptr<const std::vector<BaseObject>> groups, std::size_t count, bool field_maps)
      : groups_(std::move(groups)), count_(count), field_maps_(field_maps) {}
  void for_each(const std::function<void(const BaseObject&)>& on_object) const override {
    // The copy is a temporary that ends with the call, so a writer that kept a reference to it
    // would be left with a dead object.
    for (std::size_t n = 0; n < count_; ++n) on_object(BaseObject((*groups_)[n]));
  }
  bool field_maps() const override { return field_maps_; }

 private:
  std::shared_ptr<const std::vector<BaseObject>> groups_;
  std::size_t count_;
  bool field_maps_;
};

// A source written element by element gives the bytes of its objects as values, in both forms of
// its objects, across the lengths where MessagePack's array head changes its form. The longest
// lists are there for that head alone: they are written in one form and as MessagePack only (JSON
// has no head, and the elements are those of the shorter lists).
TEST(ObjectSourceTest, WritesTheBytesOfItsValues) {
  const auto groups = std::make_shared<std::vector<BaseObject>>();
  // Made once at the largest size; the shorter cases take their first objects from it.
  CountedGroups(65536, false).for_each([&](const BaseObject& group) { groups->push_back(group); });
  // The sizes sit on both sides of each change of head: up to 15 elements take one byte, 16 to
  // 65535 take three and 65536 takes five. The writer reserves five, so its elements move up by
  // four, two or no bytes.
  for (const std::size_t count : {0u, 1u, 15u, 16u, 65535u, 65536u}) {
    const bool head_only = count > 16;
    for (const bool field_maps : {false, true}) {
      if (head_only && field_maps) continue;
      SCOPED_TRACE(::testing::Message() << count << " objects, field maps " << field_maps);
      const CopiedGroups source(groups, count, field_maps);
      const Value values = to_value(ObjectValue(std::make_shared<const CopiedGroups>(groups, count, field_maps)));
      // Checks the expected side on its own; otherwise two equally short results would pass.
      ASSERT_EQ(values.as_list().size(), count);
      if (!head_only) {
        std::string json = "x";
        // The returned number is checked as well, since callers may rely on it without parsing the
        // output.
        EXPECT_EQ(write_source_json(source, json), count);
        EXPECT_EQ(json, "x" + types::json_encode(values));
      }
      std::string msgpack = "x";
      EXPECT_EQ(write_source_msgpack(source, msgpack), count);
      EXPECT_EQ(msgpack, "x" + utils::msgpack_encode(values));
    }
  }
}

TEST(ObjectSourceTest, FailureLeavesTheOutputAsItWas) {
  // Row 17 of 20 fails after g0 to g16 have been written, so there is real output to take back.
  const CountedGroups source(20, false, 17);
  std::string json = "before";
  EXPECT_THROW(write_source_json(source, json), exceptions::ValueError);
  EXPECT_EQ(json, "before");
  std::string msgpack = "before";
  EXPECT_THROW(write_source_msgpack(source, msgpack), exceptions::ValueError);
  // For MessagePack the room reserved for the head has to go as well, not only the elements.
  EXPECT_EQ(msgpack, "before");
}

// A value given up converts to what a copy of it converts to, for each kind a result can be; a
// source that fails fails the same way.
TEST(ToValue, MovedEqualsCopied) {
  // The builders are functions, so each use gets a new value; converting one by move cannot
  // disturb the one it is compared with.
  const auto object = [](std::string_view type, const Map& fields) { return ObjectValue(make(type, fields)); };
  const auto host = [&] { return object("KelmClient", {{"id", "c.domain.local"}, {"hardwareAddress", "00:11:22:33:44:55"}}); };
  const auto poc = [&] {
    return object("ProductOnClient", {{"productId", "firefox"},
                                      {"productType", "LocalbootProduct"},
                                      {"clientId", "c.domain.local"},
                                      {"actionRequest", "setup"}});
  };
  const auto user = [&] { return object("User", {{"id", "alice"}, {"groups", List{"admins"}}}); };
  const struct {
    const char* name;
    std::function<ObjectValue()> make;
  } cases[] = {
      {"none", [] { return ObjectValue(); }},
      {"text", [] { return ObjectValue(Value(std::string(64, 'x'))); }},
      {"nested values", [] { return ObjectValue(Value(Map{{"a", List{1, "x", Value(), Map{{"b", 2.5}}}}})); }},
      {"host", host},
      {"product on client", poc},
      {"user", user},
      {"empty list", [] { return ObjectValue(ObjectValue::List{}); }},
      {"list of objects and values",
       [&] {
         ObjectValue::List items;
         items.push_back(host());
         items.emplace_back(Value("x"));
         // A list inside a list, holding an object next to a default value, takes the moving
         // overload through its recursion.
         items.emplace_back(ObjectValue::List{poc(), ObjectValue()});
         return ObjectValue(std::move(items));
       }},
      {"object list", [&] { return ObjectValue(ObjectList{host().object(), user().object()}); }},
      {"map with objects",
       [&] {
         ObjectValue::Map entries;
         entries.emplace_back("user", user());
         entries.emplace_back("states", ObjectValue::List{poc()});
         entries.emplace_back("count", Value(2));
         return ObjectValue(std::move(entries));
       }},
      {"source of transport maps", [] { return ObjectValue(std::make_shared<const CountedGroups>(3, false)); }},
      {"source of field maps", [] { return ObjectValue(std::make_shared<const CountedGroups>(3, true)); }},
  };
  for (const auto& c : cases) {
    const ObjectValue original = c.make();
    // The temporary picks the moving overload and the named constant the copying one.
    EXPECT_EQ(to_value(c.make()), to_value(original)) << c.name;
  }

  const ObjectValue failing(std::make_shared<const CountedGroups>(5, false, 2));
  // ObjectValue(failing) is a temporary copy that picks the moving overload but shares the same
  // source, so both calls fail at the same row.
  EXPECT_EQ(error_of([&] { to_value(ObjectValue(failing)); }), error_of([&] { to_value(failing); }));
  // Equal messages alone would not show which type of exception was thrown.
  EXPECT_THROW(to_value(ObjectValue(failing)), exceptions::ValueError);
}

}  // namespace
}  // namespace kelm::objects
