/*
 * Checks forcing to an object class through its results and its exact refusal texts. The single
 * form is fed maps, existing objects, JSON text and values of other kinds; the list form is fed
 * plain maps, a single map and objects that were already deserialized. Expected messages are
 * spelled out in full where the reason is stable, so a change to the wording in refuse or to the
 * printing of values shows up here.
 */
#include "common/objects/force_object.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/exceptions/errors.hpp"
#include "common/objects/objects_test_util.hpp"
#include "common/testing/error_of.hpp"

namespace kelm::objects {
namespace {

using kelm::testing::error_of;

using testing::make;
using types::List;
using types::Map;
using types::Value;

using testing::type;

TEST(ForceObjectClass, MapsBuildTheNamedOrTheWantedClass) {
  const Value client_map(Map{{"type", "KelmClient"}, {"id", "c.domain.local"}});
  EXPECT_EQ(forceObjectClass(client_map, type("Host"))->getType(), "KelmClient");
  // The class is known but not derived from the wanted one, so the message ends without a reason.
  EXPECT_EQ(error_of<kelm::exceptions::ValueError>([&] { forceObjectClass(client_map, type("KelmDepotserver")); }),
            "{'type': 'KelmClient', 'id': 'c.domain.local'} is not a KelmDepotserver");
  EXPECT_EQ(forceObjectClass(Value(Map{{"id", "c.domain.local"}}), type("KelmClient"))->getType(), "KelmClient");
  EXPECT_EQ(error_of<kelm::exceptions::ValueError>([] {
              forceObjectClass(Value(Map{{"type", "Nope"}, {"id", "x"}}), type("Host"));
            }),
            "{'type': 'Nope', 'id': 'x'} is not a Host: Invalid object type: Nope");
  // Here the class is accepted and building fails, so the text of the inner error follows the
  // colon.
  EXPECT_EQ(error_of<kelm::exceptions::ValueError>([] {
              forceObjectClass(Value(Map{{"id", "bad"}}), type("Host"));
            }),
            "{'id': 'bad'} is not a Host: Bad fqdn: 'bad'");
  EXPECT_EQ(error_of<kelm::exceptions::ValueError>([] {
              forceObjectClass(Value(Map{{"description", "x"}}), type("Host"));
            }),
            "{'description': 'x'} is not a Host: Host() missing required argument: 'id'");
}

TEST(ForceObjectClass, ObjectsOfTheClassOrASubclassPassUnchanged) {
  const auto client = std::make_shared<BaseObject>(make("KelmClient", {{"id", "c.domain.local"}}));
  // Pointers are compared, which proves that the same object comes back and not an equal copy.
  EXPECT_EQ(forceObjectClass(ObjectValue(client), type("Host")), client);
  EXPECT_EQ(forceObjectClass(ObjectValue(client), type("KelmClient")), client);
  EXPECT_EQ(error_of<kelm::exceptions::ValueError>([&] { forceObjectClass(ObjectValue(client), type("KelmDepotserver")); }),
            "<KelmClient(id='c.domain.local')> is not a KelmDepotserver");
}

TEST(ForceObjectClass, JsonTextOfAnObject) {
  const std::string json = make("KelmClient", {{"id", "c.domain.local"}}).to_json();
  // The JSON carries the type, so asking for a Host still gives the more specific KelmClient.
  const ObjectPtr client = forceObjectClass(Value(json), type("Host"));
  EXPECT_EQ(client->getType(), "KelmClient");
  EXPECT_EQ(client->get("id"), Value("c.domain.local"));
  // Only the start is compared, because the reason is whatever the JSON decoder reports.
  EXPECT_TRUE(error_of<kelm::exceptions::ValueError>([] {
                forceObjectClass(Value("{not json"), type("Host"));
              }).starts_with("'{not json' is not a Host: "));
}

TEST(ForceObjectClass, OtherValuesAreRefused) {
  // The plain text has no leading brace, so it is never tried as JSON; an empty list is not a map
  // either.
  for (const Value& value : {Value(), Value(5), Value("c.domain.local"), Value(List{})}) {
    EXPECT_EQ(error_of<kelm::exceptions::ValueError>([&] { forceObjectClass(value, type("Host")); }), types::repr(value) + " is not a Host");
  }
}

TEST(ForceObjectClassList, EveryElementOrTheOneValue) {
  const Value maps(List{Map{{"type", "KelmClient"}, {"id", "a.domain.local"}}, Map{{"id", "b.domain.local"}}});
  const ObjectList hosts = forceObjectClassList(maps, type("Host"));
  ASSERT_EQ(hosts.size(), 2U);
  EXPECT_EQ(hosts[0]->getType(), "KelmClient");
  EXPECT_EQ(hosts[1]->getType(), "Host");
  EXPECT_EQ(forceObjectClassList(Value(Map{{"id", "a.domain.local"}}), type("Host")).size(), 1U);
  // The message quotes the failing element alone, not the list around it.
  EXPECT_EQ(error_of<kelm::exceptions::ValueError>([] {
              forceObjectClassList(Value(List{Map{{"id", "a.domain.local"}}, 5}), type("Host"));
            }),
            "5 is not a Host");

  const ObjectValue decoded = deserialize(maps);
  const ObjectList from_objects = forceObjectClassList(decoded, type("Host"));
  ASSERT_EQ(from_objects.size(), 2U);
  // Elements that are already objects are shared with the input list and not rebuilt.
  EXPECT_EQ(from_objects[0], decoded.list()[0].object());
}

}  // namespace
}  // namespace kelm::objects
