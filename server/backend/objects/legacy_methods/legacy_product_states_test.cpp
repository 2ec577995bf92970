/*
 * Drives the older product methods through a real backend on a scratch database and compares the
 * JSON they answer, or the rows they leave behind, with literal texts. The fixture seeds hosts,
 * depot assignments and products that differ between two depots, so an answer shows which depot,
 * version or stored record it came from. Tests add client records or property definitions through
 * the object methods, call an older method by name, then read back through another method or plain
 * SQL. Failing calls are matched by error text and, for several writers, followed by a check that
 * nothing was stored. The last test calls the shared conversion helpers directly, without going
 * through the backend.
 */
#include "server/backend/objects/legacy_methods/legacy_product_states.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/types/json.hpp"
#include "server/backend/framework/family_test_support.hpp"
#include "server/backend/objects/configs/config_states.hpp"
#include "server/backend/objects/configs/configs.hpp"
#include "server/backend/objects/hosts/hosts.hpp"
#include "server/backend/objects/legacy_methods/legacy_methods.hpp"
#include "server/backend/objects/products/product_dependencies.hpp"
#include "server/backend/objects/products/product_properties.hpp"
#include "server/backend/objects/products/products.hpp"
#include "server/backend/ordering/ordering_methods.hpp"
#include "server/redis/settings.hpp"
#include "server/redis/test_support.hpp"

namespace vozarerid::backend::legacy_methods {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using kelm::types::json_encode;
using rpc::testing::failure_of;

// Shared world of the tests: c1 belongs to d1 and c2 to d2, product "a" has a different version on
// each depot, and "b" and "n" exist on d1 only. Expected texts throughout depend on these rows, so
// changing one seed value shifts results in several tests.
class LegacyProductStatesTest : public rpc::testing::FamilyDatabase {
 protected:
  // Order matters here: the base class prepares the database, Redis is checked next, and only then
  // is the backend built and the rows inserted. The object method groups are registered beside the
  // legacy group because the legacy handlers call them by way of the backend.
  void SetUp() override {
    FamilyDatabase::SetUp();
    // A skip raised inside the base SetUp only returns from that function, so without this check
    // the rest would run with no database.
    if (IsSkipped()) return;
    REQUIRE_REDIS();
    redis_prefix_ = redis::testing::use_test_server();
    make_backend({&rpc::register_host_methods, &rpc::register_config_methods, &rpc::register_config_state_methods,
                  &rpc::register_product_methods, &rpc::register_product_dependency_methods,
                  &rpc::register_product_on_depot_methods, &rpc::register_product_on_client_methods,
                  &rpc::register_product_property_methods, &rpc::register_product_property_state_methods,
                  &register_legacy_group});
    // Both d1 and d2 are flagged as master depots. The possible-action lookup depends on that
    // flag, which is why a later test adds a depot without it.
    execute("INSERT INTO `HOST` (`hostId`, `type`, `isMasterDepot`) VALUES "
            "('config.test.local', 'KelmConfigserver', 1), ('d1.test.local', 'KelmDepotserver', 1), "
            "('d2.test.local', 'KelmDepotserver', 1), ('c1.test.local', 'KelmClient', NULL), "
            "('c2.test.local', 'KelmClient', NULL)");
    // The client's depot is a config state whose value is a JSON list with one id, so c1 resolves
    // to d1 and c2 to d2.
    execute("INSERT INTO `CONFIG_STATE` VALUES ('clientconfig.depot.id', 'c1.test.local', '[\"d1.test.local\"]'), "
            "('clientconfig.depot.id', 'c2.test.local', '[\"d2.test.local\"]')");
    // "a" 1.0-1 on d1 and 2.0-1 on d2, "b" and the netboot product "n" on d1.
    execute("INSERT INTO `PRODUCT` (`productId`, `productVersion`, `packageVersion`, `type`, `setupScript`, "
            "`uninstallScript`) VALUES ('a', '1.0', '1', 'LocalbootProduct', 'setup.py', 'uninstall.py'), "
            "('a', '2.0', '1', 'LocalbootProduct', 'setup.py', ''), ('b', '1.0', '1', 'LocalbootProduct', '', ''), "
            "('n', '1.0', '1', 'NetbootProduct', 'setup.py', '')");
    // Which version a depot offers is decided here, not in PRODUCT: asking for "a" through d1
    // gives 1.0-1 and through d2 gives 2.0-1.
    execute("INSERT INTO `PRODUCT_ON_DEPOT` (`productId`, `productVersion`, `packageVersion`, `depotId`, "
            "`productType`) VALUES ('a', '1.0', '1', 'd1.test.local', 'LocalbootProduct'), "
            "('a', '2.0', '1', 'd2.test.local', 'LocalbootProduct'), "
            "('b', '1.0', '1', 'd1.test.local', 'LocalbootProduct'), "
            "('n', '1.0', '1', 'd1.test.local', 'NetbootProduct')");
  }
  void TearDown() override {
    // The prefix is still empty when SetUp returned early, and then there are no keys to delete
    // and no settings to put back. The keys go first, while the settings still name the test
    // server.
    if (!redis_prefix_.empty()) {
      redis::testing::delete_test_keys(redis_prefix_);
      redis::set_redis_settings({});
    }
    FamilyDatabase::TearDown();
  }

  Value call(std::string_view method, List args = {}, Map kwargs = {}) {
    return backend().call(method, std::move(args), std::move(kwargs));
  }
  // The object methods take the list of objects as one argument, hence the second list around it;
  // without it each object would arrive as a separate argument.
  void create(std::string_view method, List objects) { call(method, List{Value(std::move(objects))}); }
  std::string json(std::string_view method, List args = {}, Map kwargs = {}) {
    return json_encode(call(method, std::move(args), std::move(kwargs)));
  }
  // The stored state of one client's record: status, request, progress, result, versions.
  std::string stored(const std::string& client, const std::string& product) {
    // Each row comes back as a JSON object text. Its values are collected in column order and the
    // names dropped, so the order of the SELECT is the order of the expected arrays; a NULL column
    // shows as null, distinct from an empty text.
    const auto found = rows(fmt::format(
        "SELECT `installationStatus`, `actionRequest`, `actionProgress`, `actionResult`, `productVersion`, "
        "`packageVersion` FROM `PRODUCT_ON_CLIENT` WHERE `clientId` = '{}' AND `productId` = '{}'",
        client, product));
    // A marker that is not a JSON array keeps "no record" apart from a record full of nulls.
    if (found.empty()) return "<none>";
    List values;
    const Value row = kelm::types::json_decode(found.front());
    for (const auto& [name, value] : row.as_map()) values.push_back(value);
    return json_encode(Value(std::move(values)));
  }
  // Definitions chosen so that sources can be told apart: "text" defaults to x in 1.0 and z in
  // 2.0, while d1 holds the state y. An answer of x, y or z therefore names its origin. "free" is
  // editable and "flag" is boolean, to cover their different rendering. It is called by the test
  // that needs it, not by SetUp, so other tests start without properties.
  void properties() {
    create("productProperty_createObjects", List{Map{{"type", "UnicodeProductProperty"}, {"productId", "a"}, {"productVersion", "1.0"},
                   {"packageVersion", "1"}, {"propertyId", "text"}, {"description", "Some text"},
                   {"possibleValues", List{"x", "y"}}, {"defaultValues", List{"x"}}, {"editable", false}},
               Map{{"type", "UnicodeProductProperty"}, {"productId", "a"}, {"productVersion", "1.0"},
                   {"packageVersion", "1"}, {"propertyId", "free"}, {"possibleValues", List{"one"}},
                   {"defaultValues", List{"one"}}, {"editable", true}},
               Map{{"type", "BoolProductProperty"}, {"productId", "a"}, {"productVersion", "1.0"},
                   {"packageVersion", "1"}, {"propertyId", "flag"}, {"defaultValues", List{false}}},
               Map{{"type", "UnicodeProductProperty"}, {"productId", "a"}, {"productVersion", "2.0"},
                   {"packageVersion", "1"}, {"propertyId", "text"}, {"possibleValues", List{"x", "z"}},
                   {"defaultValues", List{"z"}}, {"editable", false}}});
    create("productPropertyState_createObjects", List{Map{{"type", "ProductPropertyState"}, {"productId", "a"}, {"propertyId", "text"},
                   {"objectId", "d1.test.local"}, {"values", List{"y"}}}});
  }

  // Key prefix of this test's Redis data; empty means Redis was never set up for it, which
  // TearDown relies on.
  std::string redis_prefix_;
};

// Deprecation and the named alternative are independent: setProductInstallationStatus names an
// alternative without being deprecated, and getProductProperties_hash is deprecated without naming
// one.
TEST_F(LegacyProductStatesTest, RegistrationFollowsTheOlderApiRules) {
  struct Row {
    const char* method;
    bool deprecated;
    const char* alternative;
  };
  for (const Row& row : {Row{"getDepotId", false, "configState_getClientToDepotserver"},
                         Row{"getInstalledProductIds_list", true, "productOnClient_getIdents"},
                         Row{"setProductState", true, "productOnClient_updateObjects"},
                         Row{"setProductInstallationStatus", false, "productOnClient_updateObjects"},
                         Row{"setProductActionProgress", false, "productOnClient_updateObjects"},
                         Row{"getProductProperties_hash", true, ""},
                         Row{"setProductProperties", false, ""},
                         Row{"setProductProperty", false, ""},
                         Row{"createProductDependency", true, "productDependency_create"},
                         Row{"getPossibleProductActions_list", true, "product_getObjects"},
                         Row{"getPossibleProductActions_hash", true, "product_getObjects"}}) {
    const rpc::MethodSpec* spec = backend().registry().find(row.method);
    // An assertion rather than an expectation, because the following lines dereference the
    // pointer.
    ASSERT_NE(spec, nullptr) << row.method;
    EXPECT_FALSE(spec->check_acl.enabled()) << row.method;
    EXPECT_EQ(spec->is_deprecated(), row.deprecated) << row.method;
    EXPECT_EQ(spec->alternative_method.value_or(""), row.alternative) << row.method;
    EXPECT_FALSE(spec->use_cache || spec->clear_cache || spec->drop_version) << row.method;
  }
  // With false the description leaves deprecated methods out, so setProductState is absent
  // although it is registered and callable, while setProductProperties is listed.
  const auto interface = backend().registry().describe_interface(false);
  EXPECT_FALSE(interface.contains("setProductState"));
  EXPECT_TRUE(interface.contains("setProductProperties"));
}

// Installable lists come from the products on the client's depot, installed lists from the
// client's own records. The record of "b" is not_installed, so it appears in the first kind and
// not in the second.
TEST_F(LegacyProductStatesTest, ProductIdListsMatchTheObjectMethods) {
  create("productOnClient_createObjects", List{Map{{"type", "ProductOnClient"}, {"productId", "a"}, {"productType", "LocalbootProduct"},
                 {"clientId", "c1.test.local"}, {"installationStatus", "installed"}},
             Map{{"type", "ProductOnClient"}, {"productId", "n"}, {"productType", "NetbootProduct"},
                 {"clientId", "c1.test.local"}, {"installationStatus", "installed"}},
             Map{{"type", "ProductOnClient"}, {"productId", "b"}, {"productType", "LocalbootProduct"},
                 {"clientId", "c1.test.local"}, {"installationStatus", "not_installed"}}});
  // The host id is given with a capital C, so this also covers lower-casing of ids before the
  // lookup.
  EXPECT_EQ(json("getDepotId", {"C1.test.local"}), R"("d1.test.local")");
  EXPECT_EQ(failure_of([&] { call("getDepotId", {"c9.test.local"}); }),
            "BackendConfigurationError: Failed to get depot server for client 'c9.test.local'");
  EXPECT_EQ(json("getInstallableProductIds_list", {"c1.test.local"}), R"(["a","b","n"])");
  EXPECT_EQ(json("getInstallableLocalBootProductIds_list", {"c1.test.local"}), R"(["a","b"])");
  EXPECT_EQ(json("getInstallableNetBootProductIds_list", {"c1.test.local"}), R"(["n"])");
  EXPECT_EQ(json("getInstalledProductIds_list", {"c1.test.local"}), R"(["a","n"])");
  EXPECT_EQ(json("getInstalledLocalBootProductIds_list", {"c1.test.local"}), R"(["a"])");
  EXPECT_EQ(json("getInstalledNetBootProductIds_list", {"c1.test.local"}), R"(["n"])");
  EXPECT_EQ(json("getProvidedLocalBootProductIds_list", {"d2.test.local"}), R"(["a"])");
  EXPECT_EQ(json("getProvidedNetBootProductIds_list", {"d1.test.local"}), R"(["n"])");
  // The same answer is rebuilt from the object method. Taking the front entry is enough because
  // "n" is the one netboot product on d1.
  EXPECT_EQ(json("getProvidedNetBootProductIds_list", {"d1.test.local"}),
            json_encode(Value(List{call("productOnDepot_getIdents", {"dict"},
                                        {{"depotId", "d1.test.local"}, {"productType", "NetbootProduct"}})
                                       .as_list()
                                       .front()
                                       .as_map()
                                       .at("productId")})));
}

// Setting one field of a client record changes others as well: status, request, progress and
// result are tied together, and the table fixes those side effects.
TEST_F(LegacyProductStatesTest, SetProductStateWritesOneRecord) {
  struct Row {
    const char* name;
    Map kwargs;
    const char* expected;  // status, request, progress, result, versions as stored
  };
  // Each field starts with a value that a side effect would visibly replace. Version 0.5-3 is on
  // no depot, so a result of 1.0-1 can only have been taken from d1.
  const Map stored_before{{"type", "ProductOnClient"}, {"productId", "a"}, {"productType", "LocalbootProduct"},
                          {"clientId", "c1.test.local"}, {"installationStatus", "not_installed"},
                          {"actionRequest", "none"}, {"actionProgress", "old"}, {"actionResult", "failed"},
                          {"productVersion", "0.5"}, {"packageVersion", "3"}};
  // The status "failed" is not stored as a status: the old one stays and the result becomes
  // failed. "installing" is stored as unknown with the word itself as progress. "installed" sets
  // the result to successful and, unless versions are given, takes 1.0-1 from d1. A request clears
  // the progress even when one is passed beside it, so 50% with setup ends as an empty text; a
  // request other than none also resets the result. Empty texts touch nothing, so the progress
  // "old" survives.
  const Row rows_table[] = {
      {"failed keeps the status", {{"installationStatus", "failed"}},
       R"(["not_installed","none","","failed","0.5","3"])"},
      {"installing", {{"installationStatus", "installing"}}, R"(["unknown","none","installing","none","0.5","3"])"},
      {"installed takes the depot's versions", {{"installationStatus", "installed"}},
       R"(["installed","none","","successful","1.0","1"])"},
      {"installed with versions", {{"installationStatus", "installed"}, {"productVersion", "0.9"}, {"packageVersion", "2"}},
       R"(["installed","none","","successful","0.9","2"])"},
      {"request none keeps the result", {{"actionRequest", "none"}}, R"(["not_installed","none","","failed","0.5","3"])"},
      {"request setup resets the result", {{"actionRequest", "setup"}}, R"(["not_installed","setup","","none","0.5","3"])"},
      {"progress alone", {{"productActionProgress", "50%"}}, R"(["not_installed","none","50%","failed","0.5","3"])"},
      {"progress beside a request", {{"actionRequest", "setup"}, {"productActionProgress", "50%"}},
       R"(["not_installed","setup","","none","0.5","3"])"},
      {"empty texts count as not given", {{"installationStatus", ""}, {"actionRequest", ""}},
       R"(["not_installed","none","old","failed","0.5","3"])"},
  };
  for (const Row& row : rows_table) {
    // The record is rebuilt for every row, since a leftover from the previous row would change
    // what "keeps" means. The call then names the product as "A", which must reach the record
    // stored under "a".
    execute("DELETE FROM `PRODUCT_ON_CLIENT`");
    create("productOnClient_createObjects", List{stored_before});
    call("setProductState", {"A", "c1.test.local"}, row.kwargs);
    EXPECT_EQ(stored("c1.test.local", "a"), row.expected) << row.name;
  }

  // A new record takes the stored defaults beside what was given; the compact time is accepted.
  execute("DELETE FROM `PRODUCT_ON_CLIENT`");
  // Only a request is given, so the status falls back to not_installed and the versions stay null;
  // the depot's versions are filled in by "installed", not by creating a record.
  call("setProductState", {"b", "c1.test.local"},
       {{"actionRequest", "setup"}, {"lastStateChange", "20230405060708"}});
  EXPECT_EQ(stored("c1.test.local", "b"), R"(["not_installed","setup","","none",null,null])");
  // The time 20230405060708 is stored in the database's own form. Matching exactly one row also
  // shows that a single record exists.
  EXPECT_THAT(rows("SELECT `modificationTime` FROM `PRODUCT_ON_CLIENT`"), ElementsAre(R"({"modificationTime":"2023-04-05 06:07:08"})"));
  // Reading turns the time back into its compact form and the null versions into empty texts.
  EXPECT_EQ(json("getProductStates_hash", {List{"c1.test.local"}}),
            R"({"c1.test.local":[{"lastStateChange":"20230405060708","productVersion":"","packageVersion":"",)"
            R"("installationStatus":"not_installed","actionRequest":"setup","productActionProgress":"","productId":"b"}]})");

  // The wrappers end in it.
  call("setProductInstallationStatus", {"b", "c1.test.local", "installed"});
  // Setting the status leaves the earlier setup request in place, and the versions now come from
  // "b" on d1.
  EXPECT_EQ(stored("c1.test.local", "b"), R"(["installed","setup","","successful","1.0","1"])");
  call("setProductActionProgress", {"b", "c1.test.local", "half way"});
  call("unsetProductActionRequest", {"b", "c1.test.local"});
  // The progress "half way" was written first and is gone again, because unsetting the request
  // stores "none", which clears the progress but keeps the result successful.
  EXPECT_EQ(stored("c1.test.local", "b"), R"(["installed","none","","successful","1.0","1"])");

  EXPECT_EQ(failure_of([&] { call("setProductState", {"a", "c9.test.local"}, {{"actionRequest", "setup"}}); }),
            "BackendConfigurationError: Client 'c9.test.local' not found");
  // c2 belongs to d2, which does not offer "n", so even removing a request fails when the client's
  // depot lacks the product.
  EXPECT_EQ(failure_of([&] { call("unsetProductActionRequest", {"n", "c2.test.local"}); }),
            "BackendMissingDataError: Product 'n' not found on depot 'd2.test.local'");
  EXPECT_THAT(failure_of([&] { call("setProductState", {"a", "c1.test.local", "broken"}); }),
              ::testing::HasSubstr("Bad installation status: 'broken'"));
  // The table had been emptied before, so a missing record shows that the rejected status wrote
  // nothing.
  EXPECT_EQ(stored("c1.test.local", "a"), "<none>");
}

// Four record situations meet here: "a" is installed with a failed result, "b" has no record, "n"
// has the status unknown, and "gone" is a record for a product that is not on the depot.
TEST_F(LegacyProductStatesTest, InstallationStatusesAndStatesOfClients) {
  create("productOnClient_createObjects", List{Map{{"type", "ProductOnClient"}, {"productId", "a"}, {"productType", "LocalbootProduct"},
                 {"clientId", "c1.test.local"}, {"installationStatus", "installed"}, {"actionResult", "failed"},
                 {"productVersion", "1.0"}, {"packageVersion", "1"}, {"modificationTime", "2023-04-05 06:07:08"}},
             Map{{"type", "ProductOnClient"}, {"productId", "n"}, {"productType", "NetbootProduct"},
                 {"clientId", "c1.test.local"}, {"installationStatus", "unknown"}, {"actionRequest", "setup"}},
             Map{{"type", "ProductOnClient"}, {"productId", "gone"}, {"productType", "LocalbootProduct"},
                 {"clientId", "c1.test.local"}, {"installationStatus", "installed"}}});
  // Fixes the times of the records created without one, so that the expected texts can be literal.
  execute("UPDATE `PRODUCT_ON_CLIENT` SET `modificationTime` = '2024-01-02 03:04:05' WHERE `productId` <> 'a'");

  // Without a record the answer is a two-field default rather than an error or null, and it
  // carries the lower-case product id.
  EXPECT_EQ(json("getProductInstallationStatus_hash", {"B", "c1.test.local"}),
            R"({"installationStatus":"not_installed","productId":"b"})");
  const Value hash = call("getProductInstallationStatus_hash", {"a", "c1.test.local"});
  EXPECT_EQ(json_encode(hash.as_map().at("lastStateChange")), R"("20230405060708")");
  EXPECT_EQ(json_encode(hash.as_map().at("type")), R"("ProductOnClient")");

  // Products of the depot come first and records of other products after them. The failed result
  // of "a" replaces its status installed, and unknown is reported as not_installed. "b" has no
  // record, so its versions are those of the depot and its time is empty, while "n" and "gone"
  // keep null versions from their records.
  EXPECT_EQ(json("getProductInstallationStatus_listOfHashes", {"c1.test.local"}),
            R"([{"lastStateChange":"20230405060708","productVersion":"1.0","packageVersion":"1","installationStatus":"failed","productId":"a"},)"
            R"({"lastStateChange":"","productVersion":"1.0","packageVersion":"1","installationStatus":"not_installed","productId":"b"},)"
            R"({"lastStateChange":"20240102030405","productVersion":null,"packageVersion":null,"installationStatus":"not_installed","productId":"n"},)"
            R"({"lastStateChange":"20240102030405","productVersion":null,"packageVersion":null,"installationStatus":"installed","productId":"gone"}])");

  // With no client ids every client is considered, but c2 has no records and so gets no entry.
  // Unlike the list above, null versions are given as empty texts here.
  EXPECT_EQ(json("getNetBootProductStates_hash"),
            R"({"c1.test.local":[{"lastStateChange":"20240102030405","productVersion":"","packageVersion":"",)"
            R"("installationStatus":"not_installed","actionRequest":"setup","productActionProgress":"","productId":"n"}]})");
  // The two entries are "a" and "gone": records are counted, so "b", which is on the depot without
  // a record, is not among them.
  EXPECT_EQ(call("getLocalBootProductStates_hash", {List{"c1.test.local"}}).as_map().at("c1.test.local").as_list().size(), 2u);
  EXPECT_EQ(json("getLocalBootProductStates_hash", {List{"c2.test.local"}}), "{}");
  // A record that never had a request reports "none", and "b" is missing because only records are
  // listed.
  EXPECT_EQ(json("getProductActionRequests_listOfHashes", {"c1.test.local"}),
            R"([{"productId":"a","actionRequest":"none"},{"productId":"gone","actionRequest":"none"},)"
            R"({"productId":"n","actionRequest":"setup"}])");
}

// An action is offered when its script is not empty, and "none" is always in the answer. The words
// keep the fixed order of the full list.
TEST_F(LegacyProductStatesTest, PossibleActionsFollowTheScriptsOfTheProductMaps) {
  const std::string all_words = R"(["none","setup","uninstall","update","always","once","custom"])";
  // A depot without the master flag, carrying only "u", to show how the two lookups treat such a
  // depot differently.
  execute("INSERT INTO `HOST` (`hostId`, `type`, `isMasterDepot`) VALUES ('d3.test.local', 'KelmDepotserver', 0)");
  execute("INSERT INTO `PRODUCT` (`productId`, `productVersion`, `packageVersion`, `type`, `updateScript`, "
          "`alwaysScript`, `onceScript`, `customScript`) VALUES ('u', '1.0', '1', 'LocalbootProduct', 'update.py', "
          "'always.py', 'once.py', 'custom.py')");
  execute("INSERT INTO `PRODUCT_ON_DEPOT` (`productId`, `productVersion`, `packageVersion`, `depotId`, "
          "`productType`) VALUES ('u', '1.0', '1', 'd3.test.local', 'LocalbootProduct')");
  struct Row {
    List args;
    std::string expected;
  };
  // A missing or empty product id gives the full list of words, even with a depot named. An empty
  // depot counts as none, and then the first version of "a" decides: 1.0 has an uninstall script,
  // 2.0 does not.
  const Row lists[] = {
      {{}, all_words},
      {{"", "d1.test.local"}, all_words},
      {{"a", "d1.test.local"}, R"(["none","setup","uninstall"])"},
      {{"a", "d2.test.local"}, R"(["none","setup"])"},
      {{"a", ""}, R"(["none","setup","uninstall"])"},
      {{"b"}, R"(["none"])"},
      {{"u"}, R"(["none","update","always","once","custom"])"},
  };
  for (const Row& row : lists) {
    EXPECT_EQ(json("getPossibleProductActions_list", row.args), row.expected) << json_encode(Value(row.args));
  }
  // The list lookup does accept d3 as a depot and fails because "a" is not on it, whereas the hash
  // lookup below falls back to every product.
  EXPECT_EQ(failure_of([&] { call("getPossibleProductActions_list", {"a", "d3.test.local"}); }),
            "BackendMissingDataError: No product with id 'a' on depot 'd3.test.local' found");

  // Without a master depot: every product of every version, a later version of an id replacing
  // the earlier one.
  const std::string every_product =
      R"({"a":["none","setup"],"b":["none"],"n":["none","setup"],"u":["none","update","always","once","custom"]})";
  // d3 gives the same answer as no depot, although it offers only "u". In that case 2.0 replaces
  // 1.0 in the map, so "a" has no uninstall here, the opposite of the choice made by the list
  // method.
  const Row hashes[] = {
      {{"d1.test.local"}, R"({"a":["none","setup","uninstall"],"b":["none"],"n":["none","setup"]})"},
      {{"d2.test.local"}, R"({"a":["none","setup"]})"},
      {{"d3.test.local"}, every_product},
      {{""}, every_product},
      {{}, every_product},
  };
  for (const Row& row : hashes) {
    EXPECT_EQ(json("getPossibleProductActions_hash", row.args), row.expected) << json_encode(Value(row.args));
  }
}

// Values are rendered as text for callers but stored with the type of their property, and they
// come from definitions or from states depending on whether an object id is given.
TEST_F(LegacyProductStatesTest, PropertyDefinitionsAndValues) {
  properties();
  // Entries are sorted by property name. An editable property reports no values, so "one" is
  // dropped from "free" but stays its default. The default of "text" is y, the state of d1, not
  // the x of its definition.
  EXPECT_EQ(json("getProductPropertyDefinitions_hash", {"d1.test.local"}),
            R"({"a":[{"name":"flag","description":"","values":["False","True"],"default":"False"},)"
            R"({"name":"free","description":"","values":[],"default":"one"},)"
            R"({"name":"text","description":"Some text","values":["x","y"],"default":"y"}]})");
  // Without a depot the first version met wins.
  EXPECT_EQ(json("getProductPropertyDefinitions_listOfHashes", {"a", "d2.test.local"}),
            R"([{"name":"text","description":"","values":["x","z"],"default":"z"}])");
  EXPECT_EQ(json("getProductProperties_hash", {"a"}), R"({"flag":"False","free":"one","text":"x"})");
  // With an object id only states are reported. "flag" and "free" have none on d1, so they are
  // missing rather than filled in with their defaults.
  EXPECT_EQ(json("getProductProperties_hash", {"a", "d1.test.local"}), R"({"text":"y"})");
    // A client's values are its own over its depot's states.
  EXPECT_EQ(json("getProductProperties_hash", {"a", "c1.test.local"}), R"({"text":"y"})");

  // Checked before anything is written.
  EXPECT_EQ(failure_of([&] { call("setProductProperties", {"a", Map{{"Text", "x"}, {"nothing", "1"}}, "c1.test.local"}); }),
            "BackendMissingDataError: Property with id 'nothing' not found for product 'a'!");
  EXPECT_EQ(failure_of([&] { call("setProductProperties", {"a", Map{{"text", List{"x", "y"}}}, "c1.test.local"}); }),
            "ValueError: Property 'text' is not multivalue but new values ['x', 'y'] are!");
  // The first refused call also held a valid "Text" entry, so an empty result proves that the
  // whole map is checked before the first write.
  EXPECT_THAT(rows("SELECT * FROM `PRODUCT_PROPERTY_STATE` WHERE `objectId` = 'c1.test.local'"), IsEmpty());

  call("setProductProperties", {"a", Map{{"Text", "x"}}, "c1.test.local"});
  call("setProductProperty", {"a", "flag", "false", "c1.test.local"});
  // The key "Text" was matched to the property "text", and the client's own x now hides the y of
  // its depot.
  EXPECT_EQ(json("getProductProperties_hash", {"a", "c1.test.local"}), R"({"text":"x","flag":"False"})");
  // The text "false" was converted because "flag" is boolean: the stored list holds a real false,
  // and "False" is only how the older method prints it.
  EXPECT_EQ(json_encode(call("productPropertyState_getObjects", {Value(List{"values"})},
                             {{"objectId", "c1.test.local"}, {"propertyId", "flag"}})
                            .as_list()
                            .front()
                            .as_map()
                            .at("values")),
            "[false]");

  // Without an object id only depots that have a state change.
  call("setProductProperties", {"a", Map{{"text", "x"}, {"flag", true}}});
  // The rule holds per property: d1 had a state for "text" and gets x, but had none for "flag" and
  // so gains none. d2 had neither and stays empty.
  EXPECT_EQ(json("getProductProperties_hash", {"a", "d1.test.local"}), R"({"text":"x"})");
  EXPECT_EQ(json("getProductProperties_hash", {"a", "d2.test.local"}), "{}");
}

// Definitions are written for each product version found on the chosen depots; without a depot
// list that means both versions of "a".
TEST_F(LegacyProductStatesTest, CreateAndDeletePropertyDefinitions) {
  call("createProductPropertyDefinition", {"a", "mode", "The mode", "other", List{"p", "q"}});
  EXPECT_EQ(json("productProperty_getObjects", {Value(List{"productVersion", "possibleValues", "defaultValues", "editable"})},
                 {{"propertyId", "mode"}}),
            R"([{"productId":"a","productVersion":"1.0","packageVersion":"1","propertyId":"mode","description":null,)"
            R"("possibleValues":["p","q"],"defaultValues":[],"editable":false,"multiValue":null,"type":"UnicodeProductProperty","ident":"a;1.0;1;mode"},)"
            R"({"productId":"a","productVersion":"2.0","packageVersion":"1","propertyId":"mode","description":null,)"
            R"("possibleValues":["p","q"],"defaultValues":[],"editable":false,"multiValue":null,"type":"UnicodeProductProperty","ident":"a;2.0;1;mode"}])");
  // The default goes into one state per depot, the config server included, while the definitions'
  // own default list stays empty.
  EXPECT_THAT(rows("SELECT `objectId`, `values` FROM `PRODUCT_PROPERTY_STATE` WHERE `propertyId` = 'mode' ORDER BY 1"),
            ElementsAre(R"({"objectId":"config.test.local","values":"[\"other\"]"})",
                        R"({"objectId":"d1.test.local","values":"[\"other\"]"})",
                        R"({"objectId":"d2.test.local","values":"[\"other\"]"})"));

  // The depot list limits this to d1. With no possible values given the property becomes editable,
  // where the list p, q above made it not editable.
  call("createProductPropertyDefinition", {"b", "zero", Value(), 0, Value(), List{"d1.test.local"}});
  EXPECT_EQ(json("productProperty_getObjects", {Value(List{"defaultValues", "editable"})}, {{"propertyId", "zero"}}),
            R"([{"productId":"b","productVersion":"1.0","packageVersion":"1","propertyId":"zero","description":null,"possibleValues":[],)"
            R"("defaultValues":[],"editable":true,"multiValue":null,"type":"UnicodeProductProperty","ident":"b;1.0;1;zero"}])");

  // Depots select versions: d2 offers 2.0, so only that definition goes and the one for 1.0
  // remains. The null depot list in the next call removes the rest.
  call("deleteProductPropertyDefinition", {"a", "mode", List{"d2.test.local"}});
  EXPECT_THAT(rows("SELECT `productVersion` FROM `PRODUCT_PROPERTY` WHERE `propertyId` = 'mode'"), ElementsAre(R"({"productVersion":"1.0"})"));
  call("deleteProductPropertyDefinitions", {"a", Value()});
  EXPECT_THAT(rows("SELECT * FROM `PRODUCT_PROPERTY` WHERE `productId` = 'a'"), IsEmpty());
}

// One call writes a dependency for each version of the product. The fourth argument, a product
// class, is not kept: it reads back as an empty text.
TEST_F(LegacyProductStatesTest, ProductDependencies) {
  call("createProductDependency", {"a", "setup", "b", "ignored", "setup", "", "before"});
  // The empty required status is stored as NULL, not as an empty text, and the reading method
  // turns it back into an empty text.
  EXPECT_THAT(rows("SELECT `productVersion`, `requiredProductId`, `requiredAction`, `requiredInstallationStatus`, "
                 "`requirementType` FROM `PRODUCT_DEPENDENCY` ORDER BY 1"),
            ElementsAre(R"({"productVersion":"1.0","requiredProductId":"b","requiredAction":"setup","requiredInstallationStatus":null,"requirementType":"before"})",
                        R"({"productVersion":"2.0","requiredProductId":"b","requiredAction":"setup","requiredInstallationStatus":null,"requirementType":"before"})"));
  const std::string entry =
      R"({"productId":"a","action":"setup","requiredProductId":"b","requiredProductClassId":"",)"
      R"("requiredAction":"setup","requiredInstallationStatus":"","requirementType":"before"})";
  // Entries carry no version, so the dependencies of 1.0 and 2.0 look identical and appear twice.
  // Naming d1 leaves the one for 1.0.
  EXPECT_EQ(json("getProductDependencies_listOfHashes"), "[" + entry + "," + entry + "]");
  EXPECT_EQ(json("getProductDependencies_listOfHashes", {"", "d1.test.local"}), "[" + entry + "]");
  // "b" is only the required side of the dependency; the lookup goes by the product that has the
  // requirement.
  EXPECT_EQ(json("getProductDependencies_listOfHashes", {"b", "d1.test.local"}), "[]");

  // A dependency without a required product is refused before anything is written.
  execute("DELETE FROM `PRODUCT_DEPENDENCY`");
  EXPECT_EQ(failure_of([&] { call("createProductDependency", {"a", "setup", ""}); }), "ValueError: Bad object id: ''");
  // The product "nowhere" does not exist, yet the error is about the missing required id, so that
  // check comes before the product is looked up.
  EXPECT_EQ(failure_of([&] { call("createProductDependency", {"nowhere", "setup"}); }), "ValueError: Bad object id: ''");
  EXPECT_THAT(rows("SELECT * FROM `PRODUCT_DEPENDENCY`"), IsEmpty());
}

TEST_F(LegacyProductStatesTest, ConvertersOfTheOlderApi) {
  struct Row {
    Value in;
    const char* compact;
  };
  // Only the exact form with two-digit fields and a space is compacted. A "T" separator or a
  // one-digit month passes through unchanged, and null becomes an empty text.
  for (const Row& row : {Row{"2023-04-05 06:07:08", R"("20230405060708")"}, Row{Value(), R"("")"},
                         Row{"2023-04-05T06:07:08", R"("2023-04-05T06:07:08")"}, Row{"2023-4-05 06:07:08", R"("2023-4-05 06:07:08")"}}) {
    EXPECT_EQ(json_encode(compact_timestamp(row.in)), row.compact) << json_encode(row.in);
  }
  // List items are joined by commas without spaces, and booleans are written with a capital
  // letter, the spelling the property methods return.
  EXPECT_EQ(value_text(Value(List{true, false, 3, "x"})), "True,False,3,x");
  EXPECT_EQ(value_text(Value()), "");
  Map map{{"a", Value()}, {"b", Map{{"c", Value()}}}};
  // The map is changed in place and only at its top level: "a" becomes an empty text while the
  // null inside "b" stays.
  hash_values_none_to_empty_string(map);
  EXPECT_EQ(json_encode(Value(map)), R"({"a":"","b":{"c":null}})");
}

}  // namespace
}  // namespace vozarerid::backend::legacy_methods
