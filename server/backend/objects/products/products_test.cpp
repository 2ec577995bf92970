/*
 * Drives the product, product-on-depot and product-on-client methods through backend().call
 * against a test database and a Redis test server, then checks the rows, change events, hook calls
 * and cache entries that result. Every test starts from the same small set of hosts and product
 * versions that the fixture writes. Much of the test data goes in as plain SQL, which bypasses the
 * methods, so it raises no event and clears no cache. A test may build a second backend with
 * another access policy halfway through; the database rows stay as they were.
 */
#include "server/backend/objects/products/products.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/exceptions/errors.hpp"
#include "common/testing/log_capture.hpp"
#include "common/types/json.hpp"
#include "server/backend/framework/family_test_support.hpp"
#include "server/backend/framework/rpc_cache.hpp"
#include "server/backend/objects/configs/config_states.hpp"
#include "server/backend/objects/configs/configs.hpp"
#include "server/backend/objects/groups/groups.hpp"
#include "server/backend/objects/hosts/hosts.hpp"
#include "server/backend/objects/products/product_properties.hpp"
#include "server/redis/keys.hpp"
#include "server/redis/settings.hpp"
#include "server/redis/test_support.hpp"

namespace vozarerid::backend::rpc {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

class ProductMethodsTest : public testing::FamilyDatabase {
 protected:
  // A skip in the base SetUp only ends that function, so the flag has to be tested here; otherwise
  // the inserts below would run without a usable database.
  void SetUp() override {
    FamilyDatabase::SetUp();
    if (IsSkipped()) return;
    // Product writes clear the product-ordering cache in Redis.
    REQUIRE_REDIS();
    // Kept for TearDown, which deletes the keys under this prefix.
    redis_prefix_ = redis::testing::use_test_server();
    use_backend(std::make_shared<acl::PlainAccess>());
    // The configuration server is a host of its own type beside the two depots. Clients start with
    // no depot assigned; a test that needs an assignment calls assign().
    execute("INSERT INTO `HOST` (`hostId`, `type`) VALUES ('config.test.local', 'KelmConfigserver'), "
            "('d1.test.local', 'KelmDepotserver'), ('d2.test.local', 'KelmDepotserver'), "
            "('c1.test.local', 'KelmClient'), ('c2.test.local', 'KelmClient'), ('c3.test.local', 'KelmClient')");
    // p1 has two packages of version 1.0, so one can be deleted while the product still exists. n1
    // has a single row and is the only netboot product.
    execute("INSERT INTO `PRODUCT` (`productId`, `productVersion`, `packageVersion`, `type`) VALUES "
            "('p1', '1.0', '1', 'LocalbootProduct'), ('p1', '1.0', '2', 'LocalbootProduct'), "
            "('n1', '2.0', '1', 'NetbootProduct')");
  }
  void TearDown() override {
    // The prefix is still empty when SetUp ended before the Redis step; then there are no keys to
    // delete and no settings to put back.
    if (!redis_prefix_.empty()) {
      redis::testing::delete_test_keys(redis_prefix_);
      // The settings belong to the process, not to the fixture, so they go back to their default
      // value after the keys are gone.
      redis::set_redis_settings({});
    }
    FamilyDatabase::TearDown();
  }
  // Tests call this again to change the access policy, and later backend() calls then run under
  // the new one. Groups, hosts and config states are registered too, because product deletes reach
  // group memberships and purge depends on which depot a client is assigned to.
  testing::TestBackend& use_backend(std::shared_ptr<const acl::AccessPolicy> access) {
    return make_backend({&register_host_methods, &register_config_methods, &register_config_state_methods, &register_group_methods,
                         &register_object_to_group_methods, &register_product_methods,
                         &register_product_on_depot_methods, &register_product_on_client_methods,
                         &register_product_property_methods, &register_product_property_state_methods},
                        std::move(access));
  }
  // The product type follows from the id: "n1" is netboot, anything else localboot. Entries in
  // extra are written last and replace a default with the same key.
  static Map poc(const std::string& product, const std::string& client, Map extra = {}) {
    Map record{{"productId", product},
               {"productType", product == "n1" ? "NetbootProduct" : "LocalbootProduct"},
               {"clientId", client}};
    for (const auto& [key, value] : extra) record.insert_or_assign(key, value);
    return record;
  }
  // The value column holds a JSON list, so d1.test.local is stored as ["d1.test.local"]. The
  // insert names no columns and therefore relies on their order in the table.
  void assign(const std::string& client, const std::string& depot) {
    execute(fmt::format("INSERT INTO `CONFIG_STATE` VALUES ('clientconfig.depot.id', '{}', '[\"{}\"]')", client, depot));
  }
  // Type and version are fixed to LocalbootProduct and 1.0, so this fits p1 only; package selects
  // between its packages "1" and "2". It goes through the method and therefore clears the
  // product-ordering cache, unlike the SQL helpers.
  void on_depot(const std::string& product, const std::string& package, const std::string& depot) {
    backend().call("productOnDepot_create", {product, "LocalbootProduct", "1.0", package, depot});
  }
  // Writes one row to each of the two tables that purge and the delete of a last version have to
  // empty for a client.
  void client_data(const std::string& product, const std::string& client) {
    execute(fmt::format("INSERT INTO `PRODUCT_ON_CLIENT` (`productId`, `productType`, `clientId`) VALUES "
                        "('{}', 'LocalbootProduct', '{}')", product, client));
    execute(fmt::format("INSERT INTO `PRODUCT_PROPERTY_STATE` (`productId`, `propertyId`, `objectId`, `values`) "
                        "VALUES ('{}', 'lang', '{}', '[\"de\"]')", product, client));
  }
  // Sorted, so that tests can compare the rows in a fixed order.
  std::vector<std::string> client_rows() {
    return rows("SELECT `productId`, `clientId` FROM `PRODUCT_ON_CLIENT` ORDER BY `productId`, `clientId`");
  }
  // A non-empty value is the sign that SetUp reached Redis and that TearDown has to clean up.
  std::string redis_prefix_;
  std::vector<std::string> state_rows() {
    return rows("SELECT `productId`, `objectId` FROM `PRODUCT_PROPERTY_STATE` ORDER BY `productId`, `objectId`");
  }
};

// Checks the exact text of the event for each operation. The keys differ: insertObject sends no
// actionResult even though the record has one, while the other operations send it, as null when
// the caller gave none.
TEST_F(ProductMethodsTest, ProductOnClientEventKeysPerOperation) {
  const Map full{{"installationStatus", "installed"}, {"actionRequest", "setup"}, {"actionResult", "successful"}};
  const std::string state = R"("installationStatus":"installed","actionRequest":"setup")";
  const std::string ident = R"("productId":"p1","productType":"LocalbootProduct","clientId":"c1.test.local")";
  const struct {
    std::string method;
    Value argument;
    std::string event;
  } cases[] = {
      {"productOnClient_insertObject", poc("p1", "c1.test.local", full),
       "productOnClient_created {" + ident + "," + state + "}"},
      {"productOnClient_createObjects", List{poc("p1", "c1.test.local", full)},
       "productOnClient_created {" + ident + "," + state + R"(,"actionResult":"successful"})"},
      {"productOnClient_updateObject", poc("p1", "c1.test.local", {{"actionRequest", "setup"}}),
       "productOnClient_updated {" + ident + R"(,"installationStatus":null,"actionRequest":"setup","actionResult":null})"},
      {"productOnClient_updateObjects", List{poc("p1", "c1.test.local", full)},
       "productOnClient_updated {" + ident + "," + state + R"(,"actionResult":"successful"})"},
      {"productOnClient_deleteObjects", List{poc("p1", "c1.test.local", full)},
       "productOnClient_deleted {" + ident + "," + state + R"(,"actionResult":"successful"})"},
  };
  // The cases build on each other: the first writes the record, the next ones change it and the
  // last deletes it. By the time updateObject runs, the row already says "installed", yet its
  // event has installationStatus null, because the event shows the caller's record and not the
  // row.
  for (const auto& c : cases) {
    // Events pile up across calls, and ElementsAre accepts exactly one.
    backend().events.clear();
    backend().call(c.method, {c.argument});
    EXPECT_THAT(backend().events, ElementsAre(c.event)) << c.method;
  }

  // Deleted by ident values: the state keys are empty; the record goes whatever its type.
  backend().call("productOnClient_insertObject", {poc("p1", "c1.test.local", full)});
  // Drops the event of the insert above, so that only the delete is checked.
  backend().events.clear();
  backend().call("productOnClient_delete", {"p1", "c1.test.local"});
  // The deleted row held "installed" and "setup", but the caller passed only ids, so all three
  // state keys are null.
  EXPECT_THAT(backend().events,
              ElementsAre("productOnClient_deleted {" + ident +
                          R"(,"installationStatus":null,"actionRequest":null,"actionResult":null})"));
  EXPECT_THAT(client_rows(), IsEmpty());

  // An empty list contains no record and must not produce an event.
  backend().events.clear();
  backend().call("productOnClient_deleteObjects", {Value(List{})});
  EXPECT_THAT(backend().events, IsEmpty());
}

// The counterpart to the null keys in the updateObject event: in the table, columns the caller
// left out keep their values, here "installed" and "successful".
TEST_F(ProductMethodsTest, UpdateObjectChangesOnlyTheGivenRequest) {
  backend().call("productOnClient_insertObject",
                 {poc("p1", "c1.test.local", {{"installationStatus", "installed"}, {"actionResult", "successful"}})});
  backend().call("productOnClient_updateObject", {poc("p1", "c1.test.local", {{"actionRequest", "setup"}})});
  EXPECT_THAT(rows("SELECT `installationStatus`, `actionRequest`, `actionResult` FROM `PRODUCT_ON_CLIENT`"),
              ElementsAre(R"({"installationStatus":"installed","actionRequest":"setup","actionResult":"successful"})"));
  // No column: read back as -1.
  const Value read = backend().call("productOnClient_getObjects");
  EXPECT_EQ(kelm::types::json_encode(*read.as_list().front().as_map().find("actionSequence")), "-1");
}

// Checks which product-on-client writes reach the network-boot hook. A written record counts when
// it is a netboot product and carries an actionRequest; a deleted netboot record counts even
// without one.
TEST_F(ProductMethodsTest, NetbootRecordsWithRequestUpdateTheBootConfiguration) {
  const struct {
    std::string label;
    std::string method;
    Value argument;
    std::vector<std::string> hooks;
  } cases[] = {
      {"netboot with request none", "productOnClient_updateObjects",
       List{poc("n1", "c1.test.local", {{"actionRequest", "none"}}), poc("p1", "c2.test.local", {{"actionRequest", "setup"}})},
       {"kelmpxeconfd_hosts_updated c1.test.local"}},
      {"netboot without request", "productOnClient_updateObjects", List{poc("n1", "c2.test.local")}, {}},
      {"delete of a netboot record", "productOnClient_deleteObjects", List{poc("n1", "c1.test.local")},
       {"kelmpxeconfd_hosts_updated c1.test.local"}},
  };
  // In the first case "none" still counts as a request, so c1 is reported. c2 has the request
  // "setup" in the same call but for the localboot product p1, so it is not.
  for (const auto& c : cases) {
    backend().hooks->calls.clear();
    backend().call(c.method, {c.argument});
    EXPECT_EQ(backend().hooks->calls, c.hooks) << c.label;
  }

  // With events off, a netboot record with a request, which would otherwise notify, must cause
  // neither a change event nor a hook call.
  backend().events_enabled_ = false;
  backend().hooks->calls.clear();
  backend().call("productOnClient_createObjects", {Value(List{poc("n1", "c3.test.local", {{"actionRequest", "setup"}})})});
  // The event list was not cleared, so this looks for c3, a client that no earlier call in this
  // test touched.
  EXPECT_THAT(backend().events, ::testing::Not(::testing::Contains(::testing::HasSubstr("c3.test.local"))));
  EXPECT_THAT(backend().hooks->calls, IsEmpty());
}

TEST_F(ProductMethodsTest, DeletingTheLastVersionRemovesWhatNamesTheProduct) {
  client_data("p1", "c1.test.local");
  execute("INSERT INTO `GROUP` (`groupId`, `type`) VALUES ('pg', 'ProductGroup')");
  execute("INSERT INTO `OBJECT_TO_GROUP` (`groupType`, `groupId`, `objectId`) VALUES ('ProductGroup', 'pg', 'p1')");
  execute("INSERT INTO `WINDOWS_SOFTWARE_ID_TO_PRODUCT` (`windowsSoftwareId`, `productId`) VALUES ('w1', 'p1')");
  // The counts are, in order: client records, property states, group memberships and Windows
  // software ids.
  auto remaining = [&] {
    return std::vector<std::size_t>{client_rows().size(), state_rows().size(),
                                    rows("SELECT 1 FROM `OBJECT_TO_GROUP`").size(),
                                    rows("SELECT 1 FROM `WINDOWS_SOFTWARE_ID_TO_PRODUCT`").size()};
  };
  // Removes package 1 only. Package 2 of p1 is left, so each of the four counts stays at 1.
  backend().call("product_deleteObjects",
                 {Value(List{Map{{"type", "LocalbootProduct"}, {"id", "p1"}, {"productVersion", "1.0"}, {"packageVersion", "1"}}})});
  EXPECT_THAT(remaining(), ElementsAre(1u, 1u, 1u, 1u));

  // Starts after the first delete, so the message checked below can only come from the second.
  kelm::testing::LogCapture capture;
  // An id without a version matches whatever is left of p1, here package 2. That was the last one,
  // so all four counts drop to 0.
  backend().call("product_delete", {"p1"});
  EXPECT_THAT(remaining(), ElementsAre(0u, 0u, 0u, 0u));
  // The number in the message is the count of removed rows: client_data() wrote one client record.
  EXPECT_TRUE(capture.contains(kelm::logging::NOTICE, "Removed 1 orphaned entries from PRODUCT_ON_CLIENT"));
  EXPECT_THAT(rows("SELECT `productId` FROM `PRODUCT`"), ElementsAre(R"({"productId":"n1"})"));

  // Unknown ids: nothing happens.
  backend().call("product_delete", {Value(List{"nothing"})});
  EXPECT_EQ(rows("SELECT 1 FROM `PRODUCT`").size(), 1u);
}

TEST_F(ProductMethodsTest, PurgeRemovesClientDataWhereTheDepotLacksTheProduct) {
  // After these lines c1 belongs to d1, the only depot that gets p1, and c2 to d2, which holds
  // nothing.
  assign("c1.test.local", "d1.test.local");
  assign("c2.test.local", "d2.test.local");  // c3: the configuration server
  on_depot("p1", "1", "d1.test.local");
  // All three clients start with the same p1 data, so what is left afterwards depends only on
  // their depot.
  for (const char* client : {"c1.test.local", "c2.test.local", "c3.test.local"}) client_data("p1", client);
  // c4 has neither a depot assignment nor product data. The n1 record on c1 is there for the
  // second purge, since no depot holds n1.
  execute("INSERT INTO `HOST` (`hostId`, `type`) VALUES ('c4.test.local', 'KelmClient')");
  execute("INSERT INTO `PRODUCT_ON_CLIENT` (`productId`, `productType`, `clientId`) VALUES "
          "('n1', 'NetbootProduct', 'c1.test.local')");

  // Held by d1: only the clients of d2 and of the configuration server lose it; the product stays.
  backend().call("product_purge", {"p1"});
  // The n1 record survives this call although no depot holds n1, because the purge was limited to
  // p1.
  EXPECT_THAT(client_rows(), ElementsAre(R"({"productId":"n1","clientId":"c1.test.local"})",
                                         R"({"productId":"p1","clientId":"c1.test.local"})"));
  EXPECT_THAT(state_rows(), ElementsAre(R"({"productId":"p1","objectId":"c1.test.local"})"));
  EXPECT_EQ(rows("SELECT 1 FROM `PRODUCT` WHERE `productId` = 'p1'").size(), 2u);

  // Held by no depot: gone from every client, and the product with it.
  backend().call("product_purge");
  // Without an argument the purge covers every product. n1 loses its record on c1 and its product
  // row; p1 keeps c1's record and both versions because d1 holds it.
  EXPECT_THAT(client_rows(), ElementsAre(R"({"productId":"p1","clientId":"c1.test.local"})"));
  EXPECT_THAT(rows("SELECT `productId` FROM `PRODUCT`"),
              ElementsAre(R"({"productId":"p1"})", R"({"productId":"p1"})"));
}

// No depot holds n1, which is enough to remove it in the test above. With no client host in the
// database the product has to stay.
TEST_F(ProductMethodsTest, PurgeWithoutClientsKeepsTheProduct) {
  execute("DELETE FROM `HOST` WHERE `type` = 'KelmClient'");
  backend().call("product_purge", {Value(List{"n1"})});
  EXPECT_EQ(rows("SELECT 1 FROM `PRODUCT` WHERE `productId` = 'n1'").size(), 1u);
}

TEST_F(ProductMethodsTest, ProductOnDepotDeleteAndInstallationTime) {
  // The depots hold different packages of p1, so a call that names package 1 on d1 matches no
  // record.
  on_depot("p1", "2", "d1.test.local");
  on_depot("p1", "1", "d2.test.local");
  // A fixed time in the past makes a new stamp visible however fast the test runs.
  execute("UPDATE `PRODUCT_ON_DEPOT` SET `installationTime` = '2020-01-01 00:00:00'");
  auto times = [&] { return rows("SELECT `depotId`, `installationTime` FROM `PRODUCT_ON_DEPOT` ORDER BY `depotId`"); };
  const auto before = times();
  // A version the depot does not hold: nothing changes, nothing is raised.
  backend().call("productOnDepot_updateInstallationTime", {"p1", "1.0", "1", "d1.test.local"});
  EXPECT_EQ(times(), before);
  backend().call("productOnDepot_updateInstallationTime", {"p1", "1.0", "2", "d1.test.local"});
  const auto after = times();
  // Rows are sorted by depot, so index 0 is d1, which was stamped, and index 1 is d2, which must
  // keep its old time.
  EXPECT_NE(after[0], before[0]);
  EXPECT_EQ(after[1], before[1]);

  // The same call that just succeeded must now be refused, so the error comes from the access
  // policy and not from the arguments.
  use_backend(std::make_shared<testing::NoAccess>());
  EXPECT_THROW(backend().call("productOnDepot_updateInstallationTime", {"p1", "1.0", "2", "d1.test.local"}),
               kelm::exceptions::BackendPermissionDeniedError);
  // The delete below needs a policy that lets it through.
  use_backend(std::make_shared<acl::PlainAccess>());

  // Product and depot alone match whatever the type and version.
  backend().call("productOnDepot_delete", {"p1", "d1.test.local"});
  EXPECT_THAT(rows("SELECT `depotId` FROM `PRODUCT_ON_DEPOT`"), ElementsAre(R"({"depotId":"d2.test.local"})"));
}

// A delete that matches nothing leaves the cached product ordering alone; one that deletes rows
// clears it.
TEST_F(ProductMethodsTest, DeletesClearTheOrderingCacheOnlyWhenRowsGo) {
  on_depot("p1", "1", "d1.test.local");
  // The order matters: the calls that match nothing run while p1 is still on d1, and the two that
  // delete rows come last. Of the depot misses, one names a depot without p1 and the other a
  // product that d1 does not hold.
  const struct {
    std::string method;
    List args;
    bool cleared;
  } cases[] = {
      {"product_delete", {"unknown"}, false},
      {"product_delete", {Value(List{"unknown", "other"})}, false},
      {"productOnDepot_delete", {"p1", "d2.test.local"}, false},
      {"productOnDepot_delete", {"n1", "d1.test.local"}, false},
      {"productOnDepot_delete", {"p1", "d1.test.local"}, true},
      {"product_delete", {"p1"}, true},
  };
  RpcCache& cache = backend().registry().cache();
  // An arbitrary key. The methods know nothing of it, so the entry goes only if the whole named
  // cache is cleared.
  const List key{"ordering"};
  for (const auto& c : cases) {
    // Stored again for each case, since a case that clears the cache would leave nothing for the
    // next one to test. A null result from load means the entry is gone.
    cache.store(kProductOrderingCache, ObjectValue(Value("sorted")), key, {});
    backend().call(c.method, c.args);
    EXPECT_EQ(cache.load(kProductOrderingCache, key, {}).is_null(), c.cleared)
        << c.method << " " << kelm::types::json_encode(Value(c.args));
  }
  EXPECT_THAT(rows("SELECT `productId` FROM `PRODUCT` ORDER BY 1"), ElementsAre(R"({"productId":"n1"})"));
  EXPECT_THAT(rows("SELECT 1 FROM `PRODUCT_ON_DEPOT`"), IsEmpty());
}

// The insert accepts windowsSoftwareIds, but the attribute reads back as null, while the product
// type survives the round trip.
TEST_F(ProductMethodsTest, WindowsSoftwareIdsAreNotStored) {
  backend().call("product_insertObject", {Map{{"type", "LocalbootProduct"}, {"id", "p2"}, {"productVersion", "1"},
                                              {"packageVersion", "1"}, {"windowsSoftwareIds", List{"w1"}}}});
  const Value read = backend().call("product_getObjects", {Value()}, Map{{"id", "p2"}});
  // Stops the test here if the product is missing, because front() on an empty list is undefined.
  ASSERT_EQ(read.as_list().size(), 1u);
  EXPECT_TRUE(read.as_list().front().as_map().find("windowsSoftwareIds")->is_null());
  EXPECT_EQ(kelm::types::json_encode(*read.as_list().front().as_map().find("type")), R"("LocalbootProduct")");
}

TEST_F(ProductMethodsTest, ClientRecordsComeBackByClientAndSelfLimitsASession) {
  backend().call("productOnDepot_createObjects",
                 {Value(List{Map{{"productId", "p1"}, {"productType", "LocalbootProduct"}, {"productVersion", "1.0"},
                           {"packageVersion", "2"}, {"depotId", "d1.test.local"}},
                       Map{{"productId", "n1"}, {"productType", "NetbootProduct"}, {"productVersion", "2.0"},
                           {"packageVersion", "1"}, {"depotId", "d1.test.local"}}})});
  backend().call("productOnClient_updateObjects",
                 {Value(List{poc("p1", "c1.test.local", {{"actionRequest", "setup"}}),
                       poc("n1", "c1.test.local", {{"actionRequest", "always"}}),
                       poc("p1", "c2.test.local", {{"actionRequest", "uninstall"}})})});
  // Asks for productId and actionRequest only, yet reads clientId as well, so the identifying
  // attributes have to come back without being requested. The lines are sorted to make the result
  // independent of the order of the read.
  auto requests = [&](Map filter) {
    std::vector<std::string> out;
    const Value read = backend().call("productOnClient_getObjects", {Value(List{"productId", "actionRequest"})}, std::move(filter));
    for (const Value& record : read.as_list()) {
      const Map& map = record.as_map();
      out.push_back(kelm::types::to_text(*map.find("clientId")) + " " + kelm::types::to_text(*map.find("productId")) +
                    " " + kelm::types::to_text(*map.find("actionRequest")));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_THAT(requests({{"clientId", "c1.test.local"}}),
              ElementsAre("c1.test.local n1 always", "c1.test.local p1 setup"));

  // From here on the session may see only what belongs to c2.
  use_backend(std::make_shared<testing::FixedAccess>(acl::AceList{testing::self_entry("c2.test.local")}));
  // Without a filter the three stored records shrink to the one of c2. Asking for c1 by name gives
  // an empty list, not an error.
  EXPECT_THAT(requests({}), ElementsAre("c2.test.local p1 uninstall"));
  EXPECT_THAT(requests({{"clientId", "c1.test.local"}}), IsEmpty());
}

}  // namespace
}  // namespace vozarerid::backend::rpc
