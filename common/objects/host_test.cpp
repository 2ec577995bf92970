// Users and hosts.

#include <gtest/gtest.h>

#include <string>

#include "common/exceptions/errors.hpp"
#include "common/objects/objects_test_util.hpp"
#include "common/testing/full_match.hpp"

namespace kelm::objects {
namespace {

using testing::LogCapture;
using testing::make;
using types::List;
using types::Value;

// Checks the shape only, "YYYY-MM-DD hh:mm:ss" in digits; a month of 99 would pass.
bool is_timestamp(const Value& value) {
  return value.is_string() && kelm::testing::full_match(value.as_string(), R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
}

TEST(KelmClient, DefaultsFillKeyTimesAndTexts) {
  BaseObject client = make("KelmClient", {{"id", "client.domain.local"}});
  // Building alone fills nothing in: the fields stay null until setDefaults runs.
  for (const char* name : {"kelmHostKey", "created", "lastSeen", "ipAddress", "hardwareAddress", "description"}) {
    EXPECT_TRUE(client.get(name).is_null()) << name;
  }
  client.setDefaults();
  const Value key = client.get("kelmHostKey");
  ASSERT_TRUE(key.is_string());
  EXPECT_TRUE(kelm::testing::full_match(key.as_string(), "[0-9a-f]{32}"));
  EXPECT_TRUE(is_timestamp(client.get("created")));
  EXPECT_TRUE(is_timestamp(client.get("lastSeen")));
  for (const char* name : {"description", "notes", "inventoryNumber"}) EXPECT_EQ(client.get(name), Value("")) << name;
  // systemUUID declares no default, so it is still null here.
  EXPECT_TRUE(client.get("systemUUID").is_null());

  // A second call must change nothing. If it replaced fields that are already filled, the client
  // would lose its key and its creation time.
  const types::Map before = client.to_hash();
  client.setDefaults();
  EXPECT_EQ(client.to_hash(), before);
  // Each client gets its own key.
  BaseObject other = make("KelmClient", {{"id", "other.domain.local"}});
  other.setDefaults();
  EXPECT_NE(other.get("kelmHostKey"), key);
}

TEST(Host, IdIsForcedByTheObjectsOwnClass) {
  // The trailing dot is dropped and the letters are lowered.
  EXPECT_EQ(make("KelmClient", {{"id", "Client.Domain.Local."}}).get("id"), Value("client.domain.local"));
  // Two labels are too few for a host id; the same name with three labels passes above.
  EXPECT_THROW(make("KelmClient", {{"id", "client.local"}}), exceptions::ValueError);
  // A plain object takes any object id; a host only a host id.
  EXPECT_EQ(make("Object", {{"id", "My Object"}}).get("id"), Value("my object"));
  EXPECT_THROW(make("Host", {{"id", "My Object"}}), exceptions::ValueError);
}

TEST(Host, HardwareAddress) {
  struct Case {
    Value input;
    Value stored;
  };
  // Dashes or no separators at all end in the same colon form, a list gives its first address, and
  // an empty text stays empty.
  for (const Case& c : {Case{"AA-BB-CC-DD-EE-FF", "aa:bb:cc:dd:ee:ff"}, Case{"aabbccddeeff", "aa:bb:cc:dd:ee:ff"},
                        Case{List{"00:11:22:33:44:55", "66:77:88:99:aa:bb"}, "00:11:22:33:44:55"}, Case{"", ""}}) {
    EXPECT_EQ(make("Host", {{"id", "h.domain.local"}, {"hardwareAddress", c.input}}).get("hardwareAddress"), c.stored)
        << types::repr(c.input);
  }
  BaseObject host = make("Host", {{"id", "h.domain.local"}, {"hardwareAddress", "00:11:22:33:44:55"}});
  // Both refusals throw before the setter reaches store, which is why the old address is still
  // there afterwards.
  EXPECT_THROW(host.set("hardwareAddress", Value(List{})), exceptions::ValueError);
  EXPECT_THROW(host.set("hardwareAddress", Value("00:11:22:33:44")), exceptions::ValueError);
  EXPECT_EQ(host.get("hardwareAddress"), Value("00:11:22:33:44:55"));
}

TEST(Host, RefusedIpAddressIsLoggedAndReplaced) {
  struct Case {
    Value input;
    Value stored;
    bool logged;
  };
  // An IPv4 address mapped into IPv6 is reduced to its IPv4 form. The last two cases are both
  // refused and logged, but the empty text stays empty while the other becomes null.
  for (const Case& c : {Case{"192.168.1.1", "192.168.1.1", false}, Case{"::ffff:10.1.2.3", "10.1.2.3", false},
                        Case{"", "", true}, Case{"not an address", Value(), true}}) {
    // A new capture for each case keeps the errors of earlier cases out of the count.
    LogCapture log;
    const BaseObject host = make("Host", {{"id", "h.domain.local"}, {"ipAddress", c.input}});
    EXPECT_EQ(host.get("ipAddress"), c.stored) << types::repr(c.input);
    const auto errors = log.at_least(logging::ERROR);
    // This has to be an ASSERT: errors[0] is read below and must exist.
    ASSERT_EQ(errors.size(), c.logged ? 1U : 0U) << types::repr(c.input);
    if (c.logged) {
      EXPECT_TRUE(errors[0].message.starts_with("Failed to set ip address '" + types::to_text(c.input) +
                                                "' for host h.domain.local: "))
          << errors[0].message;
    }
  }
}

TEST(Host, SystemUuid) {
  EXPECT_EQ(make("Host", {{"id", "h.domain.local"}, {"systemUUID", ""}}).get("systemUUID"), Value(""));
  // Braces are removed and letters lowered.
  EXPECT_EQ(make("Host", {{"id", "h.domain.local"}, {"systemUUID", "{0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D}"}})
                .get("systemUUID"),
            Value("0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d"));
  BaseObject host = make("Host", {{"id", "h.domain.local"}});
  // Zero is falsy, so it is stored as an empty text and never reaches the UUID check.
  host.set("systemUUID", Value(0));
  EXPECT_EQ(host.get("systemUUID"), Value(""));
  EXPECT_THROW(host.set("systemUUID", Value("not-a-uuid")), exceptions::ValueError);
}

TEST(KelmDepotserver, NetworkAddressWithHostBitsIsLoggedAndNulled) {
  LogCapture log;
  const BaseObject depot =
      make("KelmDepotserver", {{"id", "depot.domain.local"}, {"networkAddress", "192.168.1.5/24"}});
  EXPECT_TRUE(depot.get("networkAddress").is_null());
  const auto errors = log.at_least(logging::ERROR);
  ASSERT_EQ(errors.size(), 1U);
  EXPECT_TRUE(
      errors[0].message.starts_with("Failed to set network address '192.168.1.5/24' for depot depot.domain.local: "))
      << errors[0].message;

  EXPECT_EQ(make("KelmDepotserver", {{"id", "depot.domain.local"}, {"networkAddress", "192.168.1.0/255.255.255.0"}})
                .get("networkAddress"),
            Value("192.168.1.0/24"));
}

// The map has no type, so each class builds its own object from it. The two must then agree in
// every field but the type and the random key.
TEST(KelmDepotserver, DefaultsAndConfigserverFromTheSameMap) {
  const types::Map map{{"id", "depot.domain.local"},
                       {"depotLocalUrl", "file:///var/lib/kelm/depot"},
                       {"maxBandwidth", "100"},
                       {"masterDepotId", "Master.Domain.Local"}};
  BaseObject depot = get_object_type("KelmDepotserver").fromHash(map);
  BaseObject server = get_object_type("KelmConfigserver").fromHash(map);
  EXPECT_EQ(depot.get("maxBandwidth"), Value(100));
  EXPECT_EQ(depot.get("masterDepotId"), Value("master.domain.local"));
  depot.setDefaults();
  server.setDefaults();
  // isMasterDepot is missing from the map, so true can only come from the defaults.
  EXPECT_EQ(depot.get("isMasterDepot"), Value(true));
  EXPECT_EQ(server.get("isMasterDepot"), Value(true));
  types::Map depot_hash = depot.to_hash();
  types::Map server_hash = server.to_hash();
  EXPECT_EQ(depot_hash.at("type"), Value("KelmDepotserver"));
  EXPECT_EQ(server_hash.at("type"), Value("KelmConfigserver"));
  for (auto* hash : {&depot_hash, &server_hash}) {
    hash->erase("type");
    hash->erase("kelmHostKey");  // a new random key each
  }
  // This comparison does not depend on the clock, as the depot classes declare no timestamp
  // fields.
  EXPECT_EQ(depot_hash, server_hash);
  // The scheme in capitals is refused, not lowered.
  EXPECT_THROW(make("KelmDepotserver", {{"id", "d.domain.local"}, {"depotRemoteUrl", "SMB://x"}}),
               exceptions::ValueError);
}

TEST(User, GroupsAndDefaults) {
  // The repeated "admins" is dropped and the first occurrences keep their order.
  BaseObject user = make("User", {{"id", "Alice"}, {"groups", List{"admins", "users", "admins"}}, {"passwordHash", 5}});
  EXPECT_EQ(user.get("id"), Value("alice"));
  EXPECT_EQ(user.get("groups"), Value(List{"admins", "users"}));
  EXPECT_EQ(user.get("passwordHash"), Value(5));  // stored unchanged
  user.setDefaults();
  EXPECT_EQ(user.get("mfaState"), Value("inactive"));
  EXPECT_TRUE(is_timestamp(user.get("created")));
  // Unlike created, lastLogin has no default.
  EXPECT_TRUE(user.get("lastLogin").is_null());

  BaseObject bare = make("User", {{"id", "bob"}});
  bare.setDefaults();
  EXPECT_EQ(bare.get("groups"), Value(List{}));
  EXPECT_THROW(make("User", {{"id", "has space"}}), exceptions::ValueError);
}

}  // namespace
}  // namespace kelm::objects
