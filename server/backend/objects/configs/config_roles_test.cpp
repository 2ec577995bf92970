/*
 * Runs config_createRole through real backends on a MySQL database, once with an internal caller
 * and once with a caller whom the access list refuses. SetUp creates the tables and the access
 * list, each test builds its backend from them, and TearDown drops the database again. Without a
 * configured MySQL server the tests are skipped.
 */
#include "server/backend/objects/configs/config_roles.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "common/exceptions/errors.hpp"
#include "common/objects/transport.hpp"
#include "common/utils/fixed_paths.hpp"
#include "common/utils/temp_dir.hpp"
#include "server/backend/core/backend.hpp"
#include "server/backend/mysql/schema.hpp"
#include "server/backend/mysql/test_support.hpp"
#include "server/main/groups/method_groups.hpp"

namespace vozarerid::backend {
namespace {

using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

class ConfigRolesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (mysql::testing::mysql_url().empty()) {
      GTEST_SKIP() << "VOZARERID_MYSQL_INTERNAL_URL is not set (eval \"$(scripts/test-services start)\")";
    }
    settings_ = mysql::testing::test_settings();
    mysql::MySQLConnection creator(settings_);
    creator.connect(false);
    auto scope = creator.session();
    mysql::create_tables(scope.session());
    scope.close();
    // Both patterns match config_createRole, so the refusal test relies on the narrower first line
    // deciding before `.* : all` can admit the caller.
    std::ofstream(dir_.path() / "acl.conf") << "config_createRole$ : sys_group(roleadmins)\n.* : all\n";
    // The access list reads the global configuration below the temporary root.
    std::filesystem::create_directories(dir_.path() / "etc/kelm");
    kelm::utils::set_fixed_path_root(dir_.path().string());
  }
  void TearDown() override {
    kelm::utils::set_fixed_path_root("");
    // The backends own connections to the test database, so they go before it is dropped.
    backends_.clear();
    // TearDown also runs after a skip in SetUp; settings_ is then still default-constructed and
    // there is no database to drop.
    if (settings_.database.empty()) return;
    mysql::MySQLConnection dropper(settings_);
    dropper.connect(false);
    auto scope = dropper.session();
    scope->execute("DROP DATABASE IF EXISTS `" + settings_.database + "`");
    scope.close();
  }

  // Builds a new backend with its own connection on the shared settings_, so each one made in a
  // test sees the same database. The reference stays valid while backends_ grows, since the vector
  // holds pointers, and ends with the clear in TearDown.
  Backend& backend(Flavour flavour) {
    BackendParts parts;
    parts.groups = main::method_groups();
    parts.mysql = std::make_unique<mysql::MySQLConnection>(settings_);
    backends_.push_back(std::make_unique<Backend>(
        flavour,
        BackendSettings{.server_role = "configserver", .depot_id = "cs.test.local", .acl_file = dir_.path() / "acl.conf",
                        .extension_config_dir = dir_.path() / "extend.d"},
        std::make_shared<NoEvents>(), std::move(parts)));
    return *backends_.back();
  }
  // Counts the config ids that match `pattern`, asking as the internal caller whatever caller the
  // test itself uses.
  std::size_t configs(Backend& on, const std::string& pattern) {
    return kelm::objects::to_value(on.registry().call(acl::CallContext::internal(), "config_getIdents", {}, {{"id", pattern}})).as_list().size();
  }

  mysql::MySQLSettings settings_;
  kelm::utils::TempDir dir_ = kelm::utils::make_temp_dir();
  // Declared after dir_ and so destroyed before it: the backends are gone when the directory with
  // their acl.conf is removed.
  std::vector<std::unique_ptr<Backend>> backends_;
};

TEST_F(ConfigRolesTest, CreatesTheRoleAndRefreshesItsUsers) {
  Backend& plain = backend(Flavour::plain);
  (void)plain.registry().call(acl::CallContext::internal(), "config_createObjects",
      {Value(List{Value(Map{{"type", "BoolConfig"}, {"id", "user.{}.register"}, {"defaultValues", List{true}}}),
            Value(Map{{"type", "UnicodeConfig"}, {"id", "user.{alice}.has_role"}, {"possibleValues", List{"staff"}},
                      {"defaultValues", List{"staff"}}})})});
  EXPECT_TRUE(kelm::objects::to_value(plain.registry().call(acl::CallContext::internal(), "config_createRole", {"staff"})).is_null());
  EXPECT_EQ(configs(plain, "user.role.{staff}.*"), 17U);
  // alice takes over the role's set; the register config makes "user.{}" a user set too.
  EXPECT_GE(configs(plain, "user.{alice}.*"), 17U);
  // A lower bound, because the seeded configs match these patterns too: user.{alice}.has_role the
  // one above, user.{}.register this one.
  EXPECT_GE(configs(plain, "user.{}.*"), 17U);

  EXPECT_THROW((void)plain.registry().call(acl::CallContext::internal(), "config_createRole", {""}), kelm::exceptions::ValueError);
  // The inner list is the single positional argument, so `name` arrives as a list and fails the
  // string test, where the call above fails the empty test.
  EXPECT_THROW((void)plain.registry().call(acl::CallContext::internal(), "config_createRole", {Value(List{"x"})}), kelm::exceptions::ValueError);
}

TEST_F(ConfigRolesTest, RefusedWithoutAnEntryAndNothingWritten) {
  // bob is in staff, the name of the role he asks for, but not in roleadmins.
  Backend& guarded = backend(Flavour::protected_);
  acl::Caller bob;
  bob.name = "bob";
  bob.groups = {"staff"};
  try {
    (void)guarded.registry().call(acl::CallContext::of(bob), "config_createRole", {"staff"});
    // Reached only if the call returns; the failure is non-fatal, so the count below is still
    // checked.
    ADD_FAILURE() << "not refused";
  } catch (const kelm::exceptions::BackendPermissionDeniedError& error) {
    EXPECT_EQ(error.message(), "No permission for method 'config_createRole'");
  }
  EXPECT_EQ(configs(guarded, "user.*"), 0U);
}

}  // namespace
}  // namespace vozarerid::backend
