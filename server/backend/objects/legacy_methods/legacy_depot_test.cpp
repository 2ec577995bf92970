/*
 * Checks that the older depot names give the same answers, errors and refusals as the methods
 * behind them. The fixture fills hosts, a user and products by SQL, puts system files below a stub
 * root and registers the real method groups, so each older call runs through the newer method.
 * Several tests call both names and compare the outcomes, which avoids repeating the newer
 * method's exact messages here. The others check what the older layer adds: an error instead of
 * false for non-administrators, the comparison of depots and the update of a host.
 */
#include "server/backend/objects/legacy_methods/legacy_depot.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/crypto/blowfish.hpp"
#include "common/crypto/field_encryption.hpp"
#include "common/types/json.hpp"
#include "server/backend/framework/family_test_support.hpp"
#include "server/backend/mysql/schema.hpp"
#include "server/backend/objects/depot/depot_group.hpp"
#include "server/backend/objects/general/server_methods.hpp"
#include "server/backend/objects/hosts/hosts.hpp"
#include "server/backend/objects/legacy_methods/legacy_methods.hpp"
#include "server/backend/objects/products/products.hpp"
#include "server/backend/objects/users/users.hpp"
#include "server/utils/system_programs_testing.hpp"

namespace vozarerid::backend::legacy_methods {
namespace {

using kelm::types::json_encode;
using Rows = std::vector<std::string>;

// Stored as the key of d1 in the fixture and used again to decrypt the answer meant for that host,
// so both places must use the same value.
constexpr std::string_view kDepotHostKey = "0123456789abcdef0123456789abcdef";

// Turns the outcome of a call into one text, so that two failures can be compared directly. The
// handlers are tried in order, hence the more specific KelmError comes before std::exception. A
// call that succeeds gives "<no error>", which a test can rule out.
template <typename Function>
std::string failure_message(Function&& function) {
  try {
    function();
  } catch (const kelm::exceptions::KelmError& error) {
    return fmt::format("{}: {}", error.class_name(), error.message());
  } catch (const std::exception& error) {
    return fmt::format("{}: {}", kelm::exceptions::error_class_name(error), error.what());
  }
  return "<no error>";
}

// Everything allowed except one method.
class RefuseOne : public acl::AccessPolicy {
 public:
  explicit RefuseOne(std::string refused) : refused_(std::move(refused)) {}
  acl::AceList get_ace(const acl::CallContext&, std::string_view method) const override {
    if (method == refused_) {
      throw kelm::exceptions::BackendPermissionDeniedError(fmt::format("No permission for method '{}'", method));
    }
    return {};
  }
  void check_role(const acl::CallContext&, std::string_view) const override {}
  std::optional<std::string> get_client_id(const acl::CallContext&) const override { return std::nullopt; }

 private:
  std::string refused_;
};

// Depots d1, d2 and d3 besides the configuration server; the system files lie below the stub's root.
class LegacyDepotTest : public rpc::testing::FamilyDatabase {
 protected:
  void SetUp() override {
    FamilyDatabase::SetUp();
    if (IsSkipped()) return;
    {
      // The columns are changed in a session of their own, which is closed before the table
      // descriptions are read again; without the second reading the backend would work with the
      // old column widths.
      auto scope = mysql().session();
      mysql::widen_user_columns(scope.session());
      scope.close();
      mysql().read_tables();
    }
    // The stub is in place before the backend is made and before a test adds its files.
    system_ = std::make_unique<utils::testing::StubSystem>();
    backend_with(std::make_shared<acl::PlainAccess>());
    execute(fmt::format("INSERT INTO `HOST` (`hostId`, `type`, `kelmHostKey`) VALUES "
                        "('config.test.local', 'KelmConfigserver', NULL), ('d1.test.local', 'KelmDepotserver', '{}'), "
                        "('d2.test.local', 'KelmDepotserver', NULL), ('d3.test.local', 'KelmDepotserver', NULL), "
                        "('c1.test.local', 'KelmClient', NULL)",
                        kDepotHostKey));
    // The password is stored encrypted, while the credentials method must give it back readable.
    execute(fmt::format("INSERT INTO `USER` (`userId`, `encryptedPassword`) VALUES ('root', '{}')",
                        kelm::crypto::encrypt("depot-secret")));
    execute("INSERT INTO `PRODUCT` (`productId`, `productVersion`, `packageVersion`, `type`) VALUES "
            "('a', '1.0', '1', 'LocalbootProduct'), ('a', '1.0', '2', 'LocalbootProduct'), "
            "('b', '2.0', '3', 'NetbootProduct')");
    // d1 and d2 hold the same product versions, entered in opposite order and with b locked only
    // on d2. d3 has package 2 of product a instead of 1. The configuration server has no products
    // at all.
    execute("INSERT INTO `PRODUCT_ON_DEPOT` (`productId`, `productVersion`, `packageVersion`, `depotId`, `productType`, "
            "`locked`) VALUES ('a', '1.0', '1', 'd1.test.local', 'LocalbootProduct', 0), "
            "('b', '2.0', '3', 'd1.test.local', 'NetbootProduct', 0), "
            "('b', '2.0', '3', 'd2.test.local', 'NetbootProduct', 1), "
            "('a', '1.0', '1', 'd2.test.local', 'LocalbootProduct', 0), "
            "('a', '1.0', '2', 'd3.test.local', 'LocalbootProduct', 0), "
            "('b', '2.0', '3', 'd3.test.local', 'NetbootProduct', 0)");
  }
  void TearDown() override {
    // The backend goes first, the stub system after it, the reverse of the order in SetUp.
    FamilyDatabase::TearDown();
    system_.reset();
  }
  // The groups registered here are those the older handlers call by name; without one of them its
  // older names would have nothing to run.
  void backend_with(std::shared_ptr<const acl::AccessPolicy> access) {
    make_backend({&rpc::register_server_methods, &rpc::register_host_methods, &rpc::register_user_methods,
                  &rpc::register_product_on_depot_methods, depot::kDepotserverGroup.register_methods,
                  &register_legacy_group},
                 std::move(access));
    // An account every machine has, so that its home directory is found.
    backend().settings.depot_user = "root";
  }

  Value call(std::string_view method, List args = {}) { return backend().call(method, std::move(args)); }

  std::unique_ptr<utils::testing::StubSystem> system_;
};

TEST_F(LegacyDepotTest, DepotFileAliasesAnswerAsTheDepotMethods) {
  system_->system_file("/var/lib/kelm/depot/pkg/file.txt", "some content\n");
  system_->system_file("/etc/ssh/ssh_host_rsa_key.pub", "ssh-rsa AAAA host\n");
  struct Row {
    const char* alias;
    List args;
    const char* method;
    List method_args;
  };
  const std::string file = kelm::utils::fixed_path("/var/lib/kelm/depot/pkg/file.txt");
  // Each row pairs an older call with the newer one expected to give the same answer.
  const Row table[] = {
      {"getMD5Sum", {file}, "depot_getMD5Sum", {file}},
      {"librsyncSignature", {file}, "depot_librsyncSignature", {file}},
      {"getDiskSpaceUsage", {kelm::utils::fixed_path("/var/lib/kelm/depot")}, "depot_getDiskSpaceUsage",
       {kelm::utils::fixed_path("/var/lib/kelm/depot")}},
      {"getHostRSAPublicKey", {}, "depot_getHostRSAPublicKey", {}},
  };
  for (const Row& row : table) {
    const Value by_alias = call(row.alias, row.args);
    const Value by_method = call(row.method, row.method_args);
    if (std::string_view(row.alias) != "getDiskSpaceUsage") {
      EXPECT_EQ(json_encode(by_alias), json_encode(by_method)) << row.alias;
      continue;
    }
    // Free space moves between the two calls on a busy disk: the capacity and the fields agree.
    ASSERT_TRUE(by_alias.is_map() && by_method.is_map());
    for (const char* key : {"capacity", "available", "used", "usage"}) {
      ASSERT_NE(by_alias.as_map().find(key), nullptr) << key;
      ASSERT_NE(by_method.as_map().find(key), nullptr) << key;
    }
    EXPECT_EQ(*by_alias.as_map().find("capacity"), *by_method.as_map().find("capacity"));
  }
  // The same path rule: a file outside the depot directories is refused alike.
  const std::string outside = kelm::utils::fixed_path("/etc/ssh/ssh_host_rsa_key.pub");
  EXPECT_EQ(failure_message([&] { call("getMD5Sum", {outside}); }),
            failure_message([&] { call("depot_getMD5Sum", {outside}); }));
  // Two equal texts would also result if neither call failed, so this rules that out.
  EXPECT_NE(failure_message([&] { call("getMD5Sum", {outside}); }), "<no error>");
  // And the rights of the depot method.
  backend_with(std::make_shared<RefuseOne>("depot_getMD5Sum"));
  // The error names depot_getMD5Sum and not getMD5Sum, because the check takes place in the inner
  // call.
  EXPECT_EQ(failure_message([&] { call("getMD5Sum", {file}); }),
            "KelmServicePermissionError: No permission for method 'depot_getMD5Sum'");
}

TEST_F(LegacyDepotTest, DepotUserPasswordAsTheCredentialsMethodAnswers) {
  // Without a host the password comes back in plain text; with one it is encrypted with that
  // host's key, so decrypting with the key of d1 must give the same text.
  EXPECT_EQ(call("getWexfoldPassword", {""}), Value("depot-secret"));
  const Value encrypted = call("getWexfoldPassword", {"d1.test.local"});
  EXPECT_EQ(kelm::crypto::blowfish_decrypt(kDepotHostKey, encrypted.as_string()), "depot-secret");
  // d2 has no kelmHostKey. Whatever the newer method reports for it, the older name must report
  // the same.
  EXPECT_EQ(failure_message([&] { call("getWexfoldPassword", {"d2.test.local"}); }),
            failure_message([&] { call("user_getCredentials", {Value(), "d2.test.local"}); }));
  backend_with(std::make_shared<RefuseOne>("user_getCredentials"));
  EXPECT_EQ(failure_message([&] { call("getWexfoldPassword", {""}); }),
            "KelmServicePermissionError: No permission for method 'user_getCredentials'");
}

TEST_F(LegacyDepotTest, AdministratorTest) {
  // Builds the context of a caller without a login. A client also carries its host id, which is
  // its name here.
  const auto session = [](acl::CallerKind kind, std::string name, bool is_admin) {
    acl::Caller caller;
    caller.kind = kind;
    caller.name = name;
    caller.is_admin = is_admin;
    if (kind == acl::CallerKind::client) {
      caller.host_id = name;
      caller.client_host = true;
    }
    return acl::CallContext::of(std::move(caller));
  };
  EXPECT_EQ(backend().call_as(session(acl::CallerKind::user, "adminuser", true), "userIsAdmin"), Value(true));
  for (const acl::CallContext& other :
       {session(acl::CallerKind::user, "alice", false), session(acl::CallerKind::client, "c1.test.local", false)}) {
    // For the same caller the newer method answers false where the older one throws.
    EXPECT_EQ(backend().call_as(other, "accessControl_userIsAdmin"), Value(false));
    EXPECT_EQ(failure_message([&] { backend().call_as(other, "userIsAdmin"); }),
              "KelmServiceAuthenticationError: User is not an admin");
  }
}

TEST_F(LegacyDepotTest, DepotsAreSynchronousWithTheSameProductVersions) {
  struct Row {
    Value depots;
    const char* answer;
  };
  // For d1 the compared text is "a;1.0;1|b;2.0;3", and d2 gives the same after sorting. d3 starts
  // with "a;1.0;2", and the configuration server gives an empty text, so both differ from d1. That
  // row also shows that the configuration server counts as a depot: if it were filtered out, d1
  // alone would answer true.
  const Row table[] = {
      {List{"d1.test.local", "d2.test.local"}, "true"},  // b locked on d2 only: not compared
      {List{"d1.test.local", "d3.test.local"}, "false"},  // a in another package version
      {List{"d1.test.local"}, "true"},
      {List{"config.test.local", "d1.test.local"}, "false"},
      {Value(), "false"},
      {List{"nothing.test.local"}, "BackendMissingDataError: No depots found"},
  };
  for (const Row& row : table) {
    std::string answer;
    try {
      answer = json_encode(call("areDepotsSynchronous", {row.depots}));
    } catch (const std::exception&) {
      // The call is made a second time only to get the error as text; it just reads, so repeating
      // it changes nothing.
      answer = failure_message([&] { call("areDepotsSynchronous", {row.depots}); });
    }
    EXPECT_EQ(answer, row.answer) << json_encode(row.depots);
  }
}

TEST_F(LegacyDepotTest, InventoryNumberOfAHost) {
  // The id is matched in lower case, the number 4711 ends up as the text "4711" in the column, and
  // the answer is null.
  EXPECT_EQ(call("setHostInventoryNumber", {"C1.test.local", 4711}), Value());
  EXPECT_EQ(rows("SELECT `inventoryNumber` FROM `HOST` WHERE `hostId` = 'c1.test.local'"),
            Rows{R"({"inventoryNumber":"4711"})"});
  EXPECT_EQ(failure_message([&] { call("setHostInventoryNumber", {"gone.test.local", "1"}); }),
            "BackendMissingDataError: Host 'gone.test.local' not found");
  // Still the five hosts of the fixture: the failed call must not create a host for the unknown
  // id.
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM `HOST`"), Rows{R"({"n":5})"});
}

}  // namespace
}  // namespace vozarerid::backend::legacy_methods
