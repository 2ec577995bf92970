/*
 * Checks the wrappers under their older names, mostly by comparing them with the functions they
 * call or with one known result. The common functions are reachable unqualified because the header
 * brings them into this namespace.
 */
#include "legacy/util/aliases.hpp"

#include <gtest/gtest.h>

namespace kelm::legacy::util {
namespace {

using types::Map;
using types::Value;

TEST(LegacyAliases, ObjectsDifferHonoursExcludedAttributes) {
  const BaseObject a = make_object("KelmClient", {{"id", "a.example.org"}, {"description", "one"}, {"notes", "x"}});
  const BaseObject b = make_object("KelmClient", {{"id", "a.example.org"}, {"description", "two"}, {"notes", "x"}});
  // Differs from the first object in its id alone.
  const BaseObject other = make_object("KelmClient", {{"id", "b.example.org"}, {"description", "one"}, {"notes", "x"}});
  EXPECT_TRUE(objectsDiffer(a, b));
  EXPECT_FALSE(objectsDiffer(a, b, types::List{"description"}));
  // The ids still count although "id" is excluded, so these remain two different objects.
  EXPECT_TRUE(objectsDiffer(a, other, types::List{"id", "description", "notes"}));
}

TEST(LegacyAliases, OlderNamesForwardToTheObjectModel) {
  const ObjectClass& cls = get_object_type("ProductOnClient");
  EXPECT_EQ(mandatoryConstructorArgs(cls), mandatory_constructor_args(cls));
  EXPECT_EQ(getIdentAttributes(cls), (std::vector<std::string>{"productId", "productType", "clientId"}));
  EXPECT_EQ(getBackendMethodPrefix(get_object_type("KelmConfigserver")), "host");
  EXPECT_EQ(getForeignIdAttributes(cls), get_foreign_id_attributes(cls));
  EXPECT_EQ(getPossibleClassAttributes(cls), get_possible_class_attributes(cls));
  Map decoded = decodeIdent(get_object_type("HostGroup"), Map{{"ident", "group1"}});
  EXPECT_EQ(decoded.at("id"), Value("group1"));
  // Tells number order from text order, in which "10" would come before "2".
  EXPECT_TRUE(compareVersions("1.0-2", "<", "1.0-10"));
  EXPECT_EQ(generateKelmHostKey().size(), 32u);
  // Only the length is checked, as the text itself may vary; a date such as 2000-01-31 has ten
  // characters.
  EXPECT_EQ(timestamp(0, true).size(), 10u);
  const ObjectValue group = fromJson(R"({"type": "HostGroup", "id": "g"})");
  EXPECT_TRUE(group.is_object());
  EXPECT_NE(toJson(group).find(R"("type":"HostGroup")"), std::string::npos);
  EXPECT_TRUE(deserialize(Value(Map{{"type", "HostGroup"}, {"id", "g"}})).is_object());
  // Serializing turns the object back into a plain value.
  EXPECT_TRUE(serialize(group).is_value());
}

}  // namespace
}  // namespace kelm::legacy::util
