/*
 * Calls getKioskProductInfosForClient by name through the backend and compares its answers with
 * fixed JSON texts, id lists and error texts. The fixture writes hosts, configs, groups, products
 * and their states straight into the tables, so no object method takes part in the preparation. A
 * product is expected in an answer when a group offers it and the client's depot holds it, and its
 * record joins what the depot rows and the client rows say. The tests share these rows, so a
 * changed row can alter the expectations of several of them.
 */
#include "server/backend/objects/kiosk/kiosk.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/types/json.hpp"
#include "server/backend/framework/family_test_support.hpp"
#include "server/backend/objects/configs/config_states.hpp"
#include "server/backend/objects/configs/configs.hpp"
#include "server/backend/objects/groups/groups.hpp"
#include "server/backend/objects/hosts/hosts.hpp"
#include "server/backend/objects/legacy_methods/legacy_methods.hpp"
#include "server/backend/objects/products/product_dependencies.hpp"
#include "server/backend/objects/products/products.hpp"
#include "server/redis/settings.hpp"
#include "server/redis/test_support.hpp"

namespace vozarerid::backend::kiosk {
namespace {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;
using kelm::types::json_encode;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

// Turns the outcome of a call into one text, "class: message", so that a test can compare the kind
// of error and its wording together. A call that throws nothing gives "<no error>", which makes
// the comparison fail instead of passing unnoticed.
template <typename Function>
std::string failure_of(Function&& function) {
  try {
    function();
  } catch (const kelm::exceptions::KelmError& error) {
    return fmt::format("{}: {}", error.class_name(), error.message());
  } catch (const std::exception& error) {
    // Errors of the standard library have no class_name() of their own, so error_class_name
    // supplies it; the "RuntimeError: ..." expected for client c3 is such a name.
    return fmt::format("{}: {}", kelm::exceptions::error_class_name(error), error.what());
  }
  return "<no error>";
}

// Client c1 on depot d1 is offered the product groups "k1" and "k2" (one value, "k1, k2"); c2 has
// no software-on-demand group; c3's configured depot does not exist. k1 holds a, b, e and n, k2
// holds c and gone (not on the depot); the group "other" (not offered to c1) holds o.
class KioskTest : public rpc::testing::FamilyDatabase {
 protected:
  void SetUp() override {
    FamilyDatabase::SetUp();
    // A skip in the base SetUp returns from that function only, so it has to be asked for here
    // before anything uses the database.
    if (IsSkipped()) return;
    REQUIRE_REDIS();
    redis_prefix_ = redis::testing::use_test_server();
    // The kiosk reads hosts, configs, groups and products by method name, so the families that
    // serve those reads are registered in the same registry.
    make_backend({&rpc::register_host_methods, &rpc::register_config_methods, &rpc::register_config_state_methods,
                  &rpc::register_group_methods, &rpc::register_object_to_group_methods, &rpc::register_product_methods,
                  &rpc::register_product_dependency_methods, &rpc::register_product_on_depot_methods,
                  &rpc::register_product_on_client_methods, &legacy_methods::register_legacy_group,
                  &register_kiosk_methods});
    // The host gone.test.local, which c3 names as its depot, is left out here on purpose of the
    // failure test. d1 also serves there as a host that exists but is no client.
    execute("INSERT INTO `HOST` (`hostId`, `type`) VALUES ('config.test.local', 'KelmConfigserver'), "
            "('d1.test.local', 'KelmDepotserver'), ('c1.test.local', 'KelmClient'), ('c2.test.local', 'KelmClient'), "
            "('c3.test.local', 'KelmClient')");
    execute("INSERT INTO `CONFIG` (`configId`, `type`, `multiValue`) VALUES "
            "('software-on-demand.product-group-ids', 'UnicodeConfig', 1), ('software-on-demand.active', 'BoolConfig', 0), "
            "('clientconfig.depot.id', 'UnicodeConfig', 0)");
    // The product group config gets no default row. A client without a state of its own, such as
    // c2, therefore has no group value at all, while "software-on-demand.active" and the depot id
    // have a default to fall back on.
    execute("INSERT INTO `CONFIG_VALUE` (`configId`, `value`, `isDefault`) VALUES "
            "('software-on-demand.active', '0', 1), ('clientconfig.depot.id', 'config.test.local', 1)");
    // The value for c1 is a list with one element, "k1, k2". Products of both groups are expected
    // for c1, so the method has to split the text at the comma and drop the blank.
    execute("INSERT INTO `CONFIG_STATE` VALUES ('clientconfig.depot.id', 'c1.test.local', '[\"d1.test.local\"]'), "
            "('clientconfig.depot.id', 'c2.test.local', '[\"d1.test.local\"]'), "
            "('clientconfig.depot.id', 'c3.test.local', '[\"gone.test.local\"]'), "
            "('software-on-demand.product-group-ids', 'c1.test.local', '[\"k1, k2\"]'), "
            "('software-on-demand.active', 'c1.test.local', '[true]')");
    execute("INSERT INTO `GROUP` (`type`, `groupId`) VALUES ('ProductGroup', 'k1'), ('ProductGroup', 'k2'), "
            "('ProductGroup', 'other')");
    execute("INSERT INTO `OBJECT_TO_GROUP` VALUES ('ProductGroup', 'k1', 'a'), ('ProductGroup', 'k1', 'b'), "
            "('ProductGroup', 'k1', 'e'), ('ProductGroup', 'k1', 'n'), ('ProductGroup', 'k2', 'c'), "
            "('ProductGroup', 'k2', 'gone'), ('ProductGroup', 'other', 'o')");
    // The uninstall script is empty for a and NULL for e, and both must come out as hasUninstall
    // false; b is the one product with a script. The priority 5 and the texts of a show that these
    // fields are passed through.
    execute("INSERT INTO `PRODUCT` (`productId`, `productVersion`, `packageVersion`, `type`, `name`, `setupScript`, "
            "`uninstallScript`, `priority`, `description`, `advice`) VALUES "
            "('a', '1.0', '1', 'LocalbootProduct', 'A', 'setup.py', '', 5, 'about a', 'none'), "
            "('b', '2.0', '1', 'LocalbootProduct', 'B', 'setup.py', 'uninstall.py', 0, '', ''), "
            "('c', '1.0', '1', 'LocalbootProduct', 'C', 'setup.py', '', 0, '', ''), "
            "('e', '1.0', '1', 'NetbootProduct', 'E', 'setup.py', NULL, 0, '', ''), "
            "('n', '1.0', '1', 'LocalbootProduct', 'N', 'setup.py', '', 0, '', ''), "
            "('o', '1.0', '1', 'LocalbootProduct', 'O', 'setup.py', '', 0, '', '')");
    execute("INSERT INTO `PRODUCT_ON_DEPOT` (`productId`, `productVersion`, `packageVersion`, `depotId`, "
            "`productType`) VALUES ('a', '1.0', '1', 'd1.test.local', 'LocalbootProduct'), "
            "('b', '2.0', '1', 'd1.test.local', 'LocalbootProduct'), "
            "('c', '1.0', '1', 'd1.test.local', 'LocalbootProduct'), "
            "('e', '1.0', '1', 'd1.test.local', 'NetbootProduct'), "
            "('n', '1.0', '1', 'd1.test.local', 'LocalbootProduct'), "
            "('o', '1.0', '1', 'd1.test.local', 'LocalbootProduct')");
    // b is installed as 1.0-1 while the depot holds 2.0-1, so an update is possible; e is
    // installed in the depot's version, so none is. c and n get no row, which stands for products
    // the client has no record of.
    execute("INSERT INTO `PRODUCT_ON_CLIENT` (`productId`, `productType`, `clientId`, `installationStatus`, "
            "`actionRequest`, `actionResult`, `productVersion`, `packageVersion`) VALUES "
            "('a', 'LocalbootProduct', 'c1.test.local', 'not_installed', 'none', 'none', NULL, NULL), "
            "('b', 'LocalbootProduct', 'c1.test.local', 'installed', 'none', 'successful', '1.0', '1'), "
            "('e', 'NetbootProduct', 'c1.test.local', 'installed', 'setup', 'successful', '1.0', '1')");
    // The three requirements of a cover an action needed before, a status needed after, and an
    // action without a requirement type, which is the NULL in the last row.
    execute("INSERT INTO `PRODUCT_DEPENDENCY` (`productId`, `productVersion`, `packageVersion`, `productAction`, "
            "`requiredProductId`, `requiredAction`, `requiredInstallationStatus`, `requirementType`) VALUES "
            "('a', '1.0', '1', 'setup', 'b', 'setup', NULL, 'before'), "
            "('a', '1.0', '1', 'setup', 'c', NULL, 'installed', 'after'), "
            "('a', '1.0', '1', 'setup', 'e', 'setup', NULL, NULL)");
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, and the prefix is then still empty, so there are
    // no keys to delete. The keys go first, while the settings of the test server are still in
    // force.
    if (!redis_prefix_.empty()) {
      redis::testing::delete_test_keys(redis_prefix_);
      redis::set_redis_settings({});
    }
    FamilyDatabase::TearDown();
  }

  // Product id to its record.
  std::map<std::string, std::string> records(const Value& products) {
    // Keying by product id makes the comparison independent of the order in which the products are
    // returned. A second record with the same id would replace the first, so duplicates do not
    // show in this map.
    std::map<std::string, std::string> out;
    for (const Value& record : products.as_list()) {
      out[record.as_map().at("productId").as_string()] = json_encode(record);
    }
    return out;
  }

  // Stays empty until SetUp has reached the Redis server; TearDown takes that as the sign that
  // there is nothing to clean up.
  std::string redis_prefix_;
};

// Client c1 covers the four states a product can show here: recorded but not installed, outdated,
// current, and without any record on the client.
TEST_F(KioskTest, OfferedProductsWithTheirStatesAndRequirements) {
  const std::map<std::string, std::string> by_product =
      records(backend().call("getKioskProductInfosForClient", {"c1.test.local"}));
  struct Row {
    const char* product;
    const char* record;
  };
  // The records are compared as whole texts, so field names and their order count too. In a's
  // requirements the type "before" fills "prerequired" and "after" fills "postrequired", both in
  // lower case, while "preRequired" and "postRequired" stay empty. Without a type the action
  // "setup" goes into "required". Compare a with n as well: a has a client row with NULL versions
  // and gives null, n has no client row and gives empty texts and no possible update.
  const Row table[] = {
      // Not installed, with setup script, and three kinds of requirement.
      {"a", R"({"productId":"a","productVersion":"1.0","packageVersion":"1","versionStr":"1.0-1",)"
            R"("installedVerStr":"","installedProdVer":null,"installedPackVer":null,"updatePossible":true,)"
            R"("possibleAction":"setup","installationStatus":"not_installed","actionRequest":"none",)"
            R"("actionResult":"none","requirements":[)"
            R"({"requiredProductId":"b","required":"","preRequired":"","postRequired":"","prerequired":"setup"},)"
            R"({"requiredProductId":"c","required":"","preRequired":"","postRequired":"","postrequired":"installed"},)"
            R"({"requiredProductId":"e","required":"setup","preRequired":"","postRequired":""}],)"
            R"("hasSetup":true,"hasUninstall":false,"productName":"A","description":"about a","advice":"none",)"
            R"("priority":5,"productType":"LocalbootProduct"})"},
      // Installed in an older version, with uninstall script.
      {"b", R"({"productId":"b","productVersion":"2.0","packageVersion":"1","versionStr":"2.0-1",)"
            R"("installedVerStr":"1.0-1","installedProdVer":"1.0","installedPackVer":"1","updatePossible":true,)"
            R"("possibleAction":"uninstall","installationStatus":"installed","actionRequest":"none",)"
            R"("actionResult":"successful","requirements":[],"hasSetup":true,"hasUninstall":true,)"
            R"("productName":"B","description":"","advice":"","priority":0,"productType":"LocalbootProduct"})"},
      // Installed and current, without uninstall script.
      {"e", R"({"productId":"e","productVersion":"1.0","packageVersion":"1","versionStr":"1.0-1",)"
            R"("installedVerStr":"1.0-1","installedProdVer":"1.0","installedPackVer":"1","updatePossible":false,)"
            R"("possibleAction":"","installationStatus":"installed","actionRequest":"setup",)"
            R"("actionResult":"successful","requirements":[],"hasSetup":true,"hasUninstall":false,)"
            R"("productName":"E","description":"","advice":"","priority":0,"productType":"NetbootProduct"})"},
      // Missing on the client.
      {"n", R"({"productId":"n","productVersion":"1.0","packageVersion":"1","versionStr":"1.0-1",)"
            R"("installedVerStr":"","installedProdVer":"","installedPackVer":"","updatePossible":false,)"
            R"("possibleAction":"","installationStatus":"","actionRequest":"","actionResult":"","requirements":[],)"
            R"("hasSetup":true,"hasUninstall":false,"productName":"N","description":"","advice":"","priority":0,)"
            R"("productType":"LocalbootProduct"})"},
  };
  std::vector<std::string> expected_ids;
  for (const Row& row : table) {
    expected_ids.push_back(row.product);
    // Stops the test with the product's name when a record is missing; at() in the next line would
    // otherwise throw without saying which one.
    ASSERT_TRUE(by_product.contains(row.product)) << row.product;
    EXPECT_EQ(by_product.at(row.product), row.record) << row.product;
  }
  // "gone" is not on the depot, "o" in no group of the client.
  std::vector<std::string> ids;
  for (const auto& [id, record] : by_product) ids.push_back(id);
  // c is offered through k2 but has no row in the table above, so its id is added by hand: a, b,
  // e, n and c are expected, five in all.
  expected_ids.push_back("c");
  EXPECT_THAT(ids, UnorderedElementsAreArray(expected_ids));
}

// Without a group value the offer is not limited to certain groups, so o from the group "other"
// appears as well. "gone" is still absent, because the depot limits the offer in this case too.
TEST_F(KioskTest, ClientWithoutGroupsIsOfferedEveryGroupedProduct) {
  const std::map<std::string, std::string> by_product =
      records(backend().call("getKioskProductInfosForClient", {"c2.test.local"}));
  std::vector<std::string> ids;
  for (const auto& [id, record] : by_product) ids.push_back(id);
  EXPECT_THAT(ids, UnorderedElementsAreArray({"a", "b", "c", "e", "n", "o"}));
}

// The second argument changes the shape of the answer from a list to a map of "configStates" and
// "products". The settings hold the two software-on-demand configs and not the depot id, although
// c1 has a state for that as well, and the group value is returned unsplit.
TEST_F(KioskTest, SettingsWithTheProductsOnRequest) {
  const Value answer = backend().call("getKioskProductInfosForClient", {"c1.test.local", true});
  ASSERT_TRUE(answer.is_map()) << json_encode(answer);
  const Map& settings = answer.as_map().at("configStates").as_map();
  EXPECT_EQ(settings.size(), 2u) << json_encode(answer.as_map().at("configStates"));
  EXPECT_EQ(json_encode(settings.at("software-on-demand.product-group-ids")), R"(["k1, k2"])");
  EXPECT_EQ(json_encode(settings.at("software-on-demand.active")), "[true]");
  EXPECT_EQ(answer.as_map().at("products").as_list().size(), 5u);
  EXPECT_EQ(answer.as_map().size(), 2u);
}

// A host of another type is reported like an unknown one, so d1 and nobody give the same message.
// For c3 the client exists and a later read fails, which arrives wrapped in a RuntimeError that
// keeps the text of the cause.
TEST_F(KioskTest, UnknownClientsAndFailedReads) {
  EXPECT_EQ(failure_of([&] { backend().call("getKioskProductInfosForClient", {"nobody.test.local"}); }),
            "BackendMissingDataError: Client 'nobody.test.local' does not exist");
  EXPECT_EQ(failure_of([&] { backend().call("getKioskProductInfosForClient", {"d1.test.local"}); }),
            "BackendMissingDataError: Client 'd1.test.local' does not exist");
  EXPECT_THAT(failure_of([&] { backend().call("getKioskProductInfosForClient", {"c3.test.local"}); }),
              HasSubstr("RuntimeError: Failed to collect kiosk data: Backend configuration error: Failed to get depot server "
                        "for client 'c3.test.local'"));
  // The method is registered without an access check of its own; the lookup is asserted first
  // because the next lines follow the pointer.
  const rpc::MethodSpec* spec = backend().registry().find("getKioskProductInfosForClient");
  ASSERT_NE(spec, nullptr);
  EXPECT_FALSE(spec->check_acl.enabled());
  EXPECT_FALSE(spec->is_deprecated());
}

}  // namespace
}  // namespace vozarerid::backend::kiosk
