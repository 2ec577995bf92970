#include "server/backend/objects/licenses/licenses.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "common/exceptions/errors.hpp"
#include "server/backend/framework/family_test_support.hpp"
#include "server/backend/mysql/errors.hpp"
#include "server/backend/objects/audit/audit_software.hpp"

namespace vozarerid::backend::rpc {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

// The session of a client: plain entries, bound to its host.
class ClientAccess : public acl::PlainAccess {
 public:
  explicit ClientAccess(std::string host_id) : host_id_(std::move(host_id)) {}
  std::optional<std::string> get_client_id(const acl::CallContext&) const override { return host_id_; }

 private:
  std::string host_id_;
};


class LicenseTest : public testing::FamilyDatabase {
 protected:
  void SetUp() override {
    FamilyDatabase::SetUp();
    if (IsSkipped()) return;
    register_all(make_backend({}));
    execute("INSERT INTO `HOST` (`hostId`, `type`) VALUES ('a.test.local', 'KelmClient'), "
            "('b.test.local', 'KelmClient'), ('c.test.local', 'KelmClient')");
    execute("INSERT INTO `LICENSE_CONTRACT` (`licenseContractId`, `type`) VALUES ('k1', 'LicenseContract')");
  }
  static void register_all(testing::TestBackend& backend) {
    register_license_contract_methods(backend, backend.registry());
    register_software_license_methods(backend, backend.registry());
    register_license_pool_methods(backend, backend.registry());
    register_software_license_to_license_pool_methods(backend, backend.registry());
    register_license_on_client_methods(backend, backend.registry());
    register_audit_software_methods(backend, backend.registry());
    register_audit_software_to_license_pool_methods(backend, backend.registry());
  }
  Value call(std::string_view method, List args = {}, Map kwargs = {}) {
    return backend().call(method, std::move(args), std::move(kwargs));
  }

  // A pool, and a retail licence (with its membership and key) per entry of `licenses`.
  struct License {
    std::string id;
    int max = 1;
    std::string key = "";
    std::string bound = "";
  };
  void pool(const std::string& id, List product_ids, const std::vector<License>& licenses) {
    call("licensePool_create", {id, Value(), Value(std::move(product_ids))});
    for (const License& license : licenses) {
      call("softwareLicense_createRetail", {license.id, "k1", license.max,
                                            license.bound.empty() ? Value() : Value(license.bound)});
      call("softwareLicenseToLicensePool_create", {license.id, id, license.key});
    }
  }
  std::vector<std::string> usages() {
    return rows("SELECT `softwareLicenseId`, `licensePoolId`, `clientId`, `licenseKey` FROM `LICENSE_ON_CLIENT` "
                "ORDER BY `clientId`, `softwareLicenseId`");
  }
};

TEST_F(LicenseTest, PoolProductIdsAreValueRows) {
  pool("p1", {"b", "a"}, {});
  const Value read = call("licensePool_getObjects", {}, {{"id", "p1"}});
  ASSERT_EQ(read.as_list().size(), 1u);
  EXPECT_EQ(*read.as_list()[0].as_map().find("productIds"), Value(List{"a", "b"}));

  // Only the product ids that matched the filter come back; the ident is listed once.
  const Value filtered = call("licensePool_getObjects", {}, {{"productIds", "a"}});
  ASSERT_EQ(filtered.as_list().size(), 1u);
  EXPECT_EQ(*filtered.as_list()[0].as_map().find("productIds"), Value(List{"a"}));
  EXPECT_EQ(call("licensePool_getIdents"), Value(List{"p1"}));
  EXPECT_EQ(call("licensePool_getIdents", {}, {{"productIds", List{"a", "b"}}}), Value(List{"p1"}));

  call("licensePool_updateObject", {Map{{"type", "LicensePool"}, {"id", "p1"}, {"description", "d"}}});
  call("licensePool_updateObjects", {Value(List{Map{{"type", "LicensePool"}, {"id", "p1"}, {"description", "e"}}})});
  EXPECT_THAT(rows("SELECT `productId` FROM `PRODUCT_ID_TO_LICENSE_POOL` ORDER BY 1"),
              ElementsAre(R"({"productId":"a"})", R"({"productId":"b"})"));
  call("licensePool_updateObject", {Map{{"type", "LicensePool"}, {"id", "p1"}, {"productIds", List{"c"}}}});
  EXPECT_THAT(rows("SELECT `productId` FROM `PRODUCT_ID_TO_LICENSE_POOL`"), ElementsAre(R"({"productId":"c"})"));
  // An update of a missing pool writes no product ids.
  call("licensePool_updateObject", {Map{{"type", "LicensePool"}, {"id", "p9"}, {"productIds", List{"x"}}}});
  call("licensePool_insertObject", {Map{{"type", "LicensePool"}, {"id", "p1"}}});
  EXPECT_THAT(rows("SELECT `productId` FROM `PRODUCT_ID_TO_LICENSE_POOL`"), IsEmpty());
  EXPECT_THAT(rows("SELECT `licensePoolId`, `description` FROM `LICENSE_POOL`"),
              ElementsAre(R"({"licensePoolId":"p1","description":""})"));
}

TEST_F(LicenseTest, AFailingPoolWriteKeepsTheProductIds) {
  pool("p1", {"a", "b"}, {});
  // A product id the table refuses: the insert fails after the pool's product ids were deleted,
  // and the rollback before the unlock brings them back.
  execute("ALTER TABLE `PRODUCT_ID_TO_LICENSE_POOL` ADD CONSTRAINT `refused` CHECK (`productId` <> 'refused')");
  const Map broken{{"type", "LicensePool"}, {"id", "p1"}, {"description", "new"}, {"productIds", List{"c", "refused"}}};
  EXPECT_THROW(call("licensePool_updateObject", {broken}), mysql::DatabaseError);
  EXPECT_THROW(call("licensePool_createObjects",
                    {Value(List{Map{{"type", "LicensePool"}, {"id", "p2"}, {"productIds", List{"z"}}}, broken})}),
               mysql::DatabaseError);
  EXPECT_THAT(rows("SELECT `licensePoolId`, `productId` FROM `PRODUCT_ID_TO_LICENSE_POOL` ORDER BY 2"),
              ElementsAre(R"({"licensePoolId":"p1","productId":"a"})", R"({"licensePoolId":"p1","productId":"b"})"));
  EXPECT_THAT(rows("SELECT `licensePoolId`, `description` FROM `LICENSE_POOL`"),
              ElementsAre(R"({"licensePoolId":"p1","description":""})"));
}

TEST_F(LicenseTest, LicenceKinds) {
  call("softwareLicense_createOEM", {"oem", "k1", 5});
  call("softwareLicense_createRetail", {"retail", "k1"});
  call("softwareLicense_createVolume", {"volume", "k1", 0, "a.test.local"});
  call("softwareLicense_createConcurrent", {"concurrent", "k1", 3});
  EXPECT_THAT(rows("SELECT `softwareLicenseId`, `type`, `maxInstallations`, `boundToHost` FROM `SOFTWARE_LICENSE` "
                   "ORDER BY 1"),
              ElementsAre(R"({"softwareLicenseId":"concurrent","type":"ConcurrentSoftwareLicense","maxInstallations":3,"boundToHost":null})",
                          R"({"softwareLicenseId":"oem","type":"OEMSoftwareLicense","maxInstallations":1,"boundToHost":null})",
                          R"({"softwareLicenseId":"retail","type":"RetailSoftwareLicense","maxInstallations":1,"boundToHost":null})",
                          R"({"softwareLicenseId":"volume","type":"VolumeSoftwareLicense","maxInstallations":0,"boundToHost":"a.test.local"})"));
  // An OEM licence built from a request always allows one installation.
  call("softwareLicense_updateObject",
       {Map{{"type", "OEMSoftwareLicense"}, {"id", "oem"}, {"licenseContractId", "k1"}, {"maxInstallations", 2}}});
  EXPECT_EQ(count("SELECT `maxInstallations` FROM `SOFTWARE_LICENSE` WHERE `softwareLicenseId` = 'oem'"), 1);
  // A missing contract: the foreign key refuses, the whole call is rolled back.
  EXPECT_THROW(call("softwareLicense_createObjects",
                    {Value(List{Map{{"type", "RetailSoftwareLicense"}, {"id", "r2"}, {"licenseContractId", "k1"}},
                          Map{{"type", "RetailSoftwareLicense"}, {"id", "r3"}, {"licenseContractId", "k9"}}})}),
               mysql::DatabaseError);
  EXPECT_EQ(count("SELECT COUNT(*) FROM `SOFTWARE_LICENSE` WHERE `softwareLicenseId` = 'r2'"), 0);
}

TEST_F(LicenseTest, DeletesRefuseWhileDependantsRemain) {
  pool("p1", {"a"}, {{"l1"}});
  call("auditSoftwareToLicensePool_create", {"sw", "1", "", "", "", "p1"});
  call("licenseOnClient_create", {"l1", "p1", "a.test.local"});
  const struct {
    std::string method;
    List args;
  } refused[] = {{"licenseContract_delete", {"k1"}},
                 {"softwareLicense_delete", {"l1"}},
                 {"licensePool_delete", {"p1"}},
                 {"softwareLicenseToLicensePool_delete", {"l1", "p1"}}};
  for (const auto& c : refused) {
    EXPECT_THROW(call(c.method, c.args), mysql::DatabaseError) << c.method;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM `PRODUCT_ID_TO_LICENSE_POOL`"), 1);

  call("licenseOnClient_delete", {"l1", "p1", "a.test.local"});
  call("softwareLicenseToLicensePool_delete", {"l1", "p1"});
  call("licensePool_delete", {"p1"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM `PRODUCT_ID_TO_LICENSE_POOL`"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM `AUDIT_SOFTWARE_TO_LICENSE_POOL`"), 0);
  // By id alone, whatever the contract.
  execute("INSERT INTO `LICENSE_CONTRACT` (`licenseContractId`, `type`) VALUES ('k2', 'LicenseContract')");
  call("softwareLicense_createRetail", {"l2", "k2"});
  call("softwareLicense_delete", {Value(List{"l1", "l2"})});
  EXPECT_EQ(count("SELECT COUNT(*) FROM `SOFTWARE_LICENSE`"), 0);
  call("licenseContract_delete", {Value(List{"k1", "k2"})});
  EXPECT_EQ(count("SELECT COUNT(*) FROM `LICENSE_CONTRACT`"), 0);
}

TEST_F(LicenseTest, UsagesOfMissingPoolsAreRefused) {
  pool("p1", {}, {{"l1"}});
  EXPECT_THROW(call("licenseOnClient_createObjects",
                    {Value(List{Map{{"softwareLicenseId", "l1"}, {"licensePoolId", "p1"}, {"clientId", "a.test.local"}},
                          Map{{"softwareLicenseId", "l1"}, {"licensePoolId", "p2"}, {"clientId", "b.test.local"}}})}),
               mysql::DatabaseError);
  EXPECT_THAT(usages(), IsEmpty());
}

TEST_F(LicenseTest, GetOrCreateObject) {
  const struct Case {
    std::string label;
    std::vector<std::string> setup;
    Map kwargs;
    std::string result;  // the usage as JSON, or the error text
    std::vector<std::string> usages_after = {};
  } cases[] = {
      {"by pool", {}, {{"clientId", "a.test.local"}, {"licensePoolId", "p1"}},
       R"({"softwareLicenseId":"l1","licensePoolId":"p1","clientId":"a.test.local","licenseKey":"K1","notes":""})"},
      {"by product id, which wins over the Windows software id", {},
       {{"clientId", "a.test.local"}, {"productId", "prod1"}, {"windowsSoftwareId", "nowhere"}},
       R"({"softwareLicenseId":"l1","licensePoolId":"p1","clientId":"a.test.local","licenseKey":"K1","notes":""})"},
      {"by Windows software id, two products mapped to one pool",
       {"INSERT INTO `SOFTWARE` (`name`, `version`, `subVersion`, `language`, `architecture`, `windowsSoftwareId`) "
        "VALUES ('sw', '1', '', '', 'x64', 'win1'), ('sw', '2', '', '', 'x64', 'win1')",
        "INSERT INTO `AUDIT_SOFTWARE_TO_LICENSE_POOL` VALUES ('p1', 'sw', '1', '', '', 'x64'), ('p1', 'sw', '2', '', '', 'x64')"},
       {{"clientId", "a.test.local"}, {"windowsSoftwareId", "win1"}},
       R"({"softwareLicenseId":"l1","licensePoolId":"p1","clientId":"a.test.local","licenseKey":"K1","notes":""})"},
      {"bound licence for its host even when exhausted",
       {"INSERT INTO `SOFTWARE_LICENSE` VALUES ('l0', 'k1', 'RetailSoftwareLicense', 'c.test.local', 1, NULL)",
        "INSERT INTO `SOFTWARE_LICENSE_TO_LICENSE_POOL` VALUES ('l0', 'p1', 'K0'), ('l0', 'p2', 'K0')",
        "INSERT INTO `LICENSE_ON_CLIENT` VALUES ('l0', 'p2', 'b.test.local', 'K0', '')"},
       {{"clientId", "c.test.local"}, {"licensePoolId", "p1"}},
       R"({"softwareLicenseId":"l0","licensePoolId":"p1","clientId":"c.test.local","licenseKey":"K0","notes":""})"},
      {"a licence bound to another host is not given",
       {"INSERT INTO `SOFTWARE_LICENSE` VALUES ('l0', 'k1', 'RetailSoftwareLicense', 'c.test.local', 0, NULL)",
        "INSERT INTO `SOFTWARE_LICENSE_TO_LICENSE_POOL` VALUES ('l0', 'p2', 'K0')"},
       {{"clientId", "a.test.local"}, {"licensePoolId", "p2"}},
       "LicenseMissingError: No license available for pool 'p2' and client 'a.test.local', or all remaining licenses "
       "are bound to a different host."},
      {"a licence used through another pool counts", 
       {"INSERT INTO `SOFTWARE_LICENSE_TO_LICENSE_POOL` VALUES ('l1', 'p2', '')",
        "INSERT INTO `LICENSE_ON_CLIENT` VALUES ('l1', 'p1', 'a.test.local', 'K1', '')"},
       {{"clientId", "b.test.local"}, {"licensePoolId", "p2"}},
       "LicenseMissingError: No license available for pool 'p2' and client 'b.test.local', or all remaining licenses "
       "are bound to a different host."},
      {"maxInstallations 0 serves every client; a key of another licence is drawn",
       {"INSERT INTO `SOFTWARE_LICENSE` VALUES ('l0', 'k1', 'VolumeSoftwareLicense', NULL, 0, NULL)",
        "INSERT INTO `SOFTWARE_LICENSE_TO_LICENSE_POOL` VALUES ('l0', 'p2', ''), ('l1', 'p2', 'K2')",
        "INSERT INTO `LICENSE_ON_CLIENT` VALUES ('l1', 'p1', 'a.test.local', 'K1', '')",
        "INSERT INTO `LICENSE_ON_CLIENT` VALUES ('l0', 'p2', 'b.test.local', 'K2', '')"},
       {{"clientId", "c.test.local"}, {"licensePoolId", "p2"}},
       R"({"softwareLicenseId":"l0","licensePoolId":"p2","clientId":"c.test.local","licenseKey":"K2","notes":""})"},
      {"the existing usage is returned unchanged",
       {"INSERT INTO `LICENSE_ON_CLIENT` VALUES ('l1', 'p1', 'a.test.local', 'OLD', 'n')"},
       {{"clientId", "a.test.local"}, {"licensePoolId", "p1"}},
       R"({"softwareLicenseId":"l1","licensePoolId":"p1","clientId":"a.test.local","licenseKey":"OLD","notes":"n"})",
       {R"({"softwareLicenseId":"l1","licensePoolId":"p1","clientId":"a.test.local","licenseKey":"OLD"})"}},
      {"exhausted pool", {"INSERT INTO `LICENSE_ON_CLIENT` VALUES ('l1', 'p1', 'a.test.local', 'K1', '')"},
       {{"clientId", "b.test.local"}, {"licensePoolId", "p1"}},
       "LicenseMissingError: No license available for pool 'p1' and client 'b.test.local', or all remaining licenses "
       "are bound to a different host."},
      {"empty pool", {}, {{"clientId", "a.test.local"}, {"licensePoolId", "p3"}}, "LicenseMissingError: No licenses in pool 'p3'"},
      {"missing pool", {}, {{"clientId", "a.test.local"}, {"licensePoolId", "p9"}},
       "LicenseConfigurationError: License pool 'p9' not found"},
      {"no pool of the product", {}, {{"clientId", "a.test.local"}, {"productId", "prod9"}},
       "LicenseConfigurationError: No license pool for product id 'prod9', windowsSoftwareId '' found"},
      {"several pools of the product", {"INSERT INTO `PRODUCT_ID_TO_LICENSE_POOL` VALUES ('p2', 'prod1')"},
       {{"clientId", "a.test.local"}, {"productId", "prod1"}},
       "LicenseConfigurationError: Multiple license pools for product id 'prod1', windowsSoftwareId '' found: ['p1', "
       "'p2']"},
      {"nothing to find the pool by", {}, {{"clientId", "a.test.local"}},
       "ValueError: You have to specify one of: licensePoolId, productId, windowsSoftwareId"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    execute("DELETE FROM `LICENSE_ON_CLIENT`");
    execute("DELETE FROM `SOFTWARE_LICENSE_TO_LICENSE_POOL`");
    execute("DELETE FROM `SOFTWARE_LICENSE`");
    execute("DELETE FROM `LICENSE_POOL`");
    execute("DELETE FROM `SOFTWARE`");
    pool("p1", {"prod1"}, {{"l1", 1, "K1"}});
    pool("p2", {}, {});
    pool("p3", {}, {});
    for (const std::string& sql : c.setup) execute(sql);
    const std::vector<std::string> before = usages();
    Value usage;
    std::string result = testing::failure_of([&] { usage = call("licenseOnClient_getOrCreateObject", {}, c.kwargs); });
    if (result == "<no error>") {
      // The fields of the transport form.
      Map fields;
      for (const auto& [key, value] : usage.as_map()) {
        if (key != "type" && key != "ident") fields.insert_or_assign(key, value);
      }
      result = kelm::types::json_encode(Value(fields));
    }
    EXPECT_EQ(result, c.result);
    if (!result.starts_with("{")) {
      EXPECT_EQ(usages(), before) << "nothing written";
    }
    if (!c.usages_after.empty()) {
      EXPECT_EQ(usages(), c.usages_after);
    }
  }
}

TEST_F(LicenseTest, AClientReceivesItsOwnUsage) {
  pool("p1", {}, {{"l1", 0}});
  testing::TestBackend client(mysql(), std::make_shared<ClientAccess>("b.test.local"));
  register_all(client);
  const Value usage = client.call("licenseOnClient_getOrCreateObject", {"a.test.local", "p1"});
  EXPECT_EQ(*usage.as_map().find("clientId"), Value("b.test.local"));
  EXPECT_THAT(usages(), ElementsAre(R"({"softwareLicenseId":"l1","licensePoolId":"p1","clientId":"b.test.local","licenseKey":""})"));
}

TEST_F(LicenseTest, TheLastLicenceGoesToOneClientOnly) {
  for (int round = 0; round < 5; ++round) {
    execute("DELETE FROM `LICENSE_ON_CLIENT`");
    execute("DELETE FROM `SOFTWARE_LICENSE_TO_LICENSE_POOL`");
    execute("DELETE FROM `SOFTWARE_LICENSE`");
    execute("DELETE FROM `LICENSE_POOL`");
    pool("p1", {}, {{"l1", 1, "K"}});
    std::atomic<int> granted{0};
    std::atomic<int> missing{0};
    auto request = [&](std::string client) {
      try {
        call("licenseOnClient_getOrCreateObject", {std::move(client), "p1"});
        ++granted;
      } catch (const kelm::exceptions::LicenseMissingError&) {
        ++missing;
      }
    };
    std::thread first(request, "a.test.local");
    std::thread second(request, "b.test.local");
    first.join();
    second.join();
    EXPECT_EQ(granted.load(), 1);
    EXPECT_EQ(missing.load(), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM `LICENSE_ON_CLIENT`"), 1);
  }
}

TEST_F(LicenseTest, FreeingUsagesAndThePoolSearch) {
  pool("p1", {"prod1"}, {{"l1", 0}, {"l2", 0}});
  pool("p2", {"prod2"}, {{"l3", 0}});
  execute("INSERT INTO `LICENSE_ON_CLIENT` VALUES ('l1', 'p1', 'a.test.local', '', ''), "
          "('l2', 'p1', 'a.test.local', '', ''), ('l3', 'p2', 'a.test.local', '', ''), ('l1', 'p1', 'b.test.local', '', '')");
  call("deleteSoftwareLicenseUsage", {"a.test.local"}, {{"productId", "prod1"}});
  EXPECT_THAT(rows("SELECT `softwareLicenseId`, `clientId` FROM `LICENSE_ON_CLIENT` ORDER BY 2"),
              ElementsAre(R"({"softwareLicenseId":"l3","clientId":"a.test.local"})",
                          R"({"softwareLicenseId":"l1","clientId":"b.test.local"})"));
  call("deleteSoftwareLicenseUsage", {"b.test.local", "l2", "p1"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM `LICENSE_ON_CLIENT`"), 2);
  call("deleteSoftwareLicenseUsage", {"b.test.local", "l1", "p1"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM `LICENSE_ON_CLIENT`"), 1);

  EXPECT_EQ(call("getLicensePoolId", {"prod2"}), Value("p2"));
  EXPECT_EQ(testing::failure_of([&] { call("deleteSoftwareLicenseUsage", {"a.test.local"}); }),
            "BackendBadValueError: Neither product id nor windows software id given.");
  execute("INSERT INTO `PRODUCT_ID_TO_LICENSE_POOL` VALUES ('p2', 'prod1')");
  EXPECT_EQ(testing::failure_of([&] { call("getLicensePoolId", {"prod1"}); }),
            "LicenseConfigurationError: Multiple license pools for product id 'prod1', windowsSoftwareId '' found");
  EXPECT_EQ(testing::failure_of([&] { call("getLicensePoolId", {"", "win9"}); }),
            "LicenseConfigurationError: No license pool for product id '', windowsSoftwareId 'win9' found");
}

}  // namespace
}  // namespace vozarerid::backend::rpc
