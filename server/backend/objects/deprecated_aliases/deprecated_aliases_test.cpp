/*
 * Runs the aliases against a real database and Redis, with the newer methods registered beside
 * them, so that the whole path from old name to stored rows is covered. The fixture seeds hosts,
 * products, depot assignments and client states that differ between two clients and two depots,
 * which lets a test tell from the result which condition was applied. Expected data is compared as
 * text or rows, and errors as a class name with its message.
 */
#include "server/backend/objects/deprecated_aliases/deprecated_aliases.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/types/json.hpp"
#include "server/backend/framework/family_test_support.hpp"
#include "server/backend/objects/client_lists/client_lists.hpp"
#include "server/backend/objects/configs/config_states.hpp"
#include "server/backend/objects/configs/configs.hpp"
#include "server/backend/objects/general/server_methods.hpp"
#include "server/backend/objects/groups/groups.hpp"
#include "server/backend/objects/hosts/hosts.hpp"
#include "server/backend/objects/products/product_dependencies.hpp"
#include "server/backend/objects/products/products.hpp"
#include "server/redis/settings.hpp"
#include "server/redis/test_support.hpp"

namespace vozarerid::backend::deprecated_aliases {
namespace {

using ::testing::UnorderedElementsAreArray;
using kelm::types::json_encode;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;
using Rows = std::vector<std::string>;

// "<class>: <message>" of the error `function` raises, run-time errors included.
template <typename Function>
std::string failure_of(Function&& function) {
  try {
    function();
  } catch (const kelm::exceptions::KelmError& error) {
    return fmt::format("{}: {}", error.class_name(), error.message());
  } catch (const std::exception& error) {
    // Standard exceptions carry no class name of their own, so it is looked up: a
    // `std::runtime_error` is expected as "RuntimeError".
    return fmt::format("{}: {}", kelm::exceptions::error_class_name(error), error.what());
  }
  // A call that wrongly succeeds gives this text, so the comparison in the test fails and shows
  // why.
  return "<no error>";
}

// Everything allowed except one method.
class DenyMethod : public acl::AccessPolicy {
 public:
  explicit DenyMethod(std::string denied) : denied_(std::move(denied)) {}
  // The refusal is raised here, while other methods get an empty list. Comparing the exact name
  // shows under which name an alias is checked.
  acl::AceList get_ace(const acl::CallContext&, std::string_view method) const override {
    if (method == denied_) {
      throw kelm::exceptions::BackendPermissionDeniedError(fmt::format("No permission for method '{}'", method));
    }
    return {};
  }
  void check_role(const acl::CallContext&, std::string_view) const override {}
  std::optional<std::string> get_client_id(const acl::CallContext&) const override { return std::nullopt; }

 private:
  std::string denied_;
};

// Clients c1 (depot d1) and c2 (d2); p 1.0-1 on d1 and p 2.0-1 on d2, each version with
// dependencies on r (setup and uninstall) and s (setup).
class DeprecatedAliasesTest : public rpc::testing::FamilyDatabase {
 protected:
  void SetUp() override {
    FamilyDatabase::SetUp();
    // A skip in the base class only returns from the base `SetUp`, so it has to be asked for here
    // before the database is used.
    if (IsSkipped()) return;
    REQUIRE_REDIS();
    redis_prefix_ = redis::testing::use_test_server();
    backend_with(std::make_shared<acl::PlainAccess>());
    // The depot d1 doubles as the host that has no last seen time. c2 starts with NULL, so a value
    // found there later was written by the test.
    execute("INSERT INTO `HOST` (`hostId`, `type`, `lastSeen`) VALUES ('config.test.local', 'KelmConfigserver', NULL), "
            "('d1.test.local', 'KelmDepotserver', NULL), ('d2.test.local', 'KelmDepotserver', NULL), "
            "('c1.test.local', 'KelmClient', '2024-01-02 03:04:05'), ('c2.test.local', 'KelmClient', NULL)");
    // The values are JSON lists. They tie each client to one depot, which is what a selection by
    // depotIds goes by.
    execute("INSERT INTO `CONFIG_STATE` VALUES ('clientconfig.depot.id', 'c1.test.local', '[\"d1.test.local\"]'), "
            "('clientconfig.depot.id', 'c2.test.local', '[\"d2.test.local\"]')");
    execute("INSERT INTO `PRODUCT` (`productId`, `productVersion`, `packageVersion`, `type`) VALUES "
            "('p', '1.0', '1', 'LocalbootProduct'), ('p', '2.0', '1', 'LocalbootProduct')");
    // Each depot holds a different version, so naming one depot selects exactly one version.
    execute("INSERT INTO `PRODUCT_ON_DEPOT` (`productId`, `productVersion`, `packageVersion`, `depotId`, "
            "`productType`) VALUES ('p', '1.0', '1', 'd1.test.local', 'LocalbootProduct'), "
            "('p', '2.0', '1', 'd2.test.local', 'LocalbootProduct')");
    // The two clients differ in both status and action request: "installed" finds c1 alone and
    // "setup" finds c2 alone.
    execute("INSERT INTO `PRODUCT_ON_CLIENT` (`productId`, `productType`, `clientId`, `installationStatus`, "
            "`actionRequest`) VALUES ('p', 'LocalbootProduct', 'c1.test.local', 'installed', 'none'), "
            "('p', 'LocalbootProduct', 'c2.test.local', 'not_installed', 'setup')");
    execute("INSERT INTO `GROUP` (`type`, `groupId`) VALUES ('HostGroup', 'g')");
  }
  void TearDown() override {
    // The prefix stays empty when `SetUp` was left early, and then there are no keys to delete and
    // no settings to put back.
    if (!redis_prefix_.empty()) {
      redis::testing::delete_test_keys(redis_prefix_);
      // The settings are global to the process, so the next test must not inherit the test server.
      redis::set_redis_settings({});
    }
    FamilyDatabase::TearDown();
  }
  // The aliases reach their targets by name, so the groups holding those targets have to be
  // registered too. A test can call this again to change the access policy; the rows in the
  // database stay.
  void backend_with(std::shared_ptr<const acl::AccessPolicy> access) {
    make_backend({&rpc::register_server_methods, &rpc::register_host_methods, &rpc::register_config_methods,
                  &rpc::register_config_state_methods, &rpc::register_group_methods,
                  &rpc::register_object_to_group_methods, &rpc::register_product_methods,
                  &rpc::register_product_dependency_methods, &rpc::register_product_on_depot_methods,
                  &rpc::register_product_on_client_methods, &client_lists::register_client_list_methods,
                  &register_deprecated_alias_methods},
                 std::move(access));
  }
  void seed_dependencies() {
    // Emptied first, so that it can be called before each case of a table and start from the same
    // five rows.
    execute("DELETE FROM `PRODUCT_DEPENDENCY`");
    execute("INSERT INTO `PRODUCT_DEPENDENCY` (`productId`, `productVersion`, `packageVersion`, `productAction`, "
            "`requiredProductId`, `requiredAction`) VALUES "
            "('p', '1.0', '1', 'setup', 'r', 'setup'), ('p', '1.0', '1', 'uninstall', 'r', 'uninstall'), "
            "('p', '1.0', '1', 'setup', 's', 'setup'), ('p', '2.0', '1', 'setup', 'r', 'setup'), "
            "('p', '2.0', '1', 'setup', 's', 'setup')");
  }
  // "<version>:<action>:<required>" of each dependency left.
  Rows dependencies() {
    Rows out;
    // `rows` gives each row as JSON text, from which the one column is taken, for example
    // "1.0:setup:r". The sorting makes the list comparable with a fixed one.
    for (const std::string& row : rows("SELECT CONCAT(`productVersion`, ':', `productAction`, ':', `requiredProductId`) "
                                       "AS d FROM `PRODUCT_DEPENDENCY` ORDER BY d")) {
      out.push_back(kelm::types::json_decode(row).as_map().at("d").as_string());
    }
    return out;
  }
  // Compares easily as text: a null result is "null" and a string keeps its quotes.
  std::string json(std::string_view method, List args = {}) { return json_encode(backend().call(method, std::move(args))); }

  std::string redis_prefix_;
};

TEST_F(DeprecatedAliasesTest, EveryAliasIsDeprecatedWithItsAlternativeAndHiddenWithoutDeprecatedMethods) {
  struct Row {
    const char* method;
    const char* alternative;
    bool own_check;
  };
  // Kept by hand: the loop goes over this table and not over the registry, so a new alias is
  // covered only once it has a row here.
  const Row table[] = {
      {"createKelmBase", "backend_createBase", false},    {"createServer", "host_createKelmConfigserver", false},
      {"deleteClient", "host_delete", false},             {"deleteDepot", "host_delete", false},
      {"deleteServer", "host_delete", false},             {"deleteGroup", "group_delete", false},
      {"deleteProductDependency", "productDependency_delete", true},
      {"setHostLastSeen", "host_updateObject", false},    {"getClients_listOfHashes", "host_getObjects", false},
      {"getClientIds_list", "getClientIDs", false},
  };
  // The argument decides whether deprecated methods are listed, hence the same interface is taken
  // both ways.
  const rpc::InterfaceMap shown = backend().registry().describe_interface(true);
  const rpc::InterfaceMap hidden = backend().registry().describe_interface(false);
  for (const Row& row : table) {
    // An assertion and not an expectation, because `at` on the next line needs the entry.
    ASSERT_TRUE(shown.contains(row.method)) << row.method;
    const rpc::MethodInterface& entry = shown.at(row.method);
    EXPECT_TRUE(entry.deprecated) << row.method;
    EXPECT_EQ(entry.alternative_method, row.alternative) << row.method;
    // One alias has a drop version; for the others it must be absent, not merely empty.
    EXPECT_EQ(entry.drop_version, std::string_view(row.method) == "getClientIds_list"
                                      ? std::optional<std::string>("4.4")
                                      : std::nullopt)
        << row.method;
    EXPECT_EQ(backend().registry().find(row.method)->check_acl.enabled(), row.own_check) << row.method;
    EXPECT_FALSE(hidden.contains(row.method)) << row.method;
  }
}

TEST_F(DeprecatedAliasesTest, HostAndGroupAliasesAgainstTheirTargets) {
  EXPECT_EQ(json("createKelmBase"), "null");
  // Mixed case on purpose, to show that the returned id and the stored one are in lower case. The
  // notes are left out and take their default.
  EXPECT_EQ(json("createServer", {"Server1", "Example.ORG", "main"}), R"("server1.example.org")");
  EXPECT_EQ(rows("SELECT `type`, `description` FROM `HOST` WHERE `hostId` = 'server1.example.org'"),
            Rows{R"({"type":"KelmConfigserver","description":"main"})"});
  // The name part alone is refused, although "a.b.example.org" would have the shape of a host id.
  EXPECT_EQ(failure_of([&] { backend().call("createServer", {"a.b", "example.org"}); }), "ValueError: Bad hostname: 'a.b'");

  // The deletions do not look at the host's type; an unknown id deletes nothing.
  EXPECT_EQ(json("deleteDepot", {"C2.test.local"}), "null");
  EXPECT_EQ(json("deleteClient", {"nothing.test.local"}), "null");
  EXPECT_EQ(json("deleteServer", {"server1.example.org"}), "null");
  // Both were removed under a name that does not fit or does not matter: c2 is a client deleted as
  // a depot.
  EXPECT_EQ(rows("SELECT `hostId` FROM `HOST` WHERE `hostId` IN ('c2.test.local', 'server1.example.org')"), Rows{});
  EXPECT_EQ(json("deleteGroup", {"g"}), "null");
  EXPECT_EQ(rows("SELECT * FROM `GROUP`"), Rows{});
}

TEST_F(DeprecatedAliasesTest, LastSeenOfClientsOnly) {
  // The timestamp passes through the alias as fourteen digits and is stored as a date and time.
  backend().call("setHostLastSeen", {"c2.test.local", "20250607080910"});
  EXPECT_EQ(rows("SELECT `lastSeen` FROM `HOST` WHERE `hostId` = 'c2.test.local'"),
            Rows{R"({"lastSeen":"2025-06-07 08:09:10"})"});
  // Taken after the successful update, so the comparison at the end covers just the two calls that
  // fail.
  const Rows before = rows("SELECT `hostId`, `lastSeen` FROM `HOST` ORDER BY `hostId`");
  EXPECT_EQ(failure_of([&] { backend().call("setHostLastSeen", {"gone.test.local", "20250607080910"}); }),
            "BackendMissingDataError: Host 'gone.test.local' not found");
  EXPECT_EQ(failure_of([&] { backend().call("setHostLastSeen", {"d1.test.local", "20250607080910"}); }),
            "BackendBadValueError: Host 'd1.test.local' has no last seen time");
  EXPECT_EQ(rows("SELECT `hostId`, `lastSeen` FROM `HOST` ORDER BY `hostId`"), before);
}

TEST_F(DeprecatedAliasesTest, ProductDependencyDeletionsPerDepotVersion) {
  struct Row {
    List args;
    Rows left;
  };
  // The arguments are product, action, required product, two that select nothing, and depots. In
  // the first row setup and r remove one dependency from each version, leaving three of five. With
  // setup alone four go. With d2 as depot only version 2.0 is touched, since d1 holds 1.0.
  const Row table[] = {
      {{"p", "setup", "r"}, {"1.0:setup:s", "1.0:uninstall:r", "2.0:setup:s"}},
      {{"p", "", "r"}, {"1.0:setup:s", "2.0:setup:s"}},
      {{"p", "setup"}, {"1.0:uninstall:r"}},
      {{"p", "", "", "", "", List{"d2.test.local"}}, {"1.0:setup:r", "1.0:setup:s", "1.0:uninstall:r"}},
      {{"p"}, {}},
      // On no depot: nothing deleted.
      {{"other"}, {"1.0:setup:r", "1.0:setup:s", "1.0:uninstall:r", "2.0:setup:r", "2.0:setup:s"}},
  };
  for (const Row& row : table) {
    // Each case deletes rows, so the five are put back before the next one.
    seed_dependencies();
    EXPECT_EQ(backend().call("deleteProductDependency", row.args), Value()) << json_encode(Value(row.args));
    EXPECT_EQ(dependencies(), row.left) << json_encode(Value(row.args));
  }
  // Checked under its own name before anything is read.
  seed_dependencies();
  // The backend is replaced by one that refuses the alias name but allows the methods the alias
  // calls. Without a check under its own name the deletion would go through.
  backend_with(std::make_shared<DenyMethod>("deleteProductDependency"));
  EXPECT_EQ(failure_of([&] { backend().call("deleteProductDependency", {"p"}); }),
            "KelmServicePermissionError: No permission for method 'deleteProductDependency'");
  EXPECT_EQ(dependencies().size(), 5u);
}

TEST_F(DeprecatedAliasesTest, OlderClientListsMapToTheirReplacements) {
  // A null and an empty list must count as not given, so this call is accepted like one without
  // arguments.
  const Value clients = backend().call("getClients_listOfHashes", {Value(), List{}});
  EXPECT_EQ(clients, backend().call("getClients"));
  EXPECT_EQ(failure_of([&] { backend().call("getClients_listOfHashes", {}, Map{{"productId", "p"}}); }),
            "RuntimeError: These parameters have been deprecated");

  struct Row {
    Map keywords;
    std::vector<std::string> clients;
  };
  // The second row proves the order of choice: the product "nothing" would find no client, yet c1
  // is returned because the depot decides. In the last row serverId is ignored, as the action
  // request already picks the method.
  const Row table[] = {
      {{}, {"c1.test.local", "c2.test.local"}},
      {{{"depotIds", List{"d1.test.local"}}, {"productId", "nothing"}}, {"c1.test.local"}},
      {{{"productId", "p"}, {"installationStatus", "installed"}}, {"c1.test.local"}},
      {{{"productId", "p"}}, {"c1.test.local", "c2.test.local"}},
      {{{"actionRequest", "setup"}, {"serverId", "config.test.local"}}, {"c2.test.local"}},
  };
  for (const Row& row : table) {
    std::vector<std::string> ids;
    const Value answer = backend().call("getClientIds_list", {}, row.keywords);
    for (const Value& id : answer.as_list()) ids.push_back(id.as_string());
    // The order of the ids is left open, so only the set is compared.
    EXPECT_THAT(ids, UnorderedElementsAreArray(row.clients)) << json_encode(Value(row.keywords));
  }
  // Given alone, these have no replacement method. The error matters because an answer with all
  // clients would look like a filtered one.
  for (const char* alone : {"serverId", "groupId", "productVersion", "packageVersion", "hwFilter"}) {
    EXPECT_EQ(failure_of([&] { backend().call("getClientIds_list", {}, Map{{alone, "x"}}); }),
              "RuntimeError: Missing parameters for mapping getClientIds_list to replacing method.")
        << alone;
  }
}

}  // namespace
}  // namespace vozarerid::backend::deprecated_aliases
