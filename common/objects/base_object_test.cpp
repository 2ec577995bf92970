/*
 * Exercises the generic object layer through concrete classes such as Host, KelmClient and
 * ProductOnClient. Objects are built from field maps with make, then checked through their
 * identifiers, map and JSON forms, equality, updates, clones, diffs and text form. Field writes
 * take two paths here: set goes through the field's setter, while store puts a raw value at a
 * field index, and several tests use store to create states that a setter might not let through.
 * Each test builds its own objects, so no test depends on another.
 */
#include "common/objects/base_object.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "common/exceptions/errors.hpp"
#include "common/objects/objects_test_util.hpp"
#include "common/types/json.hpp"

namespace kelm::objects {
namespace {

using testing::make;
using types::List;
using types::Map;
using types::Value;

BaseObject product_on_client() {
  return make("ProductOnClient",
              {{"productId", "firefox"}, {"productType", "localboot"}, {"clientId", "client1.domain.local"}});
}

// The product type goes in as "localboot" but comes out of each form as "LocalbootProduct", so
// identifiers are built from the stored value and not from the argument as given.
TEST(Ident, FormsOfAProductOnClient) {
  const BaseObject poc = product_on_client();
  const std::string text = "firefox;LocalbootProduct;client1.domain.local";
  EXPECT_EQ(poc.getIdent(), text);
  // A form name that is not recognised, such as "anything", is no error and gives the same text as
  // "unicode" and "str".
  for (const char* form : {"unicode", "str", "anything"}) EXPECT_EQ(poc.getIdent(form), Value(text)) << form;
  const Value list(List{"firefox", "LocalbootProduct", "client1.domain.local"});
  EXPECT_EQ(poc.getIdent("list"), list);
  // Form names are matched without regard to case. "TUPLE" gives the same list as "list", and
  // "Hash" further down gives the same map as "dict".
  EXPECT_EQ(poc.getIdent("TUPLE"), list);
  const Value map(
      Map{{"productId", "firefox"}, {"productType", "LocalbootProduct"}, {"clientId", "client1.domain.local"}});
  EXPECT_EQ(poc.getIdent("dict"), map);
  EXPECT_EQ(poc.getIdent("Hash"), map);
}

TEST(Ident, NullCountsAsTheEmptyText) {
  // "undefined" is stored as null for an action.
  const BaseObject dependency = make("ProductDependency", {{"productId", "p"},
                                                           {"productVersion", "1.0"},
                                                           {"packageVersion", "1"},
                                                           {"productAction", "undefined"},
                                                           {"requiredProductId", "q"}});
  EXPECT_TRUE(dependency.get("productAction").is_null());
  // The null action still takes up its place: the two adjacent semicolons hold an empty text, so
  // "q" stays the fifth part. Dropping the null would shift each part behind it.
  EXPECT_EQ(dependency.getIdent(), "p;1.0;1;;q");
  EXPECT_EQ(dependency.getIdent("list"), Value(List{"p", "1.0", "1", "", "q"}));
}

TEST(Maps, FieldMapHasTypeAndTransportFormAddsIdent) {
  const BaseObject poc = product_on_client();
  const Map hash = poc.to_hash();
  EXPECT_EQ(hash.at("type"), Value("ProductOnClient"));
  EXPECT_FALSE(hash.contains("ident"));
  EXPECT_TRUE(hash.at("actionResult").is_null());  // null values stay
  EXPECT_EQ(hash.at("actionSequence"), Value(-1));
  // One entry for each field of the class plus "type". The transport form below adds "ident" to
  // that, which makes its size exactly one larger.
  EXPECT_EQ(hash.size(), poc.objectClass().fields().size() + 1);
  EXPECT_EQ(poc.toHash(), hash);

  const Map transport = poc.serialize();
  EXPECT_EQ(transport.at("ident"), Value("firefox;LocalbootProduct;client1.domain.local"));
  EXPECT_EQ(transport.at("type"), Value("ProductOnClient"));
  EXPECT_EQ(transport.size(), hash.size() + 1);
}

TEST(Maps, BothFormsRoundTrip) {
  BaseObject client = make("KelmClient", {{"id", "client.domain.local"}, {"ipAddress", "10.0.0.1"}});
  client.setDefaults();
  // Both forms must load, so the extra "ident" entry of the transport form may not disturb
  // fromHash. The call is made on BaseObject, yet the result is a KelmClient: the "type" entry in
  // the map selects the class.
  for (const Map& form : {client.to_hash(), client.serialize()}) {
    const BaseObject back = get_object_type("BaseObject").fromHash(form);
    EXPECT_EQ(back.getType(), "KelmClient");
    EXPECT_TRUE(back == client);
    EXPECT_EQ(back.to_hash(), client.to_hash());
  }
}

TEST(Maps, JsonIsTheTransportForm) {
  const BaseObject poc = product_on_client();
  // The JSON text is decoded before comparing, so the check does not depend on key order or
  // spacing.
  EXPECT_EQ(types::json_decode(poc.to_json()), Value(poc.serialize()));
  EXPECT_EQ(poc.toJson(), poc.to_json());
}

TEST(Equality, OneSidedAcrossSubclasses) {
  const BaseObject host = make("Host", {{"id", "x.domain.local"}});
  const BaseObject client = make("KelmClient", {{"id", "x.domain.local"}});
  const BaseObject other = make("KelmClient", {{"id", "y.domain.local"}});
  // The right-hand object must be of the left-hand class or of a subclass of it. A KelmClient is a
  // Host, so host == client holds, while a plain Host is not a KelmClient and the reverse fails.
  EXPECT_TRUE(host == client);
  EXPECT_FALSE(client == host);
  EXPECT_TRUE(client != host);
  EXPECT_FALSE(client == other);
  // Since host == client holds, their hashes have to agree as well, so the hash may not depend on
  // the class.
  EXPECT_EQ(host.hash(), client.hash());
  EXPECT_NE(client.hash(), other.hash());
  // A depot equals a configuration server of the same id, not the reverse.
  const BaseObject depot = make("KelmDepotserver", {{"id", "x.domain.local"}});
  const BaseObject server = make("KelmConfigserver", {{"id", "x.domain.local"}});
  EXPECT_TRUE(depot == server);
  EXPECT_FALSE(server == depot);
  // Client and depot share the id and are both hosts, but neither class derives from the other, so
  // they are not equal.
  EXPECT_FALSE(client == depot);
}

TEST(Equality, GeneratedDefaultEqualsNothingAndLeavesNoTrace) {
  BaseObject client = make("KelmClient", {{"id", "x.domain.local"}});
  // Copied before the flag is set, so twin is the unmarked counterpart for the checks that follow.
  const BaseObject twin = client;
  client.setGeneratedDefault();
  EXPECT_TRUE(client.isGeneratedDefault());
  // The flag is tested before anything else counts, so a marked object is not even equal to
  // itself. Code that searches a container with == will not find such an object.
  EXPECT_FALSE(client == client);
  EXPECT_TRUE(client != client);
  EXPECT_FALSE(client == twin);
  EXPECT_FALSE(twin == client);
  EXPECT_EQ(client.to_hash(), twin.to_hash());
  EXPECT_EQ(client.serialize(), twin.serialize());
  // A clone starts without the flag, and neither map form above carries it, so the mark does not
  // survive cloning or serialising.
  EXPECT_FALSE(client.clone().isGeneratedDefault());
  // The argument is forced to a boolean: "no" clears the flag, and ordinary equality is back.
  client.setGeneratedDefault(Value("no"));
  EXPECT_TRUE(client == twin);
}

TEST(Update, TakesOverFieldsWithoutSetters) {
  BaseObject client = make("KelmClient", {{"id", "x.domain.local"}, {"description", "old"}, {"notes", "keep"}});
  const BaseObject host = make("Host", {{"id", "x.domain.local"}});
  try {
    // The source must be of the target's class or a subclass. A Host cannot update a KelmClient,
    // but the last part of this test updates a Host from a KelmClient.
    client.update(host);
    FAIL() << "no error";
  } catch (const exceptions::TypeError& error) {
    EXPECT_STREQ(error.what(), "Cannot update instance of KelmClient with instance of Host");
  }

  BaseObject newer = make("KelmClient", {{"id", "x.domain.local"}, {"description", "new"}});
  // With false as second argument, null fields of the source are skipped, so "notes" keeps its
  // text. The default, used in the next update, copies nulls too and clears it.
  client.update(newer, false);
  EXPECT_EQ(client.get("description"), Value("new"));
  EXPECT_EQ(client.get("notes"), Value("keep"));
  client.update(newer);
  EXPECT_TRUE(client.get("notes").is_null());

  // No setter runs: a raw value is taken as it is, ident fields included.
  BaseObject raw = make("KelmClient", {{"id", "y.domain.local"}});
  // Writes by field index and bypasses the setter, which is how an integer gets into the
  // description. It must arrive in plain_host still as 5, not as text.
  raw.store(*raw.objectClass().field_index("description"), Value(5));
  BaseObject plain_host = make("Host", {{"id", "z.domain.local"}});
  plain_host.update(raw);
  EXPECT_EQ(plain_host.get("id"), Value("y.domain.local"));
  EXPECT_EQ(plain_host.get("description"), Value(5));
  // Only field values move across: the target keeps its own class although the source is a
  // KelmClient.
  EXPECT_EQ(plain_host.getType(), "Host");
}

TEST(EmptyValues, KeepsIdentAndNamedFields) {
  BaseObject host = make("Host", {{"id", "x.domain.local"},
                                  {"description", "d"},
                                  {"notes", "n"},
                                  {"inventoryNumber", "42"},
                                  {"hardwareAddress", "aa:bb:cc:dd:ee:ff"}});
  // The argument lists fields to keep. "id" is not in it and survives anyway because it belongs to
  // the identifier.
  host.emptyValues(Value(List{"description"}));
  EXPECT_EQ(host.get("id"), Value("x.domain.local"));
  EXPECT_EQ(host.get("description"), Value("d"));
  for (const char* name : {"notes", "inventoryNumber", "hardwareAddress"})
    EXPECT_TRUE(host.get(name).is_null()) << name;
}

TEST(Clone, RunsTheConstructorAgain) {
  BaseObject client = make("KelmClient", {{"id", "x.domain.local"}, {"description", "d"}});
  // Fills fields that were null, so the full clone has to reproduce more than the two constructor
  // arguments.
  client.setDefaults();
  const BaseObject full = client.clone();
  EXPECT_EQ(full.to_hash(), client.to_hash());
  // With true, only the identifying arguments reach the new object. The description is therefore
  // null again, and no defaults are filled in on the way.
  const BaseObject ident_only = client.clone(true);
  EXPECT_EQ(ident_only.getType(), "KelmClient");
  EXPECT_EQ(ident_only.get("id"), Value("x.domain.local"));
  EXPECT_TRUE(ident_only.get("description").is_null());
  EXPECT_TRUE(ident_only.get("kelmHostKey").is_null());

  // The root class cannot be cloned: the call ends in a logic_error with a fixed message instead
  // of an empty object.
  const BaseObject bare(get_object_type("BaseObject"));
  try {
    (void)bare.clone();
    FAIL() << "no error";
  } catch (const std::logic_error& error) {
    EXPECT_STREQ(error.what(), "Method clone not implemented");
  }
}

TEST(ObjectsDiffer, ComparesKindsValuesAndListsAsSets) {
  const BaseObject a = make("Host", {{"id", "x.domain.local"}});
  const BaseObject b = make("Host", {{"id", "x.domain.local"}, {"description", ""}});
  // One description is null and the other is an empty text, and that counts as a difference. The
  // list passed in the next check names fields to leave out of the comparison.
  EXPECT_TRUE(objects_differ(a, b));
  EXPECT_FALSE(objects_differ(a, b, Value(List{"description"})));
  EXPECT_FALSE(objects_differ(a, a));
  EXPECT_TRUE(objects_differ(a, make("Host", {{"id", "y.domain.local"}})));

  const BaseObject u1 = make("User", {{"id", "alice"}, {"groups", List{"a", "b", "c"}}});
  const BaseObject u2 = make("User", {{"id", "alice"}, {"groups", List{"c", "a", "b"}}});
  const BaseObject u3 = make("User", {{"id", "alice"}, {"groups", List{"a", "b"}}});
  // The same groups in another order are no difference, but the missing "c" in u3 is.
  EXPECT_FALSE(objects_differ(u1, u2));
  EXPECT_TRUE(objects_differ(u1, u3));

  // An integer and a boolean are different kinds.
  BaseObject d1 = make("KelmDepotserver", {{"id", "d.domain.local"}, {"maxBandwidth", 1}});
  BaseObject d2 = d1;
  // Stored directly so that no setter can turn the boolean into a number. Value ordering treats
  // true as 1, but this comparison must still tell them apart.
  d2.store(*d2.objectClass().field_index("maxBandwidth"), Value(true));
  EXPECT_TRUE(objects_differ(d1, d2));
}

TEST(TextForm, ShowsTheClassFieldsForLogLines) {
  // The text form shows chosen fields, not all that are set: the description is left out here.
  // Further down, a false isMasterDepot is left out of a configuration server, whereas null
  // product states do appear, as None.
  EXPECT_EQ(make("KelmClient", {{"id", "x.domain.local"}, {"description", "d"}}).repr(),
            "<KelmClient(id='x.domain.local')>");
  EXPECT_EQ(make("KelmDepotserver", {{"id", "d.domain.local"}, {"isMasterDepot", true}}).repr(),
            "<KelmDepotserver(id='d.domain.local', isMasterDepot=True)>");
  EXPECT_EQ(make("KelmConfigserver",
                 {{"id", "s.domain.local"}, {"isMasterDepot", false}, {"masterDepotId", "m.domain.local"}})
                .repr(),
            "<KelmConfigserver(id='s.domain.local', masterDepotId='m.domain.local')>");
  EXPECT_EQ(product_on_client().repr(),
            "<ProductOnClient(clientId='client1.domain.local', productId='firefox', installationStatus=None, "
            "actionRequest=None)>");
}

TEST(Fields, UnknownNamesAreRefused) {
  BaseObject host = make("Host", {{"id", "x.domain.local"}});
  // The field exists on KelmClient but not on Host. Reading and writing an unknown name both
  // throw, so callers that handle mixed classes should ask hasField first.
  EXPECT_FALSE(host.hasField("kelmHostKey"));
  EXPECT_THROW(host.get("kelmHostKey"), std::out_of_range);
  EXPECT_THROW(host.set("kelmHostKey", Value("x")), std::out_of_range);
}

TEST(Fields, AFailingSetterKeepsTheValue) {
  BaseObject host = make("Host", {{"id", "x.domain.local"}});
  // The setter rejects the host id before anything is stored, so the object stays usable with its
  // old value.
  EXPECT_THROW(host.set("id", Value("no_dots")), exceptions::ValueError);
  EXPECT_EQ(host.get("id"), Value("x.domain.local"));
}

}  // namespace
}  // namespace kelm::objects
