/*
 * Runs the three software method families against a test database and checks the stored rows with
 * plain SQL. The fixture registers the families on a backend and adds the hosts and the licence
 * pool that later rows refer to; the helper functions build the argument maps for products and
 * findings. The tests follow the differences between insert, create and update, the handling of
 * lists that fail part way, the limits of a caller restricted to one client, and what a delete
 * leaves behind.
 */
#include "server/backend/objects/audit/audit_software.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/exceptions/errors.hpp"
#include "server/backend/framework/family_test_support.hpp"
#include "server/backend/mysql/errors.hpp"
#include "server/backend/objects/licenses/licenses.hpp"

namespace vozarerid::backend::rpc {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

class AuditSoftwareTest : public testing::FamilyDatabase {
 protected:
  // A skip in the base SetUp only returns from that function, so it has to be checked again here
  // before the backend and the database are used.
  void SetUp() override {
    FamilyDatabase::SetUp();
    if (IsSkipped()) return;
    register_all(make_backend({}));
    // Findings name these hosts; a finding for a host without a row here is refused by the
    // database, which FindingLists relies on.
    execute("INSERT INTO `HOST` (`hostId`, `type`) VALUES ('a.test.local', 'KelmClient'), ('b.test.local', 'KelmClient')");
    execute("INSERT INTO `LICENSE_POOL` (`licensePoolId`, `type`) VALUES ('p1', 'LicensePool')");
  }
  // Static and given the backend as an argument, so that a test can also set up a second backend
  // with other access rights.
  static void register_all(testing::TestBackend& backend) {
    register_audit_software_methods(backend, backend.registry());
    register_audit_software_on_client_methods(backend, backend.registry());
    register_audit_software_to_license_pool_methods(backend, backend.registry());
  }
  Value call(std::string_view method, List args = {}, Map kwargs = {}) {
    return backend_->call(method, std::move(args), std::move(kwargs));
  }
  // Sorted by product name and then client, so that expectations can list the rows in a fixed
  // order.
  std::vector<std::string> findings() {
    return rows("SELECT `SOFTWARE`.`name`, `clientId`, `state` FROM `SOFTWARE_CONFIG` JOIN `SOFTWARE` USING (`software_id`) "
                "ORDER BY 1, 2");
  }
};

// Entries in extra replace the defaults, including type, which is how the pool tests turn a
// product map into an assignment.
Map software(std::string name, Map extra = {}) {
  Map map{{"type", "AuditSoftware"}, {"name", std::move(name)}, {"version", "1"}, {"subVersion", ""},
          {"language", "de"}, {"architecture", "x64"}};
  for (const auto& [key, value] : extra) map.insert_or_assign(key, value);
  return map;
}

// Type and clientId are set after extra has been merged, so extra cannot change them.
Map finding(std::string name, std::string client, Map extra = {}) {
  Map map = software(std::move(name), std::move(extra));
  map.insert_or_assign("type", "AuditSoftwareOnClient");
  map.insert_or_assign("clientId", std::move(client));
  return map;
}

TEST_F(AuditSoftwareTest, ProductWrites) {
  const std::string product = "SELECT `windowsSoftwareId`, `installSize`, `isOperatingSystem` FROM `SOFTWARE`";
  // The id is given as W1 and expected back as w1: it is stored in lower case.
  call("auditSoftware_insertObject", {software("sw", {{"windowsSoftwareId", "W1"}, {"installSize", 5}})});
  EXPECT_THAT(rows(product), ElementsAre(R"({"windowsSoftwareId":"w1","installSize":5,"isOperatingSystem":0})"));
  // An update touches only the fields it is given, so windowsSoftwareId stays.
  call("auditSoftware_updateObjects", {Value(List{software("sw", {{"installSize", 7}})})});
  EXPECT_THAT(rows(product), ElementsAre(R"({"windowsSoftwareId":"w1","installSize":7,"isOperatingSystem":0})"));
  // Inserting the same product again rewrites its one row and puts the fields left out back to
  // their defaults: the id becomes null and the size goes from 7 to 0.
  call("auditSoftware_insertObject", {software("sw")});
  EXPECT_THAT(rows(product), ElementsAre(R"({"windowsSoftwareId":null,"installSize":0,"isOperatingSystem":0})"));
  // A single update of an unknown product adds nothing, so the count stays at 1.
  call("auditSoftware_updateObject", {software("other", {{"installSize", 9}})});
  EXPECT_EQ(count("SELECT COUNT(*) FROM `SOFTWARE`"), 1);
}

// The keyword create offers the product's fields but not whether it is an operating system.
TEST_F(AuditSoftwareTest, CreateLeavesOutTheOperatingSystemFlag) {
  const std::vector<std::string> params = backend_->registry().describe_interface(false).at("auditSoftware_create").params;
  // A leading asterisk marks a parameter that may be left out. The five identifying values are
  // required, and the list of nine ends at installSize.
  EXPECT_THAT(params, ElementsAre("name", "version", "subVersion", "language", "architecture", "*windowsSoftwareId",
                                  "*windowsDisplayName", "*windowsDisplayVersion", "*installSize"));

  // Returns the message, or a marker if the call went through, so that a missing error shows up as
  // a readable mismatch. Exceptions other than TypeError are not caught and fail the test.
  const auto error_of = [&](const List& args, const Map& kwargs) {
    try {
      call("auditSoftware_create", args, kwargs);
    } catch (const kelm::exceptions::TypeError& error) {
      return std::string(error.what());
    }
    return std::string("<no error>");
  };
  const struct {
    std::string label;
    List args;
    Map kwargs;
    std::string error;
  } refused[] = {
      {"by name", {"os", "1", "", "de", "x64"}, {{"isOperatingSystem", true}},
       "auditSoftware_create() got an unexpected keyword argument 'isOperatingSystem'"},
      {"by position", {"os", "1", "", "de", "x64", Value(), Value(), Value(), 10, true}, {},
       "auditSoftware_create() takes 9 positional arguments but 10 were given"},
  };
  for (const auto& c : refused) EXPECT_EQ(error_of(c.args, c.kwargs), c.error) << c.label;
  EXPECT_EQ(count("SELECT COUNT(*) FROM `SOFTWARE`"), 0);

  // Nine positional values are the most the method takes; the last one, 10, lands in installSize.
  call("auditSoftware_create", {"os", "1", "", "de", "x64", "W9", Value(), Value(), 10});
  EXPECT_THAT(rows("SELECT `name`, `windowsSoftwareId`, `installSize`, `isOperatingSystem` FROM `SOFTWARE`"),
              ElementsAre(R"({"name":"os","windowsSoftwareId":"w9","installSize":10,"isOperatingSystem":0})"));
}

TEST_F(AuditSoftwareTest, FindingWrites) {
  // Product two is left out on purpose, so that the list below fails at its second finding.
  call("auditSoftware_createObjects", {Value(List{software("one"), software("three")})});
  // One by one: the first stays, the third is never reached.
  EXPECT_EQ(testing::failure_of([&] {
              call("auditSoftwareOnClient_createObjects",
                   {Value(List{finding("one", "a.test.local"), finding("two", "a.test.local"), finding("three", "a.test.local")})});
            }),
            "BackendReferentialIntegrityError: Software not found for <AuditSoftwareOnClient(name='two', version='1', "
            "subVersion='', language='de', architecture='x64', clientId='a.test.local')>");
  // The finding of one is kept although the call failed, and its state of 1 comes from the class
  // defaults of a create.
  EXPECT_THAT(findings(), ElementsAre(R"({"name":"one","clientId":"a.test.local","state":1})"));

  // Without create a missing product or row writes nothing and raises nothing.
  call("auditSoftwareOnClient_updateObject", {finding("two", "a.test.local")});
  // Product three is stored but has no finding on this client, so the single update returns
  // without adding a row.
  call("auditSoftwareOnClient_updateObject", {finding("three", "a.test.local", {{"state", 0}})});
  // updateObjects adds a row with the table's defaults; createObjects with the class defaults.
  call("auditSoftwareOnClient_updateObjects", {Value(List{finding("three", "a.test.local")})});
  call("auditSoftwareOnClient_createObjects", {Value(List{finding("three", "b.test.local")})});
  // This row exists, so the single update does take effect and moves its state from 1 to 0.
  call("auditSoftwareOnClient_updateObject", {finding("one", "a.test.local", {{"state", 0}, {"licenseKey", "K"}})});
  EXPECT_THAT(findings(), ElementsAre(R"({"name":"one","clientId":"a.test.local","state":0})",
                                      R"({"name":"three","clientId":"a.test.local","state":0})",
                                      R"({"name":"three","clientId":"b.test.local","state":1})"));
  EXPECT_THAT(rows("SELECT `licenseKey` FROM `SOFTWARE_CONFIG` WHERE `licenseKey` IS NOT NULL"),
              ElementsAre(R"({"licenseKey":"K"})"));
}

// A list of findings: a finding given twice, or one already stored, rewrites its row; a row that
// the server refuses in the middle of the list leaves nothing of the list.
TEST_F(AuditSoftwareTest, FindingLists) {
  List products;
  // The names run from sw000 to sw199, padded to three digits so that they sort in numeric order.
  for (int p = 0; p < 200; ++p) products.emplace_back(software(fmt::format("sw{:03}", p)));
  call("auditSoftware_createObjects", {Value(products)});
  call("auditSoftwareOnClient_createObjects", {Value(List{finding("sw000", "a.test.local", {{"licenseKey", "K0"}})})});

  // The list holds sw001 twice. Both entries end up in one row that has state 0 from the first and
  // licence key K1 from the second. The stored row of sw000 gains its binaryName and keeps key K0
  // and state 1, because a rewrite changes only the fields given.
  call("auditSoftwareOnClient_updateObjects",
       {Value(List{finding("sw001", "b.test.local", {{"state", 0}}), finding("sw000", "a.test.local", {{"binaryName", "b.exe"}}),
             finding("sw001", "b.test.local", {{"licenseKey", "K1"}})})});
  EXPECT_THAT(rows("SELECT `name`, `clientId`, `binaryName`, `licenseKey`, `state` FROM `SOFTWARE_CONFIG` JOIN `SOFTWARE` "
                   "USING (`software_id`) ORDER BY 1"),
              ElementsAre(R"({"name":"sw000","clientId":"a.test.local","binaryName":"b.exe","licenseKey":"K0","state":1})",
                          R"({"name":"sw001","clientId":"b.test.local","binaryName":null,"licenseKey":"K1","state":0})"));

  // Makes 201 findings: sw000 to sw100 at positions 0 to 100, the one for an unknown host at
  // position 101, then the remaining 99.
  List list;
  for (int p = 0; p < 200; ++p) {
    list.emplace_back(finding(fmt::format("sw{:03}", p), "a.test.local", {{"state", 0}}));
    if (p == 100) list.emplace_back(finding("sw100", "unknown.test.local"));
  }
  // The product of the bad finding is stored, so the lookup accepts it and the database is what
  // refuses the row. Unlike a missing product, this does not keep the findings before it.
  EXPECT_THROW(call("auditSoftwareOnClient_createObjects", {Value(list)}), mysql::DatabaseError);
  // Only the two rows from the earlier calls are left.
  EXPECT_EQ(count("SELECT COUNT(*) FROM `SOFTWARE_CONFIG`"), 2);
  // The row with state 0 is sw001 on host b. The list would also have set sw000 on host a to 0, so
  // a count of 1 shows that rewrites of existing rows were undone as well.
  EXPECT_EQ(count("SELECT COUNT(*) FROM `SOFTWARE_CONFIG` WHERE `state` = 0"), 1);
  // The first 101 entries stop just before the bad one. They add 100 rows and rewrite the existing
  // sw000 row, which makes 101 rows with state 0 on host a; sw001 on host b is outside this count.
  call("auditSoftwareOnClient_createObjects", {Value(List(list.begin(), list.begin() + 101))});
  EXPECT_EQ(count("SELECT COUNT(*) FROM `SOFTWARE_CONFIG` WHERE `clientId` = 'a.test.local' AND `state` = 0"), 101);
}

TEST_F(AuditSoftwareTest, ReadsAndDeletes) {
  call("auditSoftware_createObjects", {Value(List{software("one", {{"windowsSoftwareId", "w1"}}), software("two")})});
  call("auditSoftwareOnClient_createObjects",
       {Value(List{finding("one", "a.test.local"), finding("one", "b.test.local"), finding("two", "a.test.local")})});
  call("auditSoftwareToLicensePool_create", {"one", "1", "", "de", "x64", "p1"});

  // windowsSoftwareId is a column of SOFTWARE, so this filter works only through the join in the
  // findings' descriptor.
  const Value found = call("auditSoftwareOnClient_getIdents", {}, {{"windowsSoftwareId", "w1"}});
  // The ident joins the five product values and the client with semicolons; the empty subVersion
  // leaves two of them side by side.
  EXPECT_EQ(found, Value(List{"one;1;;de;x64;a.test.local", "one;1;;de;x64;b.test.local"}));

  // A client limited to its own findings.
  testing::TestBackend client(mysql(), std::make_shared<testing::FixedAccess>(acl::AceList{testing::self_entry("a.test.local")}));
  // This second backend works on the same database, so its calls act on the rows created above.
  register_all(client);
  // Product one has findings on both hosts, but the caller is shown only its own.
  EXPECT_EQ(client.call("auditSoftwareOnClient_getIdents", {}, {{"name", "one"}}), Value(List{"one;1;;de;x64;a.test.local"}));
  // The permitted finding comes first in the list on purpose: if permissions were checked while
  // deleting, it would already be gone when the second one is refused.
  EXPECT_EQ(testing::failure_of([&] {
              client.call("auditSoftwareOnClient_deleteObjects",
                          {Value(List{finding("two", "a.test.local"), finding("one", "b.test.local")})});
            }),
            "KelmServicePermissionError: Delete permission denied");
  EXPECT_EQ(findings().size(), 3u);
  // Host b is dropped from the list without an error. Both findings of host a go, and the one on
  // host b stays.
  client.call("auditSoftwareOnClient_setObsolete", {Value(List{"a.test.local", "b.test.local"})});
  EXPECT_THAT(findings(), ElementsAre(R"({"name":"one","clientId":"b.test.local","state":1})"));

  // The unrestricted backend creates and deletes one finding, which shows that only the named row
  // goes and the finding of one on host b is left alone.
  call("auditSoftwareOnClient_createObjects", {Value(List{finding("two", "a.test.local")})});
  call("auditSoftwareOnClient_deleteObjects", {Value(List{finding("two", "a.test.local")})});
  EXPECT_THAT(findings(), ElementsAre(R"({"name":"one","clientId":"b.test.local","state":1})"));

  // A product takes its findings with it, not its pool assignments; unset parameters set no condition.
  call("auditSoftware_delete", {Value(), Value(), Value(), Value(), Value()});
  EXPECT_EQ(count("SELECT COUNT(*) FROM `SOFTWARE`"), 0);
  EXPECT_THAT(findings(), IsEmpty());
  // The assignment made at the start outlives its product, since it is not tied to a SOFTWARE row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM `AUDIT_SOFTWARE_TO_LICENSE_POOL`"), 1);
}

// No product is stored in this test: assignments can be created without one.
TEST_F(AuditSoftwareTest, PoolAssignments) {
  const Map empty_texts{{"name", "sw"}, {"version", "1"}, {"subVersion", ""}, {"language", ""}, {"architecture", ""},
                        {"licensePoolId", "p1"}};
  call("auditSoftwareToLicensePool_createObjects", {Value(List{empty_texts})});
  // Creating the same assignment again adds no second row, as the single ident below shows.
  call("auditSoftwareToLicensePool_createObjects", {Value(List{empty_texts})});
  // An update of an assignment that is not stored adds nothing; otherwise the count further down
  // would be 2.
  call("auditSoftwareToLicensePool_updateObject", {software("other", {{"type", "AuditSoftwareToLicensePool"}, {"licensePoolId", "p1"}})});
  EXPECT_EQ(call("auditSoftwareToLicensePool_getIdents", {}, {{"name", "sw"}, {"version", "1"}, {"language", ""}}),
            Value(List{"sw;1;;;;p1"}));
  // A missing pool: the foreign key refuses and the call is rolled back.
  EXPECT_THROW(call("auditSoftwareToLicensePool_createObjects",
                    {Value(List{software("a", {{"type", "AuditSoftwareToLicensePool"}, {"licensePoolId", "p1"}}),
                          software("b", {{"type", "AuditSoftwareToLicensePool"}, {"licensePoolId", "p9"}})})}),
               mysql::DatabaseError);
  // The assignment of a to the existing pool p1 came first in the refused list and is gone too;
  // only the one of sw is left.
  EXPECT_EQ(count("SELECT COUNT(*) FROM `AUDIT_SOFTWARE_TO_LICENSE_POOL`"), 1);
  call("auditSoftwareToLicensePool_create", {"a", "1", "", "", "", "p1"});
  // Only the pool is given, and the five unset values set no condition, so the assignments of both
  // sw and a are deleted.
  call("auditSoftwareToLicensePool_delete", {Value(), Value(), Value(), Value(), Value(), "p1"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM `AUDIT_SOFTWARE_TO_LICENSE_POOL`"), 0);
}

}  // namespace
}  // namespace vozarerid::backend::rpc
