/*
 * Exercises the list and group methods through a real backend with database and Redis, not through
 * mocks. The fixture registers the object methods that the handlers call by name and inserts a
 * small set of hosts, products and groups before each test. Tests then call a method by name and
 * compare its answer, its error text or the table rows it left behind.
 */
#include "server/backend/objects/client_lists/client_lists.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/types/json.hpp"
#include "server/backend/framework/family_test_support.hpp"
#include "server/backend/objects/configs/config_states.hpp"
#include "server/backend/objects/configs/configs.hpp"
#include "server/backend/objects/groups/groups.hpp"
#include "server/backend/objects/hosts/hosts.hpp"
#include "server/backend/objects/products/product_properties.hpp"
#include "server/backend/objects/products/products.hpp"
#include "server/redis/settings.hpp"
#include "server/redis/test_support.hpp"

namespace vozarerid::backend::client_lists {
namespace {

using ::testing::UnorderedElementsAreArray;
using kelm::types::json_encode;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;
using rpc::testing::failure_of;
using Rows = std::vector<std::string>;

// Clients c1 on depot d1, c2 on d2, c3 without depot setting (so on the configuration server).
// Product p is on d1 and d2, q on d1 only. Host group "hg" holds c1 and c2, "one" holds c1, "none"
// has no member; product group "pg" holds p.
class ClientListsTest : public rpc::testing::FamilyDatabase {
 protected:
  void SetUp() override {
    FamilyDatabase::SetUp();
    // A skip in the base SetUp only leaves that function, so it has to be tested again before the
    // database is used.
    if (IsSkipped()) return;
    REQUIRE_REDIS();
    // The prefix also serves as a mark for TearDown: it stays empty when SetUp ended before this
    // line.
    redis_prefix_ = redis::testing::use_test_server();
    // The handlers reach hosts, groups, products and states through the registry, so the families
    // they call have to be registered beside the two under test.
    make_backend({&rpc::register_host_methods, &rpc::register_config_methods, &rpc::register_config_state_methods,
                  &rpc::register_group_methods, &rpc::register_object_to_group_methods, &rpc::register_product_methods,
                  &rpc::register_product_property_methods, &rpc::register_product_property_state_methods,
                  &rpc::register_product_on_depot_methods, &rpc::register_product_on_client_methods,
                  &register_client_list_methods, &register_group_action_methods});
    // The configuration server and the depots are hosts as well, which shows that the client lists
    // filter by type. Only c1 has a creation time and a description; the nulls elsewhere must come
    // out as "".
    execute("INSERT INTO `HOST` (`hostId`, `type`, `created`, `lastSeen`, `description`) VALUES "
            "('config.test.local', 'KelmConfigserver', NULL, NULL, NULL), "
            "('d1.test.local', 'KelmDepotserver', NULL, NULL, NULL), "
            "('d2.test.local', 'KelmDepotserver', NULL, NULL, NULL), "
            "('c1.test.local', 'KelmClient', '2024-01-02 03:04:05', NULL, 'first'), "
            "('c2.test.local', 'KelmClient', NULL, NULL, NULL), "
            "('c3.test.local', 'KelmClient', NULL, NULL, NULL)");
    execute("INSERT INTO `CONFIG_STATE` VALUES ('clientconfig.depot.id', 'c1.test.local', '[\"d1.test.local\"]'), "
            "('clientconfig.depot.id', 'c2.test.local', '[\"d2.test.local\"]')");
    execute("INSERT INTO `PRODUCT` (`productId`, `productVersion`, `packageVersion`, `type`) VALUES "
            "('p', '1.0', '1', 'LocalbootProduct'), ('q', '1.0', '1', 'NetbootProduct')");
    execute("INSERT INTO `PRODUCT_ON_DEPOT` (`productId`, `productVersion`, `packageVersion`, `depotId`, "
            "`productType`) VALUES ('p', '1.0', '1', 'd1.test.local', 'LocalbootProduct'), "
            "('p', '1.0', '1', 'd2.test.local', 'LocalbootProduct'), "
            "('q', '1.0', '1', 'd1.test.local', 'NetbootProduct')");
    // The records are chosen to differ: p is installed on c1 but not on c2, and the three requests
    // are "none", "setup" and "uninstall". c1 and c2 have no record of q, which leaves room for
    // the test that creates one.
    execute("INSERT INTO `PRODUCT_ON_CLIENT` (`productId`, `productType`, `clientId`, `installationStatus`, "
            "`actionRequest`, `actionResult`, `productVersion`, `packageVersion`) VALUES "
            "('p', 'LocalbootProduct', 'c1.test.local', 'installed', 'none', 'successful', '1.0', '1'), "
            "('p', 'LocalbootProduct', 'c2.test.local', 'not_installed', 'setup', 'none', NULL, NULL), "
            "('q', 'NetbootProduct', 'c3.test.local', 'installed', 'uninstall', 'none', '1.0', '1')");
    execute("INSERT INTO `GROUP` (`type`, `groupId`, `parentGroupId`) VALUES ('HostGroup', 'hg', NULL), "
            "('HostGroup', 'one', NULL), ('HostGroup', 'none', NULL), ('ProductGroup', 'pg', NULL)");
    execute("INSERT INTO `OBJECT_TO_GROUP` VALUES ('HostGroup', 'hg', 'c1.test.local'), "
            "('HostGroup', 'hg', 'c2.test.local'), ('HostGroup', 'one', 'c1.test.local'), ('ProductGroup', 'pg', 'p')");
  }
  void TearDown() override {
    // GoogleTest calls TearDown even when SetUp returned early or skipped, so Redis is cleaned up
    // only if it was set up. The settings are put back to their defaults, since they would
    // otherwise stay in force for later tests.
    if (!redis_prefix_.empty()) {
      redis::testing::delete_test_keys(redis_prefix_);
      redis::set_redis_settings({});
    }
    FamilyDatabase::TearDown();
  }

  // Comparing the encoded text also checks the order of a list, which the ids helper leaves to its
  // caller.
  std::string json(std::string_view method, List args = {}) { return json_encode(backend().call(method, std::move(args))); }
  std::vector<std::string> ids(std::string_view method, List args = {}) {
    std::vector<std::string> out;
    // The answer is held in a local because a range-for directly over as_list() of a temporary
    // would run on a list that is already destroyed.
    const Value answer = backend().call(method, std::move(args));
    for (const Value& id : answer.as_list()) out.push_back(id.as_string());
    return out;
  }
  // "<client>:<request>:<status>:<result>" of every record of the product, by client.
  Rows requests(const std::string& product) {
    Rows out;
    // CONCAT gives NULL as soon as one part is NULL, so a missing result is replaced by "-".
    // Cutting the client id to two characters turns "c1.test.local" into "c1".
    for (const std::string& row :
         rows("SELECT CONCAT(LEFT(`clientId`, 2), ':', `actionRequest`, ':', `installationStatus`, ':', "
              "IFNULL(`actionResult`, '-')) AS r FROM `PRODUCT_ON_CLIENT` WHERE `productId` = '" + product +
              "' ORDER BY `clientId`")) {
      // Each row arrives as the JSON text of an object, from which the single column r is taken.
      out.push_back(kelm::types::json_decode(row).as_map().at("r").as_string());
    }
    return out;
  }

  std::string redis_prefix_;
};

TEST_F(ClientListsTest, ClientsInTheirFlatFormWithDepotAndCompactTimes) {
  const Value clients = backend().call("getClients");
  // Three entries mean that the depots and the configuration server were left out. The assertion
  // stops the test here, before the lookups by id that rely on the clients being there.
  ASSERT_EQ(clients.as_list().size(), 3u) << json_encode(clients);
  std::map<std::string, Map> by_id;
  // Indexed by id so that the test does not depend on the order of the answer.
  for (const Value& client : clients.as_list()) by_id[client.as_map().at("hostId").as_string()] = client.as_map();
  const Map& first = by_id.at("c1.test.local");
  EXPECT_EQ(first.at("created"), Value("20240102030405"));
  EXPECT_EQ(first.at("lastSeen"), Value(""));
  EXPECT_EQ(first.at("description"), Value("first"));
  // The fixture never sets notes, yet the field must be present and empty rather than null or
  // absent.
  EXPECT_EQ(first.at("notes"), Value(""));
  EXPECT_EQ(first.at("depotId"), Value("d1.test.local"));
  EXPECT_FALSE(first.contains("id"));
  EXPECT_FALSE(first.contains("type"));
  // c3 has no depot setting, so the assignment falls back to the configuration server.
  EXPECT_EQ(by_id.at("c3.test.local").at("depotId"), Value("config.test.local"));
  for (const auto& [id, client] : by_id) {
    for (const auto& [key, value] : client) EXPECT_FALSE(value.is_null()) << id << " " << key;
  }
}

TEST_F(ClientListsTest, ClientIdListsAndTheirRefusals) {
  // A row with a failure text expects the call to throw exactly that and ignores clients; with
  // nullptr the answer is compared with clients.
  struct Row {
    const char* method;
    List args;
    std::vector<std::string> clients;
    const char* failure;
  };
  // The rows cover a single value and a list, an id in upper case, and lists that are empty or
  // become so. For p and q with "installed", c1 qualifies through p and c3 through q, while c2
  // drops out because its p is "not_installed". Without a status c2 is listed.
  const Row table[] = {
      {"getClientIDs", {}, {"c1.test.local", "c2.test.local", "c3.test.local"}, nullptr},
      {"getClientsOnDepot", {"D1.test.local"}, {"c1.test.local"}, nullptr},
      {"getClientsOnDepot", {Value(List{"d2.test.local", "config.test.local"})}, {"c2.test.local", "c3.test.local"}, nullptr},
      {"getClientsOnDepot", {Value(List{})}, {}, "ValueError: No depotIds given"},
      {"getClientsWithProducts", {"p"}, {"c1.test.local", "c2.test.local"}, nullptr},
      {"getClientsWithProducts", {List{"p", "q"}, "installed"}, {"c1.test.local", "c3.test.local"}, nullptr},
      {"getClientsWithProducts", {Value(List{})}, {}, "ValueError: Missing product ids"},
      {"getClientsWithActionRequest", {Value(List{"setup", "uninstall"})}, {"c2.test.local", "c3.test.local"}, nullptr},
      {"getClientsWithActionRequest", {"setup"}, {"c2.test.local"}, nullptr},
      {"getClientsWithActionRequest", {Value(List{"undefined", ""})}, {}, "ValueError: Missing action requests"},
  };
  for (const Row& row : table) {
    if (row.failure != nullptr) {
      EXPECT_EQ(failure_of([&] { backend().call(row.method, row.args); }), row.failure) << row.method;
    } else {
      // Order is left open but the number of entries is not, so a client named twice would fail
      // the comparison.
      EXPECT_THAT(ids(row.method, row.args), UnorderedElementsAreArray(row.clients)) << row.method;
    }
  }
}

TEST_F(ClientListsTest, RegisteredDeprecatedWithoutOwnCheck) {
  for (const char* name : {"getClients", "getClientIDs", "getClientsOnDepot", "getClientsWithProducts",
                           "getClientsWithActionRequest", "setProductActionRequestForHostGroup",
                           "setProductActionRequestForProductGroup", "setProductPropertyForHostGroup",
                           "getPossibleImagefileValuesForHostGroup", "groupname_exists", "group_rename"}) {
    const rpc::MethodSpec* spec = backend().registry().find(name);
    // An assertion rather than an expectation, because the following lines dereference the
    // pointer.
    ASSERT_NE(spec, nullptr) << name;
    EXPECT_TRUE(spec->is_deprecated()) << name;
    EXPECT_FALSE(spec->check_acl.enabled()) << name;
  }
  EXPECT_EQ(backend().registry().find("getClients")->alternative_method, "host_getObjects");
}

// Walks through the cases of a request for a host group one after the other on the same data, so
// later expectations build on the earlier calls.
TEST_F(ClientListsTest, ActionRequestsForTheMembersOfAHostGroup) {
  // c1 keeps its record's other fields; c2's record changes its request.
  backend().call("setProductActionRequestForHostGroup", {"hg", "p", "uninstall"});
  // Before the call the requests were "none" and "setup"; status and result are the fixture's
  // values.
  EXPECT_EQ(requests("p"), (Rows{"c1:uninstall:installed:successful", "c2:uninstall:not_installed:none"}));

  // A member without a record gets one, of the product's type.
  backend().call("setProductActionRequestForHostGroup", {"one", "q", "setup"});
  // The new record of c1 starts as "not_installed" and without a result, shown as "-". c3 has a
  // record of q but is not in the group, so its request stays "uninstall".
  EXPECT_EQ(requests("q"), (Rows{"c1:setup:not_installed:-", "c3:uninstall:installed:none"}));
  EXPECT_EQ(rows("SELECT `productType` FROM `PRODUCT_ON_CLIENT` WHERE `clientId` = 'c1.test.local' AND `productId` = 'q'"),
            Rows{R"({"productType":"NetbootProduct"})"});

  // q is not on d2: the call fails at that depot, d1's member may be changed before.
  EXPECT_EQ(failure_of([&] { backend().call("setProductActionRequestForHostGroup", {"hg", "q", "none"}); }),
            "BackendMissingDataError: Product 'q' not found on depot server 'd2.test.local'");
  // Without members (or without the group) nothing changes.
  const Rows before = requests("p");
  // The snapshot before these calls is compared afterwards, which shows that an empty group and an
  // unknown one both end without an error and without a change, for the product group method as
  // well.
  backend().call("setProductActionRequestForHostGroup", {"none", "p", "setup"});
  backend().call("setProductActionRequestForHostGroup", {"missing", "p", "setup"});
  backend().call("setProductActionRequestForProductGroup", {"none", "pg", "setup"});
  EXPECT_EQ(requests("p"), before);
}

// The first call reaches both members through the one product in the group. Adding q then makes
// the same call fail at d2, where q is not available.
TEST_F(ClientListsTest, ActionRequestsForTheProductsOfAProductGroup) {
  backend().call("setProductActionRequestForProductGroup", {"hg", "pg", "setup"});
  EXPECT_EQ(requests("p"), (Rows{"c1:setup:installed:successful", "c2:setup:not_installed:none"}));
  execute("INSERT INTO `OBJECT_TO_GROUP` VALUES ('ProductGroup', 'pg', 'q')");
  // The depot id stands without quotes in this message, unlike in the one for a single product,
  // and both wordings are compared exactly.
  EXPECT_EQ(failure_of([&] { backend().call("setProductActionRequestForProductGroup", {"hg", "pg", "none"}); }),
            "BackendMissingDataError: Product 'q' not found on depot server d2.test.local");
}

// c1 already has a state and c2 has none, so one call takes both the update and the create path.
TEST_F(ClientListsTest, PropertyValuesForTheMembersOfAHostGroup) {
  execute("INSERT INTO `PRODUCT_PROPERTY_STATE` (`productId`, `propertyId`, `objectId`, `values`) VALUES "
          "('p', 'lang', 'c1.test.local', '[\"en\"]')");
  backend().call("setProductPropertyForHostGroup", {"p", "lang", "de", "hg"});
  // The single value "de" must be stored as a list of one, and the old "en" is replaced, not
  // extended.
  EXPECT_EQ(rows("SELECT `objectId`, `values` FROM `PRODUCT_PROPERTY_STATE` WHERE `propertyId` = 'lang' "
                 "ORDER BY `objectId`"),
            (Rows{R"({"objectId":"c1.test.local","values":"[\"de\"]"})",
                  R"({"objectId":"c2.test.local","values":"[\"de\"]"})"}));
  // "none" has no members, so "fr" must not turn up in any state.
  backend().call("setProductPropertyForHostGroup", {"p", "lang", List{"fr"}, "none"});
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM `PRODUCT_PROPERTY_STATE` WHERE `values` LIKE '%fr%'"), Rows{R"({"n":0})"});
}

// c1 holds two names joined by a comma in one value and a third in another, while c2 holds two
// separate values. This covers the splitting as well as the comparison between members.
TEST_F(ClientListsTest, ImageFilesThatEveryMemberCanRestore) {
  execute("INSERT INTO `PRODUCT_PROPERTY_STATE` (`productId`, `propertyId`, `objectId`, `values`) VALUES "
          "('kelm-local-image-restore', 'imagefiles_list', 'c1.test.local', '[\"w10.img,w11.img\", \"xp.img\"]'), "
          "('kelm-local-image-restore', 'imagefiles_list', 'c2.test.local', '[\"w10.img\", \"xp.img\"]')");
  // Only c1 has "w11.img", so it drops out. The expected order holds whichever member's state is
  // read first, because "w10.img" precedes "xp.img" in both.
  EXPECT_EQ(json("getPossibleImagefileValuesForHostGroup", {"hg"}), R"(["w10.img","xp.img"])");
  // With c1 as the only member, each of its names is common to the group.
  EXPECT_EQ(json("getPossibleImagefileValuesForHostGroup", {"one"}), R"(["w10.img","w11.img","xp.img"])");
  EXPECT_EQ(json("getPossibleImagefileValuesForHostGroup", {"none"}), "[]");
}

// Covers the existence test, the two refusals of a rename, and then the renames of a host group
// and a product group that share the id "x".
TEST_F(ClientListsTest, GroupNamesAndRenames) {
  // "pg" is a product group, so the test for a name is not limited to host groups.
  EXPECT_EQ(json("groupname_exists", {"pg"}), "true");
  EXPECT_EQ(json("groupname_exists", {"nothing"}), "false");

  // Host group "x" with a subgroup and a member, beside a product group "x" with its own member.
  execute("INSERT INTO `GROUP` (`type`, `groupId`, `parentGroupId`, `description`) VALUES "
          "('HostGroup', 'x', NULL, 'hosts'), ('HostGroup', 'sub', 'x', NULL), ('ProductGroup', 'x', NULL, 'products')");
  execute("INSERT INTO `OBJECT_TO_GROUP` VALUES ('HostGroup', 'x', 'c1.test.local'), ('ProductGroup', 'x', 'q')");
  // Taken before the two refused renames and compared after them, to show that they fail before
  // anything is written.
  const Rows groups_before = rows("SELECT * FROM `GROUP` ORDER BY `type`, `groupId`");
  EXPECT_EQ(failure_of([&] { backend().call("group_rename", {"x", "hg"}); }), "ValueError: Group 'hg' already exists");
  EXPECT_EQ(failure_of([&] { backend().call("group_rename", {"gone", "y"}); }),
            "BackendMissingDataError: Old group 'gone' does not exist");
  EXPECT_EQ(rows("SELECT * FROM `GROUP` ORDER BY `type`, `groupId`"), groups_before);

  backend().call("group_rename", {"x", "y"});
  // The subgroup now names "y" as its parent and the description moved along, while the product
  // group "x" is untouched.
  EXPECT_EQ(rows("SELECT `type`, `groupId`, `parentGroupId`, `description` FROM `GROUP` WHERE `groupId` IN "
                 "('x', 'y', 'sub') ORDER BY `type`, `groupId`"),
            (Rows{R"({"type":"HostGroup","groupId":"sub","parentGroupId":"y","description":null})",
                  R"({"type":"HostGroup","groupId":"y","parentGroupId":null,"description":"hosts"})",
                  R"({"type":"ProductGroup","groupId":"x","parentGroupId":null,"description":"products"})"}));
  EXPECT_EQ(rows("SELECT * FROM `OBJECT_TO_GROUP` WHERE `groupId` IN ('x', 'y') ORDER BY `groupType`"),
            (Rows{R"({"groupType":"HostGroup","groupId":"y","objectId":"c1.test.local"})",
                  R"({"groupType":"ProductGroup","groupId":"x","objectId":"q"})"}));

  // A product group keeps its kind, its members their type.
  backend().call("group_rename", {"x", "z"});
  // After the first rename only the product group still has the id "x", so this time that group is
  // the one picked. No host group "z" may appear.
  EXPECT_EQ(rows("SELECT `type`, `groupId` FROM `GROUP` WHERE `groupId` IN ('x', 'z')"),
            Rows{R"({"type":"ProductGroup","groupId":"z"})"});
  // The membership moved as a "ProductGroup" entry, and none is left under "x".
  EXPECT_EQ(rows("SELECT * FROM `OBJECT_TO_GROUP` WHERE `groupId` IN ('x', 'z')"),
            Rows{R"({"groupType":"ProductGroup","groupId":"z","objectId":"q"})"});
}

}  // namespace
}  // namespace vozarerid::backend::client_lists
