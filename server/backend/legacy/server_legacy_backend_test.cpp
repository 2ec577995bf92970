/*
 * Checks the legacy adapter against a real server backend on a scratch MySQL database and a Redis
 * test prefix. SetUp creates the schema and the configuration directory before it builds the
 * backend, and TearDown undoes this in reverse dependency order. One test compares the adapter's
 * interface with the registry's description and probes names it must refuse. The other writes
 * objects through an extended backend stacked on the adapter and reads them back directly from the
 * registry, so an error in the adapter cannot hide itself.
 */
#include "server/backend/legacy/server_legacy_backend.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "common/exceptions/errors.hpp"
#include "common/objects/transport.hpp"
#include "common/utils/fixed_paths.hpp"
#include "common/utils/temp_dir.hpp"
#include "legacy/backend/extended_backend.hpp"
#include "server/backend/core/backend.hpp"
#include "server/backend/mysql/schema.hpp"
#include "server/backend/mysql/test_support.hpp"
#include "server/main/groups/method_groups.hpp"
#include "server/redis/settings.hpp"
#include "server/redis/test_support.hpp"

namespace vozarerid::backend::legacy {
namespace {

namespace lb = kelm::legacy::backend;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

// The server's unprotected backend on a scratch database.
class ServerLegacyBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP leaves SetUp at once, but TearDown still runs, so TearDown has to cope with
    // members that were never filled.
    if (mysql::testing::mysql_url().empty()) {
      GTEST_SKIP() << "VOZARERID_MYSQL_INTERNAL_URL is not set (eval \"$(scripts/test-services start)\")";
    }
    // Product writes clear the product-ordering cache in Redis.
    REQUIRE_REDIS();
    redis_prefix_ = redis::testing::use_test_server();
    settings_ = mysql::testing::test_settings();
    // This connection only prepares the schema. The backend gets its own connection further down,
    // and the tables must exist before it is used.
    mysql::MySQLConnection creator(settings_);
    creator.connect(false);
    auto scope = creator.session();
    mysql::create_tables(scope.session());
    scope.close();
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the backend is given its path.
    std::ofstream(dir_.path() / "acl.conf") << ".* : all\n";
    std::filesystem::create_directories(dir_.path() / "etc/kelm");
    // The root is set through a free function and outlives the fixture, so TearDown has to clear
    // it or later tests would resolve paths in a deleted directory.
    kelm::utils::set_fixed_path_root(dir_.path().string());
    BackendParts parts;
    parts.groups = main::method_groups();
    parts.mysql = std::make_unique<mysql::MySQLConnection>(settings_);
    server_ = std::make_unique<Backend>(
        Flavour::unprotected,
        BackendSettings{.server_role = "configserver", .depot_id = "cs.test.local", .acl_file = dir_.path() / "acl.conf",
                        .extension_config_dir = dir_.path() / "extend.d"},
        std::make_shared<NoEvents>(), std::move(parts));
  }
  void TearDown() override {
    kelm::utils::set_fixed_path_root("");
    // The backend goes first, while the Redis settings and the database it was built on are still
    // there.
    server_.reset();
    // The prefix is empty when SetUp skipped before Redis was configured, and then there are no
    // keys or settings to undo.
    if (!redis_prefix_.empty()) {
      redis::testing::delete_test_keys(redis_prefix_);
      redis::set_redis_settings({});
    }
    // The database name is filled in by SetUp after both skip checks, so an empty name means that
    // no scratch database was created.
    if (settings_.database.empty()) return;
    mysql::MySQLConnection dropper(settings_);
    dropper.connect(false);
    auto scope = dropper.session();
    scope->execute("DROP DATABASE IF EXISTS `" + settings_.database + "`");
    scope.close();
  }

  // Calls the registry directly with named arguments, bypassing the adapter, so that tests can
  // check what the adapter wrote by an independent route.
  Value server_call(std::string_view name, Map kwargs) {
    return kelm::objects::to_value(server_->registry().call(acl::CallContext::internal(), name, {}, std::move(kwargs)));
  }

  mysql::MySQLSettings settings_;
  std::string redis_prefix_;
  // Members are destroyed in reverse order of declaration, so the directory with the ACL file
  // outlives the backend declared after it.
  kelm::utils::TempDir dir_ = kelm::utils::make_temp_dir();
  std::unique_ptr<Backend> server_;
};

TEST_F(ServerLegacyBackendTest, OffersTheExposedMethodsAsTheRegistryDescribesThem) {
  ServerLegacyBackend adapter(*server_);
  const auto described = server_->registry().describe_interface(true);
  std::vector<std::string> expected;
  for (const auto& [name, entry] : described) expected.push_back(name);
  std::vector<std::string> names;
  const List entries = lb::describe_interface(adapter);
  for (const Value& entry : entries) names.push_back(entry.as_map().at("name").as_string());
  // Comparing vectors checks order and duplicates as well as the set of names. The expected list
  // is not filtered, so a row dropped by the adapter but present in the description fails the
  // test.
  EXPECT_EQ(names, expected);

  const auto entry_of = [&](std::string_view name) {
    for (const Value& entry : entries) {
      if (entry.as_map().at("name").as_string() == name) return entry.as_map();
    }
    // A missing name gives an empty map, so the expectations below find no matching entry.
    return Map{};
  };
  // Deprecated rows count whatever the daemon's option says; parameters and defaults come along.
  for (const char* name : {"backend_getOptions", "backend_setOptions"}) {
    EXPECT_EQ(entry_of(name).at("deprecated"), Value(true)) << name;
  }
  EXPECT_EQ(entry_of("backend_createBase").at("deprecated"), Value(false));
  EXPECT_EQ(entry_of("backend_setOptions").at("params"), Value(List{"options"}));
  List host_params;
  for (const std::string& param : described.at("host_getObjects").params) host_params.emplace_back(param);
  EXPECT_EQ(entry_of("host_getObjects").at("params"), Value(host_params));

  // Internal rows and unknown names are not reachable.
  ASSERT_TRUE(server_->registry().contains("auditHardware_bulkInsertObjects"));
  for (const char* name : {"auditHardware_bulkInsertObjects", "_private", "no_such_method"}) {
    // The first name was just asserted to exist in the registry, so its error shows that the
    // adapter hides it, not that it is absent.
    EXPECT_THROW(adapter.call(name, {Value(List{})}), kelm::exceptions::BackendMissingDataError) << name;
  }
  EXPECT_EQ(kelm::objects::to_value(adapter.call("backend_getOptions")), Value(Map{}));
  // The options map is passed by position here. The adapter binds it to the parameter named
  // options and hands it to the registry as a named argument.
  EXPECT_TRUE(kelm::objects::to_value(adapter.call("backend_setOptions", {Value(Map{{"a", 1}})})).is_null());
  EXPECT_TRUE(kelm::objects::to_value(adapter.call("backend_createBase")).is_null());
  EXPECT_TRUE(kelm::objects::to_value(adapter.call("backend_deleteBase")).is_null());
}

TEST_F(ServerLegacyBackendTest, ExtendedBackendWritesThroughTheServerByName) {
  ServerLegacyBackend adapter(*server_);
  lb::ExtendedBackend extended(adapter);
  // Without overwriting, even the option and exit operations are the server's.
  lb::ExtendedBackend forwarding_all(adapter, false);
  EXPECT_TRUE(lb::describe_interface(forwarding_all) == lb::describe_interface(adapter));

  // The inserts follow the references between the objects: depot, client and product come first,
  // then the product on the depot, and the config before the state that names it.
  extended.call("host_insertObject", {},
                Map{{"host", Map{{"type", "KelmDepotserver"}, {"id", "depot1.test.local"}, {"isMasterDepot", true}}}});
  extended.call("host_insertObject", {}, Map{{"host", Map{{"type", "KelmClient"}, {"id", "client1.test.local"}}}});
  extended.call("product_insertObject", {},
                Map{{"product", Map{{"type", "LocalbootProduct"}, {"id", "tool"}, {"productVersion", "1.0"},
                                    {"packageVersion", "1"}}}});
  extended.call("productOnDepot_insertObject", {},
                Map{{"productOnDepot", Map{{"productId", "tool"}, {"productType", "LocalbootProduct"},
                                           {"productVersion", "1.0"}, {"packageVersion", "1"},
                                           {"depotId", "depot1.test.local"}}}});
  extended.call("config_insertObject", {},
                Map{{"config", Map{{"type", "UnicodeConfig"}, {"id", "clientconfig.depot.id"},
                                   {"defaultValues", List{"depot1.test.local"}}}}});
  extended.call("configState_insertObject", {},
                Map{{"configState", Map{{"configId", "clientconfig.depot.id"}, {"objectId", "client1.test.local"},
                                        {"values", List{"depot1.test.local"}}}}});

  // The filter on the type leaves out the depot, which is also a host, so exactly one row is
  // expected.
  const Value clients = server_call("host_getObjects", Map{{"type", "KelmClient"}});
  ASSERT_EQ(clients.as_list().size(), 1U);
  EXPECT_EQ(clients.as_list()[0].as_map().at("id"), Value("client1.test.local"));
  const Value on_depot = server_call("productOnDepot_getObjects", Map{{"depotId", "depot1.test.local"}});
  ASSERT_EQ(on_depot.as_list().size(), 1U);
  EXPECT_EQ(on_depot.as_list()[0].as_map().at("productId"), Value("tool"));
  const Value states = server_call("configState_getObjects", Map{{"objectId", "client1.test.local"}});
  ASSERT_EQ(states.as_list().size(), 1U);
  EXPECT_EQ(states.as_list()[0].as_map().at("values"), Value(List{"depot1.test.local"}));

  // Reads with a filter as extra named arguments, through the forwarder.
  const Value read = kelm::objects::to_value(
      extended.call("host_getObjects", {}, Map{{"attributes", List{"id"}}, {"id", "client1.test.local"}}));
  // Two clients or hosts would show that the id filter was lost on its way through both layers,
  // since depot1.test.local is stored as well.
  ASSERT_EQ(read.as_list().size(), 1U);
  EXPECT_EQ(read.as_list()[0].as_map().at("id"), Value("client1.test.local"));
  // Failures of the server's method reach the caller.
  EXPECT_THROW(extended.call("host_insertObject", {}, Map{{"host", Map{{"type", "KelmClient"}}}}),
               std::exception);
}

}  // namespace
}  // namespace vozarerid::backend::legacy
