/*
 * Runs the registered methods against a test database and a test Redis server and checks both the
 * answers and the stored rows. SetUp builds a backend from the method groups that the tested
 * methods call into, then adds a depot, a client assigned to it and five products, four of them on
 * the depot and linked by dependencies. The rights test works on real directories and links below
 * the root of a stubbed system, whose recorded calls show which command was started, if any.
 */
#include "server/backend/objects/action_requests/action_requests.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "common/types/json.hpp"
#include "server/backend/framework/family_test_support.hpp"
#include "server/backend/objects/audit/audit_hardware.hpp"
#include "server/backend/objects/audit/audit_software.hpp"
#include "server/backend/objects/configs/config_states.hpp"
#include "server/backend/objects/configs/configs.hpp"
#include "server/backend/objects/general/server_methods.hpp"
#include "server/backend/objects/hosts/hosts.hpp"
#include "server/backend/objects/legacy_methods/legacy_methods.hpp"
#include "server/backend/objects/products/product_dependencies.hpp"
#include "server/backend/objects/products/products.hpp"
#include "server/backend/ordering/ordering_methods.hpp"
#include "server/redis/settings.hpp"
#include "server/redis/test_support.hpp"
#include "server/utils/system_programs_testing.hpp"

namespace vozarerid::backend::action_requests {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using kelm::types::json_encode;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;
using rpc::testing::failure_of;

// Joins two registrations into one function of the kind make_backend takes, so the records on
// clients and their action sequence methods arrive as a single group.
void register_client_group(rpc::BackendProtocol& backend, rpc::MethodRegistry& registry) {
  rpc::register_product_on_client_methods(backend, registry);
  ordering::register_action_sequence_methods(backend, registry);
}

// The same joining for product dependencies and the methods that order products by them.
void register_dependency_group(rpc::BackendProtocol& backend, rpc::MethodRegistry& registry) {
  rpc::register_product_dependency_methods(backend, registry);
  ordering::register_product_ordering_methods(backend, registry);
}

// "<class>: <message>" of any failure, the runtime errors of the launcher's callers included.
template <typename Function>
std::string any_failure_of(Function&& function) {
  // Some failures pass through failure_of as a plain std::runtime_error, such as the one
  // set_rights throws for a non-zero exit code. Catching it here lets one table compare all
  // outcomes as text; a call without failure gives "<no error>".
  try {
    return failure_of(function);
  } catch (const std::runtime_error& error) {
    return std::string("RuntimeError: ") + error.what();
  }
}

class ActionRequestsTest : public rpc::testing::FamilyDatabase {
 protected:
  void SetUp() override {
    FamilyDatabase::SetUp();
    // A skip in the base class returns from that function alone, so this one has to stop by
    // itself.
    if (IsSkipped()) return;
    REQUIRE_REDIS();
    // A non-empty prefix also tells TearDown that the test server was in use and has keys to
    // delete.
    redis_prefix_ = redis::testing::use_test_server();
    // The tested methods reach others by name through the registry, so the groups that hold those
    // must be registered as well.
    make_backend({&rpc::register_host_methods, &rpc::register_config_methods, &rpc::register_config_state_methods,
                  &rpc::register_product_methods, &register_dependency_group, &rpc::register_product_on_depot_methods,
                  &register_client_group, &rpc::register_audit_software_methods,
                  &rpc::register_audit_software_on_client_methods, &rpc::register_audit_hardware_methods,
                  &rpc::register_audit_hardware_on_host_methods, &legacy_methods::register_legacy_group,
                  &register_action_request_methods, &rpc::register_server_methods});
    execute("INSERT INTO `HOST` (`hostId`, `type`) VALUES ('config.test.local', 'KelmConfigserver'), "
            "('d1.test.local', 'KelmDepotserver'), ('c1.test.local', 'KelmClient')");
    // Assigns the client to d1, the depot on which the dependency request looks for its product
    // and which its error message names.
    execute("INSERT INTO `CONFIG_STATE` VALUES ('clientconfig.depot.id', 'c1.test.local', '[\"d1.test.local\"]')");
    // These four are on the depot, each with a setup script and priority 0, so that the priorities
    // give no order and the dependencies decide.
    for (const char* product : {"a", "b", "c", "e"}) {
      execute(fmt::format("INSERT INTO `PRODUCT` (`productId`, `productVersion`, `packageVersion`, `type`, "
                          "`setupScript`, `priority`) VALUES ('{}', '1.0', '1', 'LocalbootProduct', 'setup.py', 0)",
                          product));
      execute(fmt::format("INSERT INTO `PRODUCT_ON_DEPOT` (`productId`, `productVersion`, `packageVersion`, "
                          "`depotId`, `productType`) VALUES ('{}', '1.0', '1', 'd1.test.local', 'LocalbootProduct')",
                          product));
    }
    // Known as a product but without a row on the depot, which is the case the missing-data error
    // needs.
    execute("INSERT INTO `PRODUCT` (`productId`, `productVersion`, `packageVersion`, `type`) VALUES "
            "('elsewhere', '1.0', '1', 'LocalbootProduct')");
    // a needs b before it, b needs c before it, and e is set up after a.
    backend().call("productDependency_create", {"a", "1.0", "1", "setup", "b", Value(), Value(), "setup", Value(), "before"});
    backend().call("productDependency_create", {"b", "1.0", "1", "setup", "c", Value(), Value(), "setup", Value(), "before"});
    // The three dependencies tie each neighbouring pair and so leave a single order: c, b, a, e.
    backend().call("productDependency_create", {"a", "1.0", "1", "setup", "e", Value(), Value(), "setup", Value(), "after"});
  }
  void TearDown() override {
    // After a skipped SetUp the prefix is empty and there is neither a key to delete nor a setting
    // to reset.
    if (!redis_prefix_.empty()) {
      redis::testing::delete_test_keys(redis_prefix_);
      redis::set_redis_settings({});
    }
    // The base goes last, as it came first in SetUp.
    FamilyDatabase::TearDown();
  }
  Value call(std::string_view method, List args = {}, Map kwargs = {}) {
    return backend().call(method, std::move(args), std::move(kwargs));
  }
  // "<product>:<status>:<request>#<sequence>" of the client's records, in the order of their sequence.
  std::vector<std::string> requests() {
    std::vector<std::string> out;
    // Sorted by product id, so expected lists run a, b, c, e whatever the order of the actions.
    // Each row arrives as JSON text with the single column r.
    for (const auto& row : rows("SELECT CONCAT(`productId`, ':', `installationStatus`, ':', `actionRequest`) AS r "
                                "FROM `PRODUCT_ON_CLIENT` WHERE `clientId` = 'c1.test.local' ORDER BY `productId`")) {
      out.push_back(kelm::types::json_decode(row).as_map().at("r").as_string());
    }
    return out;
  }
  std::string redis_prefix_;
  // Keeps the answer of a call made inside a lambda, so that it can still be compared after
  // any_failure_of has returned.
  Value last_;
};

// Starts with one stored record, for a, so that the rewriting of a record and the adding of new
// ones are seen in the same call.
TEST_F(ActionRequestsTest, RequestsWithDependenciesFollowTheOrderingEngine) {
  call("productOnClient_createObjects",
       {Value(List{Map{{"type", "ProductOnClient"}, {"productId", "a"}, {"productType", "LocalbootProduct"},
                       {"clientId", "c1.test.local"}, {"installationStatus", "installed"}, {"actionResult", "failed"}}})});
  // The ids are given in capitals while the stored ones are lower case: the call must still find
  // the record of a and not add a second one.
  call("setProductActionRequestWithDependencies", {"A", "C1.test.local", "setup"});
  // The product a stays installed because its record was there before; b, c and e come in through
  // the dependencies and begin as not installed.
  EXPECT_THAT(requests(), ElementsAre("a:installed:setup", "b:not_installed:setup", "c:not_installed:setup",
                                      "e:not_installed:setup"));
  // The record of a kept its other fields.
  EXPECT_THAT(rows("SELECT `actionResult` FROM `PRODUCT_ON_CLIENT` WHERE `productId` = 'a'"),
              ElementsAre(R"({"actionResult":"failed"})"));
  const Value sequenced = call("productOnClient_getObjectsWithSequence", {Value()},
                               {{"clientId", "c1.test.local"}});
  // Keyed by product so that the order can be tested without fixing the numbers the ordering
  // engine hands out.
  std::map<std::string, std::int64_t> sequence;
  for (const Value& record : sequenced.as_list()) {
    sequence[record.as_map().at("productId").as_string()] = record.as_map().at("actionSequence").as_int();
  }
  // Strict comparisons: two actions with the same sequence number would fail too.
  EXPECT_LT(sequence["c"], sequence["b"]);
  EXPECT_LT(sequence["b"], sequence["a"]);
  EXPECT_LT(sequence["a"], sequence["e"]);

  // "undefined" and an empty request mean "none".
  for (const char* request : {"undefined", ""}) {
    call("setProductActionRequestWithDependencies", {"a", "c1.test.local", request});
    // The rows are sorted by product, so the first one belongs to a.
    EXPECT_EQ(requests().front(), "a:installed:none") << request;
  }
  // The product is known to the database, so it is the missing row on the client's depot that is
  // reported.
  EXPECT_EQ(failure_of([&] { call("setProductActionRequestWithDependencies", {"elsewhere", "c1.test.local", "setup"}); }),
            "BackendMissingDataError: Product 'elsewhere' not found on depot 'd1.test.local'");
  // The product c is on the depot, so it is the request word that is refused, before the first
  // lookup.
  EXPECT_THAT(failure_of([&] { call("setProductActionRequestWithDependencies", {"c", "c1.test.local", "dance"}); }),
              ::testing::HasSubstr("Bad action request: 'dance'"));
  // Neither of the failed calls has left a record behind.
  EXPECT_EQ(requests().size(), 4u);

  // Without dependencies: one record, as the product state writer sets it.
  execute("DELETE FROM `PRODUCT_ON_CLIENT`");
  // With the table emptied, a gets its record and b, c and e get none, although a depends on all
  // three directly or through b.
  call("setProductActionRequest", {"a", "c1.test.local", "setup"});
  EXPECT_THAT(requests(), ElementsAre("a:not_installed:setup"));
}

TEST_F(ActionRequestsTest, ServiceMethods) {
  const rpc::MethodSpec* with_dependencies = backend().registry().find("setProductActionRequestWithDependencies");
  EXPECT_FALSE(with_dependencies->check_acl.enabled());
  // The method names an alternative and must still not be reported as deprecated.
  EXPECT_FALSE(with_dependencies->is_deprecated());
  EXPECT_EQ(backend().registry().find("userIsReadOnlyUser")->alternative_method.value_or(""),
            "accessControl_userIsReadOnlyUser");
  EXPECT_TRUE(backend().registry().find("setRights")->is_deprecated());

  EXPECT_THAT(call("getServiceTime", {true}).as_string(), EndsWith("+00:00"));
  // A plus sign can come from the UTC offset alone, as the date, the time and the fraction contain
  // none.
  EXPECT_EQ(call("getServiceTime").as_string().find('+'), std::string::npos);
  // The character after a four-digit year.
  EXPECT_EQ(call("getServiceTime").as_string().substr(4, 1), "-");

  EXPECT_EQ(json_encode(call("getSoftwareAuditDataCount")), "0");
  EXPECT_EQ(json_encode(call("getHardwareAuditDataCount")), "0");
  call("auditSoftware_createObjects",
       {Value(List{Map{{"type", "AuditSoftware"}, {"name", "editor"}, {"version", "1"}, {"subVersion", ""},
                       {"language", ""}, {"architecture", "x64"}}})});
  call("auditSoftwareOnClient_createObjects",
       {Value(List{Map{{"type", "AuditSoftwareOnClient"}, {"name", "editor"}, {"version", "1"}, {"subVersion", ""},
                       {"language", ""}, {"architecture", "x64"}, {"clientId", "c1.test.local"}}})});
  // One software entry plus one finding of it on a client: 1 + 1 = 2.
  EXPECT_EQ(json_encode(call("getSoftwareAuditDataCount")), "2");

  EXPECT_EQ(json_encode(call("userIsReadOnlyUser")), "false");
  // The same method must answer differently for this caller, which shows that the context is
  // passed on to the newer method.
  acl::Caller reader{.name = "reader", .is_read_only = true};
  EXPECT_EQ(json_encode(backend().call_as(acl::CallContext::of(reader), "userIsReadOnlyUser")), "true");
  EXPECT_EQ(failure_of([&] { backend().call_as(acl::CallContext::no_session(), "userIsReadOnlyUser"); }),
            "KelmServicePermissionError: Access denied");
  // The answer of the newer method, for a session that has not logged in as well.
  EXPECT_EQ(json_encode(backend().call_as(acl::CallContext::unauthenticated(), "userIsReadOnlyUser")),
            json_encode(backend().call_as(acl::CallContext::unauthenticated(), "accessControl_userIsReadOnlyUser")));
}

TEST_F(ActionRequestsTest, SetRightsStaysInsideTheThreeDirectories) {
  // The fixed paths lie below the root of this stub, as the null path in the table shows, so the
  // directories made here are the ones that rights_path accepts.
  utils::testing::StubSystem system;
  const std::string root = system.root();
  const std::string depot = root + "/var/lib/kelm/depot";
  fs::create_directories(depot + "/product/CLIENT_DATA");
  // Shares its first letters with the depot but lies beside it, which a comparison of plain text
  // would miss.
  fs::create_directories(root + "/var/lib/kelm/depot2");
  fs::create_directories(root + "/var/lib/kelm/workbench/build");
  fs::create_directories(root + "/outside");
  // Lies in the depot by name and leads outside by its target.
  fs::create_directory_symlink(root + "/outside", depot + "/link");
  // A link that stays inside the directories is followed.
  fs::create_directory_symlink(root + "/var/lib/kelm/workbench/build", depot + "/to-workbench");

  struct Row {
    Value path;
    std::string answer;
  };
  // Takes the path as the message shows it, already normalised, and not as it was passed in.
  const auto refused = [](const std::string& path) {
    return "ValueError: Path '" + path + "' is not in a valid directory";
  };
  const auto done = [](const std::string& path) { return "Changing rights at '" + path + "' successful."; };
  // Pairs the path as given with the exact answer. Four steps up from the depot end at the root,
  // hence "/etc" below it. The missing path in the repository is in a valid directory and so gets
  // as far as the existence test.
  const Row table[] = {
      {Value(), done(depot)},
      {depot + "/product//CLIENT_DATA/.", done(depot + "/product/CLIENT_DATA")},
      {depot + "/", done(depot)},
      {root + "/var/lib/kelm/workbench/build", done(root + "/var/lib/kelm/workbench/build")},
      {depot + "/to-workbench", done(depot + "/to-workbench")},
      {depot + "/product/../../depot2", refused(root + "/var/lib/kelm/depot2")},
      {root + "/var/lib/kelm/depot2", refused(root + "/var/lib/kelm/depot2")},
      {depot + "/link", refused(depot + "/link")},
      {depot + "/link/sub", refused(depot + "/link/sub")},
      {depot + "/../../../../etc", refused(root + "/etc")},
      {"relative/path", refused("relative/path")},
      {root + "/var/lib/kelm/repository/missing",
       "BackendIOError: The path '" + root + "/var/lib/kelm/repository/missing' does not exist"},
  };
  for (const Row& row : table) {
    // Cleared for each row, so an empty list proves that this very path started no program.
    system.clear_calls();
    const std::string answer = any_failure_of([&] { last_ = call("setRights", {row.path}); });
    // On success the method's own answer is compared, otherwise the text of the failure.
    EXPECT_EQ(answer == "<no error>" ? last_.as_string() : answer, row.answer) << json_encode(row.path);
    if (answer == "<no error>") {
      // Cuts the path out of the answer: "Changing rights at '" has 20 characters and "'
      // successful." has 13.
      const std::string handed = row.answer.substr(20, row.answer.size() - 20 - 13);
      EXPECT_THAT(system.calls(), ElementsAre("sudo [kelm-set-rights] [" + handed + "]"));
    } else {
      EXPECT_THAT(system.calls(), IsEmpty()) << json_encode(row.path);
    }
  }

  // Makes the stubbed program fail, which set_rights has to turn into an error of its own.
  system.exit_code("sudo", 1);
  EXPECT_EQ(any_failure_of([&] { call("setRights", {depot}); }),
            "RuntimeError: Setting rights on '" + depot + "' failed. Did you run 'kelm-setup --patch-sudoers-file'?");

  // An administrator test of its own, whatever the access-control list allows.
  system.exit_code("sudo", 0);
  system.clear_calls();
  acl::Caller user{.name = "someone"};
  EXPECT_EQ(failure_of([&] { backend().call_as(acl::CallContext::of(user), "setRights", {depot}); }),
            "KelmServicePermissionError: Access denied");
  EXPECT_EQ(failure_of([&] { backend().call_as(acl::CallContext::no_session(), "setRights", {depot}); }),
            "KelmServicePermissionError: Access denied");
  acl::Caller admin{.name = "admin", .is_admin = true};
  // The same call with the same path succeeds, so the administrator flag is what made the
  // difference.
  EXPECT_EQ(backend().call_as(acl::CallContext::of(admin), "setRights", {depot}).as_string(), done(depot));
}

}  // namespace
}  // namespace vozarerid::backend::action_requests
