/*
 * Checks the legacy licence methods end to end: each test calls them by name through a backend set
 * up on a test database and compares the encoded JSON, the error text or the stored rows. The
 * fixture prepares the database, the test redis server, two clients on one depot and the
 * registered methods, then clears the redis side again. Tests build their data mainly through the
 * legacy calls themselves, in the order contract, licence, pool, membership, usage. Raw SQL is
 * used to look past the API at what was stored, and to insert the hosts and products that the
 * licence methods refer to.
 */
#include "server/backend/objects/legacy_methods/legacy_licenses.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "common/types/json.hpp"
#include "server/backend/framework/family_test_support.hpp"
#include "server/backend/objects/audit/audit_software.hpp"
#include "server/backend/objects/configs/config_states.hpp"
#include "server/backend/objects/configs/configs.hpp"
#include "server/backend/objects/hosts/hosts.hpp"
#include "server/backend/objects/legacy_methods/legacy_methods.hpp"
#include "server/backend/objects/licenses/licenses.hpp"
#include "server/backend/objects/products/product_properties.hpp"
#include "server/backend/objects/products/products.hpp"
#include "server/redis/redis_access.hpp"
#include "server/redis/settings.hpp"
#include "server/redis/test_support.hpp"

namespace vozarerid::backend::legacy_methods {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;
using kelm::types::json_encode;
using Rows = std::vector<std::string>;

// Turns the outcome of a call into one comparable string, "Class: message", or "<no error>" when
// nothing was thrown. Tests that compare with "<no error>" only ask that the call failed, not how.
template <typename Function>
std::string failure_text(Function&& function) {
  // The handler for KelmError stands first because handlers are tried in order and this one reads
  // the error's own class name and message. Other standard exceptions get their name from
  // error_class_name. Something thrown that is neither would leave the function.
  try {
    function();
  } catch (const kelm::exceptions::KelmError& error) {
    return fmt::format("{}: {}", error.class_name(), error.message());
  } catch (const std::exception& error) {
    return fmt::format("{}: {}", kelm::exceptions::error_class_name(error), error.what());
  }
  return "<no error>";
}

// Clients c1 and c2 on depot d1; product "office" with the client property "productkey".
class LegacyLicensesTest : public rpc::testing::FamilyDatabase {
 protected:
  void SetUp() override {
    FamilyDatabase::SetUp();
    // A skip in the base SetUp only returns from that function, so it has to be asked for here;
    // otherwise the lines below would work on a database that was not set up.
    if (IsSkipped()) return;
    REQUIRE_REDIS();
    redis_prefix_ = redis::testing::use_test_server();
    // The object methods are registered beside the legacy group because the tests call some of
    // them directly, such as licenseContract_getIdents and auditSoftware_insertObject.
    make_backend({&rpc::register_host_methods, &rpc::register_config_methods, &rpc::register_config_state_methods,
                  &rpc::register_product_methods, &rpc::register_product_property_methods,
                  &rpc::register_product_property_state_methods, &rpc::register_product_on_depot_methods,
                  &rpc::register_product_on_client_methods, &rpc::register_license_contract_methods,
                  &rpc::register_software_license_methods, &rpc::register_license_pool_methods,
                  &rpc::register_software_license_to_license_pool_methods, &rpc::register_license_on_client_methods,
                  &rpc::register_audit_software_methods, &rpc::register_audit_software_to_license_pool_methods,
                  &register_legacy_group});
    backend().services.redis = std::make_shared<const redis::RedisAccess>(redis::testing::test_access());
    execute("INSERT INTO `HOST` (`hostId`, `type`) VALUES ('config.test.local', 'KelmConfigserver'), "
            "('d1.test.local', 'KelmDepotserver'), ('c1.test.local', 'KelmClient'), ('c2.test.local', 'KelmClient')");
    // No column names are given, so the values must follow the table's column order. Each value is
    // a JSON list, here with d1 as the depot of both clients; the product rows of the fallback
    // test are placed on that same depot.
    execute("INSERT INTO `CONFIG_STATE` VALUES ('clientconfig.depot.id', 'c1.test.local', '[\"d1.test.local\"]'), "
            "('clientconfig.depot.id', 'c2.test.local', '[\"d1.test.local\"]')");
  }
  // googletest runs this even after a skipped SetUp. An empty prefix then means redis was not
  // reached, and the redis part is left out. The base TearDown comes last, the reverse of the
  // set-up order.
  void TearDown() override {
    if (!redis_prefix_.empty()) {
      redis::testing::delete_test_keys(redis_prefix_);
      redis::set_redis_settings({});
    }
    FamilyDatabase::TearDown();
  }

  // Arguments are taken by value and moved on, so a caller can pass the same stored list twice, as
  // the table of generated ids does.
  Value call(std::string_view method, List args = {}, Map kwargs = {}) {
    return backend().call(method, std::move(args), std::move(kwargs));
  }
  // The expected strings compared with this result fix the order of the keys as well as the
  // values. A call without a result reads "null", and a text result keeps its quotes.
  std::string json(std::string_view method, List args = {}, Map kwargs = {}) {
    return json_encode(call(method, std::move(args), std::move(kwargs)));
  }
  // Keeps the order of the list, so comparing the result with a vector also checks the sorting.
  std::vector<std::string> texts(const Value& list) {
    std::vector<std::string> out;
    for (const Value& value : list.as_list()) out.push_back(kelm::types::to_text(value));
    return out;
  }
  // Contract "k", licences "l2" (volume, 2) and "l3" (retail, 3) in pool "p", "l2" also in "q".
  void seed_pools() {
    // The order matters: a licence names its contract, and a membership names a licence and a
    // pool. Only p holds a product, "office", and l3 is the one member without a key; both facts
    // are relied on by the tests.
    call("createLicenseContract", {"k"});
    call("createSoftwareLicense", {"l2", "k", "volume", 2});
    call("createSoftwareLicense", {"l3", "k", "retail", 3});
    call("createLicensePool", {"p", "pool p", List{"office"}});
    call("createLicensePool", {"q", "pool q"});
    call("addSoftwareLicenseToLicensePool", {"l2", "p", "KEY-2"});
    call("addSoftwareLicenseToLicensePool", {"l3", "p"});
    call("addSoftwareLicenseToLicensePool", {"l2", "q", "KEY-Q"});
  }

  std::string redis_prefix_;
};

TEST_F(LegacyLicensesTest, GeneratedIdsOfEachKindAreUniqueAlsoWhenCreatedConcurrently) {
  // Three groups: the prefix of the kind, the time to the second and a counter, as in
  // "p_2024-01-02_10:11:12_0".
  const std::regex form(R"(([clp])_(\d{4}-\d\d-\d\d_\d\d:\d\d:\d\d)_(\d+))");
  struct Row {
    const char* method;
    List args;
    const char* prefix;
    const char* idents;
  };
  // The licence row needs an existing contract. Its empty first argument asks for a generated id,
  // while the other two rows pass no arguments at all.
  call("createLicenseContract", {"k"});
  const Row table[] = {{"createLicenseContract", {}, "c", "getLicenseContractIds_list"},
                       {"createSoftwareLicense", {"", "k"}, "l", "getSoftwareLicenseIds_list"},
                       {"createLicensePool", {}, "p", "getLicensePoolIds_list"}};
  for (const Row& row : table) {
    const std::string first = call(row.method, row.args).as_string();
    const std::string second = call(row.method, row.args).as_string();
    std::smatch a;
    std::smatch b;
    ASSERT_TRUE(std::regex_match(first, a, form)) << first;
    ASSERT_TRUE(std::regex_match(second, b, form)) << second;
    EXPECT_EQ(a[1].str(), row.prefix);
    // Within one second the counter goes on; in the next second it starts again from 0.
    if (a[2] == b[2]) {
      // Expecting 0 for each kind, even if the previous row ran within the same second, means that
      // the kinds count separately. The check is skipped when the two calls fall into different
      // seconds, so the test does not depend on timing.
      EXPECT_EQ(a[3].str(), "0");
      EXPECT_EQ(b[3].str(), "1");
    }
    // A superset, not equality, because the contract list also holds "k".
    EXPECT_THAT(texts(call(row.idents)), ::testing::IsSupersetOf({first, second})) << row.method;
  }

  // Two callers creating pools at once keep every pool.
  std::vector<std::string> created[2];
  // An exception leaving a thread function would end the whole process, so its text is stored and
  // checked after the join. Each thread writes only to its own slot of both arrays, which is why
  // no lock is needed.
  std::string failures[2];
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    // The index is captured by value, since the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      try {
        for (int n = 0; n < 4; ++n) created[i].push_back(call("createLicensePool").as_string());
      } catch (const std::exception& error) {
        failures[i] = error.what();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures[0] + failures[1], "");
  // The set drops duplicates, so 8 entries prove that 2 threads with 4 pools each got 8 different
  // ids.
  std::set<std::string> all(created[0].begin(), created[0].end());
  all.insert(created[1].begin(), created[1].end());
  EXPECT_EQ(all.size(), 8u);
  // 8 pools from the threads and 2 from the table make 10. The backslash keeps LIKE from reading
  // the underscore as a wildcard.
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM `LICENSE_POOL` WHERE `licensePoolId` LIKE 'p\\_%'"), Rows{R"({"n":10})"});
}

TEST_F(LegacyLicensesTest, ContractsAsTheirLegacyMaps) {
  // The id comes back in lower case, the time of day is cut from the conclusion date, and the
  // empty notification date is shown as "0000-00-00".
  EXPECT_EQ(json("createLicenseContract", {"Contract1", "Vendor", "2024-01-02 10:11:12", "", "2030-12-31", "n"}),
            R"("contract1")");
  EXPECT_EQ(json("getLicenseContract_hash", {"contract1"}),
            R"({"licenseContractId":"contract1","description":"","notes":"n","partner":"Vendor",)"
            R"("conclusionDate":"2024-01-02","notificationDate":"0000-00-00","expirationDate":"2030-12-31"})");
  EXPECT_EQ(texts(call("getLicenseContractIds_list")), texts(call("licenseContract_getIdents")));
  EXPECT_EQ(call("getLicenseContracts_listOfHashes").as_list().size(), 1u);
  EXPECT_EQ(failure_text([&] { call("getLicenseContract_hash", {"none"}); }),
            "BackendMissingDataError: License contract 'none' does not exist");
  // Deleting twice gives null both times: a missing contract is an error when read, but not when
  // deleted.
  EXPECT_EQ(json("deleteLicenseContract", {"contract1"}), "null");
  EXPECT_EQ(json("deleteLicenseContract", {"contract1"}), "null");
  EXPECT_EQ(json("getLicenseContractIds_list"), "[]");
}

TEST_F(LegacyLicensesTest, SoftwareLicencesOfEachTypeWord) {
  call("createLicenseContract", {"k"});
  struct Row {
    const char* type;
    const char* stored_class;
    const char* maximum;
  };
  // The type word is matched without regard to case, and an empty word means a volume licence. No
  // maximum is passed, so each row expects the default of 1.
  const Row table[] = {{"RETAIL", "RetailSoftwareLicense", "1"},
                       {"", "VolumeSoftwareLicense", "1"},
                       {"oem", "OEMSoftwareLicense", "1"},
                       {"Concurrent", "ConcurrentSoftwareLicense", "1"}};
  int n = 0;
  for (const Row& row : table) {
    // Sent as "L1" and stored as "l1". The numbers follow the table, so l3, used further down, is
    // the OEM licence.
    const std::string id = fmt::format("L{}", ++n);
    EXPECT_EQ(call("createSoftwareLicense", {id, "k", row.type}), Value(fmt::format("l{}", n)));
    EXPECT_EQ(rows(fmt::format("SELECT `type`, `maxInstallations` AS m FROM `SOFTWARE_LICENSE` WHERE "
                               "`softwareLicenseId` = 'l{}'", n)),
              Rows{fmt::format(R"({{"type":"{}","m":{}}})", row.stored_class, row.maximum)})
        << row.type;
  }
  EXPECT_EQ(failure_text([&] { call("createSoftwareLicense", {"bad", "k", "rental"}); }),
            "BackendBadValueError: Unknown license type 'rental'");
  // The unknown type must be refused before anything is written.
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM `SOFTWARE_LICENSE` WHERE `softwareLicenseId` = 'bad'"), Rows{R"({"n":0})"});

  // An OEM licence in two pools, one membership with a key.
  call("createLicensePool", {"pa"});
  call("createLicensePool", {"pb"});
  call("addSoftwareLicenseToLicensePool", {"l3", "pa", "KEY"});
  call("addSoftwareLicenseToLicensePool", {"l3", "pb"});
  // Both pools are listed, but licenseKeys holds only "pa", because the membership in "pb" has no
  // key.
  EXPECT_EQ(json("getSoftwareLicense_hash", {"l3"}),
            R"({"softwareLicenseId":"l3","licenseContractId":"k","maxInstallations":1,"boundToHost":"",)"
            R"("expirationDate":"0000-00-00","licenseType":"OEM","licensePoolIds":["pa","pb"],"licenseKeys":{"pa":"KEY"}})");
  EXPECT_EQ(texts(call("getSoftwareLicenseIds_list")), (std::vector<std::string>{"l1", "l2", "l3", "l4"}));
  EXPECT_EQ(call("getSoftwareLicenses_listOfHashes").as_list().size(), 4u);

  // Deleting a licence that is still a member fails; with removeFromPools it goes.
  EXPECT_NE(failure_text([&] { call("deleteSoftwareLicense", {"l3"}); }), "<no error>");
  // The second argument takes the licence out of pa and pb first, so both membership rows are gone
  // afterwards.
  call("deleteSoftwareLicense", {"l3", true});
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM `SOFTWARE_LICENSE_TO_LICENSE_POOL`"), Rows{R"({"n":0})"});
  EXPECT_EQ(texts(call("getSoftwareLicenseIds_list")), (std::vector<std::string>{"l1", "l2", "l4"}));
}

TEST_F(LegacyLicensesTest, PoolsTheirProductsAndInventoriedSoftware) {
  // The software has to be inventoried before the pool is created, because a pool's
  // windowsSoftwareIds are looked up among these entries.
  call("auditSoftware_insertObject", {Map{{"type", "AuditSoftware"}, {"name", "Office"}, {"version", "16"},
                                          {"subVersion", ""}, {"language", ""}, {"architecture", "x64"},
                                          {"windowsSoftwareId", "{office-16}"}}});
  call("auditSoftware_insertObject", {Map{{"type", "AuditSoftware"}, {"name", "Viewer"}, {"version", "1"},
                                          {"subVersion", ""}, {"language", ""}, {"architecture", "x64"},
                                          {"windowsSoftwareId", "{viewer}"}}});
  // "{unknown}" matches no inventoried software and is left out without an error, so the pool
  // shows only "{office-16}".
  EXPECT_EQ(json("createLicensePool", {"P1", "office", List{"office"}, List{"{office-16}", "{unknown}"}}), R"("p1")");
  EXPECT_EQ(json("getLicensePool_hash", {"p1"}),
            R"({"licensePoolId":"p1","description":"office","productIds":["office"],"windowsSoftwareIds":["{office-16}"]})");
  EXPECT_EQ(json("getLicensePoolIds_list"), R"(["p1"])");

  call("addProductIdsToLicensePool", {List{"office", "Word"}, "p1"});
  // A single id may be given as plain text instead of a list. "office" and "word" are each added
  // although already there or just added, and still appear once.
  call("addProductIdsToLicensePool", {"word", "p1"});
  EXPECT_EQ(json("getLicensePool_hash", {"p1"}).find(R"("productIds":["office","word"])") != std::string::npos, true)
      << json("getLicensePool_hash", {"p1"});
  // "missing" is not in the pool; removing it is no error, and "office" still goes.
  call("removeProductIdsFromLicensePool", {List{"office", "missing"}, "p1"});
  EXPECT_EQ(json("getLicensePools_listOfHashes"),
            R"([{"licensePoolId":"p1","description":"office","productIds":["word"],"windowsSoftwareIds":["{office-16}"]}])");

  // This replaces the ids instead of adding to them: "{office-16}" is gone afterwards, and the
  // empty list below clears the rest.
  call("setWindowsSoftwareIdsToLicensePool", {List{"{viewer}"}, "p1"});
  EXPECT_THAT(json("getLicensePool_hash", {"p1"}), ::testing::HasSubstr(R"("windowsSoftwareIds":["{viewer}"])"));
  call("setWindowsSoftwareIdsToLicensePool", {List{}, "p1"});
  EXPECT_THAT(json("getLicensePool_hash", {"p1"}), ::testing::HasSubstr(R"("windowsSoftwareIds":[])"));
  // Unlike an unknown software or product id, an unknown pool is an error for all three methods.
  for (const char* method : {"addProductIdsToLicensePool", "removeProductIdsFromLicensePool", "setWindowsSoftwareIdsToLicensePool"}) {
    EXPECT_EQ(failure_text([&] { call(method, {List{"x"}, "none"}); }),
              "BackendMissingDataError: License pool 'none' does not exist")
        << method;
  }
  EXPECT_EQ(failure_text([&] { call("getLicensePool_hash", {"none"}); }),
            "BackendMissingDataError: License pool 'none' does not exist");
}

TEST_F(LegacyLicensesTest, PoolIdsOfProductsAndDeletionOfPoolsWithTheirLicences) {
  seed_pools();
  // The product id is enough to find p, although "{anything}" belongs to no pool.
  EXPECT_EQ(json("getLicensePoolId", {"office", "{anything}"}), R"("p")");
  // With "office" in both pools the answer is ambiguous, and the method reports that instead of
  // picking one.
  call("addProductIdsToLicensePool", {"office", "q"});
  EXPECT_EQ(failure_text([&] { call("getLicensePoolId", {"office"}); }),
            "LicenseConfigurationError: Multiple license pools for product id 'office', windowsSoftwareId '' found");

  // p's licences go with it, with their usages; l2 is also in q, so the deletion stops there.
  call("setSoftwareLicenseUsage", {"c1.test.local", "p", "l3"});
  EXPECT_NE(failure_text([&] { call("deleteLicensePool", {"p", true}); }), "<no error>");
  // Removing a membership that is already gone is accepted, hence the repeated call.
  call("removeSoftwareLicenseFromLicensePool", {"l2", "q"});
  call("removeSoftwareLicenseFromLicensePool", {"l2", "q"});
  // The failed attempt is not rolled back: l2 is already out of p, so this time only l3 is left to
  // be deleted with the pool.
  call("deleteLicensePool", {"p", true});
  EXPECT_EQ(json("getLicensePoolIds_list"), R"(["q"])");
  // l2 left p before its own deletion failed; it stays, in no pool.
  EXPECT_EQ(json("getSoftwareLicenseIds_list"), R"(["l2"])");
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM `LICENSE_ON_CLIENT`"), Rows{R"({"n":0})"});
  // q has no members any more, so it can be deleted without the flag.
  call("deleteLicensePool", {"q"});
  EXPECT_EQ(json("getLicensePoolIds_list"), "[]");
}

TEST_F(LegacyLicensesTest, UsagesKeysAndStatistics) {
  seed_pools();
  // The key of the usage created, then the same usage again.
  EXPECT_EQ(json("getAndAssignSoftwareLicenseKey", {"c1.test.local", "p"}), json("getLicenseKey", {"office", "c1.test.local"}));
  // One call names pool p, the other reaches it through "office"; together they must leave a
  // single usage row.
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM `LICENSE_ON_CLIENT`"), Rows{R"({"n":1})"});
  const Value usage = call("getOrCreateSoftwareLicenseUsage_hash", {"c1.test.local", "p"});
  // This map uses the stored field name clientId, whereas the legacy usage maps below call the
  // same host hostId.
  EXPECT_EQ(usage.as_map().at("clientId"), Value("c1.test.local"));
  EXPECT_EQ(usage.as_map().at("type"), Value("LicenseOnClient"));

  // Statistics: maxima 2 + 3, one usage in p; l2's pool q has none yet.
  EXPECT_EQ(json("getLicenseStatistics_hash"),
            R"({"p":{"licenses":2,"used_by":["c1.test.local"],"usageCount":1,"maxInstallations":5,)"
            R"("remainingInstallations":4},"q":{"licenses":1,"used_by":[],"usageCount":0,"maxInstallations":2,)"
            R"("remainingInstallations":1}})");
  // Taken through q, this usage also lowers p, from 4 to 5 - 2 = 3, since l2 belongs to both pools
  // and its usages count in each. That is also why q had only 2 - 1 = 1 left above with no usage
  // of its own.
  call("setSoftwareLicenseUsage", {"c2.test.local", "q", "l2", "", "note"});
  EXPECT_THAT(json("getLicenseStatistics_hash"), ::testing::HasSubstr(R"("remainingInstallations":3})"));
  // A maximum of 0 stands for unlimited, and one such licence turns the sums of its whole pool
  // into "infinite".
  call("createSoftwareLicense", {"l0", "k", "volume", 0});
  call("addSoftwareLicenseToLicensePool", {"l0", "p"});
  EXPECT_THAT(json("getLicenseStatistics_hash"),
              ::testing::HasSubstr(R"("maxInstallations":"infinite","remainingInstallations":"infinite")"));

  // Value(...) marks the host list as one argument, so that the braces cannot be read as the
  // argument list itself.
  EXPECT_EQ(json("getSoftwareLicenseUsages_listOfHashes", {Value(List{"c2.test.local"})}),
            R"([{"softwareLicenseId":"l2","licensePoolId":"q","hostId":"c2.test.local","licenseKey":"","notes":"note",)"
            R"("type":"LicenseOnClient"}])");
  EXPECT_EQ(call("getSoftwareLicenseUsages_listOfHashes").as_list().size(), 2u);
  // Only the three identifying fields are returned, without key or notes. This is the third usage,
  // the second one for c2.
  EXPECT_EQ(json("setSoftwareLicenseUsage", {"c2.test.local", "p", "l3"}),
            R"({"hostId":"c2.test.local","softwareLicenseId":"l3","licensePoolId":"p"})");

  // An empty host list deletes nothing; one host loses its usages in every pool.
  call("deleteAllSoftwareLicenseUsages", {Value(List{})});
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM `LICENSE_ON_CLIENT`"), Rows{R"({"n":3})"});
  call("deleteAllSoftwareLicenseUsages", {Value(List{"c2.test.local"})});
  // c2 loses its usages in q and p, and the row of c1 remains.
  EXPECT_EQ(rows("SELECT `clientId` FROM `LICENSE_ON_CLIENT`"), Rows{R"({"clientId":"c1.test.local"})"});
}

TEST_F(LegacyLicensesTest, LicenceKeyFallsBackToTheProductProperty) {
  // Neither product is put into a pool, and only "office" gets the property, so the two differ in
  // nothing but the fallback.
  execute("INSERT INTO `PRODUCT` (`productId`, `productVersion`, `packageVersion`, `type`) VALUES "
          "('office', '1.0', '1', 'LocalbootProduct'), ('viewer', '1.0', '1', 'LocalbootProduct')");
  execute("INSERT INTO `PRODUCT_ON_DEPOT` (`productId`, `productVersion`, `packageVersion`, `depotId`, `productType`) "
          "VALUES ('office', '1.0', '1', 'd1.test.local', 'LocalbootProduct'), "
          "('viewer', '1.0', '1', 'd1.test.local', 'LocalbootProduct')");
  execute("INSERT INTO `PRODUCT_PROPERTY` (`productId`, `productVersion`, `packageVersion`, `propertyId`, `type`, "
          "`editable`, `multiValue`) VALUES ('office', '1.0', '1', 'productkey', 'UnicodeProductProperty', 1, 0)");
  execute("INSERT INTO `PRODUCT_PROPERTY_STATE` (`productId`, `propertyId`, `objectId`, `values`) VALUES "
          "('office', 'productkey', 'c1.test.local', '[\"FROM-PROPERTY\"]')");
  // The empty pool id leaves the product to decide. No pool holds "office", so the key comes from
  // the property value stored for c1.
  EXPECT_EQ(json("getAndAssignSoftwareLicenseKey", {"c1.test.local", "", "office"}), R"("FROM-PROPERTY")");
  // "viewer" has neither pool nor property, so the missing pool is reported as the error.
  EXPECT_EQ(failure_text([&] { call("getLicenseKey", {"viewer", "c1.test.local"}); }),
            "LicenseConfigurationError: No license pool for product id 'viewer', windowsSoftwareId '' found");
}

}  // namespace
}  // namespace vozarerid::backend::legacy_methods
