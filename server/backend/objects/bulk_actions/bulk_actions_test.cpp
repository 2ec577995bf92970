/*
 * Runs the bulk action methods against a real database and a Redis test server, with the product,
 * host and configuration methods they call registered beside them. The fixture creates fixed
 * depots, products and clients once per test, and a separate step resets the client records, so
 * that one test can run many methods from the same start. A table then checks for each method both
 * the clients it answers with and the records it leaves behind. A second test covers unknown
 * products, an invalid request and a product without client records.
 */
#include "server/backend/objects/bulk_actions/bulk_actions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/types/json.hpp"
#include "server/backend/framework/family_test_support.hpp"
#include "server/backend/objects/configs/config_states.hpp"
#include "server/backend/objects/configs/configs.hpp"
#include "server/backend/objects/hosts/hosts.hpp"
#include "server/backend/objects/products/product_dependencies.hpp"
#include "server/backend/objects/products/products.hpp"
#include "server/backend/ordering/ordering_methods.hpp"
#include "server/redis/settings.hpp"
#include "server/redis/test_support.hpp"

namespace vozarerid::backend::bulk_actions {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using kelm::types::json_encode;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;
using rpc::testing::failure_of;

// Bundles two registrations into one function, so that they form a single entry in the list given
// to make_backend.
void register_client_group(rpc::BackendProtocol& backend, rpc::MethodRegistry& registry) {
  rpc::register_product_on_client_methods(backend, registry);
  ordering::register_action_sequence_methods(backend, registry);
}

void register_dependency_group(rpc::BackendProtocol& backend, rpc::MethodRegistry& registry) {
  rpc::register_product_dependency_methods(backend, registry);
  ordering::register_product_ordering_methods(backend, registry);
}

// Depot d1 holds p 1.0-1 (setup, update and uninstall scripts), d2 holds p 2.0-1 (setup script
// only). Clients c1 to c6 belong to d1, c7 and c8 to d2.
class BulkActionsTest : public rpc::testing::FamilyDatabase {
 protected:
  void SetUp() override {
    FamilyDatabase::SetUp();
    // A skip in the base class only ends its own SetUp, so this one has to stop by itself before
    // it touches the database.
    if (IsSkipped()) return;
    REQUIRE_REDIS();
    // Stored before the backend is built, so that TearDown can clean up even if a later step of
    // SetUp fails.
    redis_prefix_ = redis::testing::use_test_server();
    // The bulk methods reach their data through the registry, so the families they call must be
    // registered here as well.
    make_backend({&rpc::register_host_methods, &rpc::register_config_methods, &rpc::register_config_state_methods,
                  &rpc::register_product_methods, &register_dependency_group, &rpc::register_product_on_depot_methods,
                  &register_client_group, &register_bulk_action_methods});
    execute("INSERT INTO `HOST` (`hostId`, `type`) VALUES ('config.test.local', 'KelmConfigserver'), "
            "('d1.test.local', 'KelmDepotserver'), ('d2.test.local', 'KelmDepotserver')");
    // The depot assignment is stored as a JSON list: client 6 gets ["d1.test.local"] and client 7
    // gets ["d2.test.local"].
    for (int client = 1; client <= 8; ++client) {
      execute(fmt::format("INSERT INTO `HOST` (`hostId`, `type`) VALUES ('c{}.test.local', 'KelmClient')", client));
      execute(fmt::format("INSERT INTO `CONFIG_STATE` VALUES ('clientconfig.depot.id', 'c{}.test.local', "
                          "'[\"d{}.test.local\"]')",
                          client, client <= 6 ? 1 : 2));
    }
    // An empty script text means the version does not support the action. Version 2.0 of p
    // therefore offers setup only, which is what keeps c7 out of the update and uninstall rows.
    execute("INSERT INTO `PRODUCT` (`productId`, `productVersion`, `packageVersion`, `type`, `setupScript`, "
            "`updateScript`, `uninstallScript`) VALUES "
            "('p', '1.0', '1', 'LocalbootProduct', 'setup.py', 'update.py', 'uninstall.py'), "
            "('p', '2.0', '1', 'LocalbootProduct', 'setup.py', '', ''), "
            "('q', '1.0', '1', 'LocalbootProduct', 'setup.py', '', 'uninstall.py')");
    // Each depot holds one version of p; this is the version a client is compared with. The
    // product q exists on d1 only and gets no client records.
    execute("INSERT INTO `PRODUCT_ON_DEPOT` (`productId`, `productVersion`, `packageVersion`, `depotId`, "
            "`productType`) VALUES ('p', '1.0', '1', 'd1.test.local', 'LocalbootProduct'), "
            "('p', '2.0', '1', 'd2.test.local', 'LocalbootProduct'), "
            "('q', '1.0', '1', 'd1.test.local', 'LocalbootProduct')");
  }
  // GoogleTest calls this even after SetUp was skipped or failed. An empty prefix means Redis was
  // not set up, and then only the base class has something to undo.
  void TearDown() override {
    if (!redis_prefix_.empty()) {
      redis::testing::delete_test_keys(redis_prefix_);
      redis::set_redis_settings({});
    }
    FamilyDatabase::TearDown();
  }

  // c1 current, c2 outdated, c3 unknown and old, c4 not installed, c5 without record, c6 current
  // but failed, c7 outdated on d2, c8 failed and not installed.
  void seed_client_records() {
    // Clearing the table first also removes records that a method created, such as the one
    // setupWhereNotInstalled adds for c5.
    execute("DELETE FROM `PRODUCT_ON_CLIENT`");
    // The version columns decide who is outdated: c2 with 0.9 differs from d1's 1.0, and c7 with
    // 1.0 differs from d2's 2.0. c8 pairs "not_installed" with a failed result, which tells a
    // filter on the result apart from one on the status.
    execute("INSERT INTO `PRODUCT_ON_CLIENT` (`productId`, `productType`, `clientId`, `installationStatus`, "
            "`actionRequest`, `actionResult`, `actionProgress`, `productVersion`, `packageVersion`) VALUES "
            "('p', 'LocalbootProduct', 'c1.test.local', 'installed', 'none', 'successful', 'done', '1.0', '1'), "
            "('p', 'LocalbootProduct', 'c2.test.local', 'installed', 'none', 'successful', 'done', '0.9', '1'), "
            "('p', 'LocalbootProduct', 'c3.test.local', 'unknown', 'none', 'none', '', '0.9', '1'), "
            "('p', 'LocalbootProduct', 'c4.test.local', 'not_installed', 'none', 'none', '', NULL, NULL), "
            "('p', 'LocalbootProduct', 'c6.test.local', 'installed', 'none', 'failed', 'broke', '1.0', '1'), "
            "('p', 'LocalbootProduct', 'c7.test.local', 'installed', 'none', 'successful', 'done', '1.0', '1'), "
            "('p', 'LocalbootProduct', 'c8.test.local', 'not_installed', 'none', 'failed', 'broke', NULL, NULL)");
  }
  // "<client>:<request>:<result>:<progress>" of every record of p, by client.
  std::vector<std::string> records() {
    std::vector<std::string> out;
    // Two characters are enough to name a client because the numbers stop at 8. The ordering lets
    // the tests compare the list position by position.
    for (const auto& row : rows("SELECT CONCAT(LEFT(`clientId`, 2), ':', `actionRequest`, ':', `actionResult`, ':', "
                                "`actionProgress`) AS r FROM `PRODUCT_ON_CLIENT` WHERE `productId` = 'p' "
                                "ORDER BY `clientId`")) {
      // Each row arrives as JSON text, with the joined string under its alias "r".
      out.push_back(kelm::types::json_decode(row).as_map().at("r").as_string());
    }
    return out;
  }
  // Shortens ids to the form used in the table, "c2.test.local" to "c2", and sorts them, so the
  // order of the answer is not tested.
  static std::vector<std::string> clients_of(const Value& answer) {
    std::vector<std::string> out;
    for (const Value& id : answer.as_list()) out.push_back(id.as_string().substr(0, 2));
    std::sort(out.begin(), out.end());
    return out;
  }

  // Stays empty until SetUp has chosen the test server; TearDown relies on that.
  std::string redis_prefix_;
};

// Each row is a method with its arguments, the clients expected in the answer and the state of p's
// records afterwards. The product is passed as "P" to show that the id is normalised before it is
// matched with the stored "p".
TEST_F(BulkActionsTest, EachHelperChoosesItsClients) {
  struct Row {
    const char* method;
    List args;
    std::vector<std::string> chosen;
    std::vector<std::string> after;
  };
  // c5 is missing because it has no record. The read-only method must leave exactly this state.
  const std::vector<std::string> untouched = {"c1:none:successful:done", "c2:none:successful:done", "c3:none:none:",
                                              "c4:none:none:",           "c6:none:failed:broke",    "c7:none:successful:done",
                                              "c8:none:failed:broke"};
  // c3 is not outdated despite its 0.9, because its status is "unknown". The plain request resets
  // result and progress, as in "c2:update:none:", while the variant with dependencies sends the
  // stored ones back, as in "c2:setup:successful:done".
  const Row table[] = {
      {"getClientsWithOutdatedProduct", {"P"}, {"c2", "c7"}, untouched},
      {"setActionRequestWhereOutdated",
       {"update", "P"},
       {"c2", "c7"},
       {"c1:none:successful:done", "c2:update:none:", "c3:none:none:", "c4:none:none:", "c6:none:failed:broke",
        "c7:update:none:", "c8:none:failed:broke"}},
      {"setActionRequestWhereOutdatedWithDependencies",
       {"setup", "P"},
       {"c2", "c7"},
       {"c1:none:successful:done", "c2:setup:successful:done", "c3:none:none:", "c4:none:none:",
        "c6:none:failed:broke", "c7:setup:successful:done", "c8:none:failed:broke"}},
      // Clients without a record too; never an installed one.
      {"setupWhereNotInstalled",
       {"P"},
       {"c3", "c4", "c5", "c8"},
       {"c1:none:successful:done", "c2:none:successful:done", "c3:setup:none:", "c4:setup:none:", "c5:setup:none:",
        "c6:none:failed:broke", "c7:none:successful:done", "c8:setup:none:"}},
      // d2's version has no update script: c7 stays as it was.
      {"updateWhereInstalled",
       {"P"},
       {"c1", "c2", "c6"},
       {"c1:update:none:", "c2:update:none:", "c3:none:none:", "c4:none:none:", "c6:update:none:",
        "c7:none:successful:done", "c8:none:failed:broke"}},
      {"uninstallWhereInstalled",
       {"P"},
       {"c1", "c2", "c6"},
       {"c1:uninstall:none:", "c2:uninstall:none:", "c3:none:none:", "c4:none:none:", "c6:uninstall:none:",
        "c7:none:successful:done", "c8:none:failed:broke"}},
      // Only the request changes: c6 keeps its failed result.
      {"setupWhereInstalled",
       {"P"},
       {"c1", "c2", "c6", "c7"},
       {"c1:setup:successful:done", "c2:setup:successful:done", "c3:none:none:", "c4:none:none:",
        "c6:setup:failed:broke", "c7:setup:successful:done", "c8:none:failed:broke"}},
      {"setupWhereFailed",
       {"P"},
       {"c6", "c8"},
       {"c1:none:successful:done", "c2:none:successful:done", "c3:none:none:", "c4:none:none:",
        "c6:setup:failed:broke", "c7:none:successful:done", "c8:setup:failed:broke"}},
  };
  for (const Row& row : table) {
    // Methods change the records, so each row starts from a fresh seed and the order of the rows
    // does not matter.
    seed_client_records();
    const Value answer = backend().call(row.method, row.args);
    EXPECT_THAT(clients_of(answer), ElementsAreArray(row.chosen)) << row.method;
    // Compares the full list, so a change to a client that was not chosen, or an unexpected new
    // record, fails the row as well.
    EXPECT_THAT(records(), ElementsAreArray(row.after)) << row.method;
    EXPECT_TRUE(backend().registry().find(row.method)->is_deprecated());
    // The methods are registered without an access check under their own name.
    EXPECT_FALSE(backend().registry().find(row.method)->check_acl.enabled());
  }
}

TEST_F(BulkActionsTest, MissingProductsAndClients) {
  seed_client_records();
  // The product lookup comes before any selection, so an unknown id ends the call with an error
  // instead of an empty answer.
  EXPECT_EQ(failure_of([&] { backend().call("setupWhereNotInstalled", {"zz"}); }),
            "BackendMissingDataError: No product with id 'zz'");
  // The id appears in lower case in the message because it is normalised before the lookup. The
  // wording with "found" belongs to this method alone.
  EXPECT_EQ(failure_of([&] { backend().call("updateWhereInstalled", {"ZZ"}); }),
            "BackendMissingDataError: No product with id 'zz' found");
  // The product exists here, so the failure can only come from the request itself.
  EXPECT_THAT(failure_of([&] { backend().call("setActionRequestWhereOutdated", {"dance", "p"}); }),
              ::testing::HasSubstr("Bad action request: 'dance'"));
  // The query for outdated clients does not look the product up and so answers an unknown id with
  // an empty list.
  EXPECT_EQ(json_encode(backend().call("getClientsWithOutdatedProduct", {"zz"})), "[]");
  // Nobody has q installed.
  EXPECT_EQ(json_encode(backend().call("uninstallWhereInstalled", {"q"})), "[]");
  // q has versions but no client records, so the method passes the product check and returns early
  // for want of candidates.
  EXPECT_EQ(json_encode(backend().call("setupWhereFailed", {"q"})), "[]");
  // An empty selection must not create records, even though q is on a depot that has clients.
  EXPECT_THAT(rows("SELECT * FROM `PRODUCT_ON_CLIENT` WHERE `productId` = 'q'"), IsEmpty());
}

}  // namespace
}  // namespace vozarerid::backend::bulk_actions
