/*
 * Tests the user methods against a test database, with the system's password programs and files
 * replaced by a stub. The first fixture prepares the tables and a backend whose depot user is
 * "root"; its tests call the methods without a special caller and compare results, stored rows and
 * recorded program calls. The second fixture rebuilds the backend under the access list read from
 * the source tree and calls it as a client or a depot server. It also covers host and group
 * methods, because the access list decides there what a client may see.
 */
#include "server/backend/objects/users/users.hpp"

#include <gmock/gmock.h>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <gtest/gtest.h>

#include "common/crypto/blowfish.hpp"
#include "common/crypto/field_encryption.hpp"
#include "common/exceptions/errors.hpp"
#include "common/types/json.hpp"
#include "server/backend/acl/access_control.hpp"
#include "server/backend/acl/acl_file.hpp"
#include "server/backend/framework/family_test_support.hpp"
#include "server/backend/mysql/schema.hpp"
#include "server/backend/objects/groups/groups.hpp"
#include "server/backend/objects/hosts/hosts.hpp"
#include "server/utils/system_programs_testing.hpp"

namespace vozarerid::backend::rpc {
namespace {

using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

// Stored as the key of host c1 and used again to decrypt what that host receives.
constexpr std::string_view kHostKey = "0123456789abcdef0123456789abcdef";

// Gives the message of whatever the action throws. An action that does not throw yields "no
// error", so a missing failure shows up in the comparison as plain text.
std::string error_text(const std::function<void()>& action) {
  try {
    action();
  } catch (const kelm::exceptions::KelmError& error) {
    return error.message();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "no error";
}

class UserMethodsTest : public testing::FamilyDatabase {
 protected:
  void SetUp() override {
    FamilyDatabase::SetUp();
    // A skip in the base SetUp only returns from that function, so the rest has to be left out
    // here.
    if (IsSkipped()) return;
    {
      // As the schema update leaves them: wide enough for the encrypted forms.
      auto scope = mysql().session();
      mysql::widen_user_columns(scope.session());
      scope.close();
      // The width checks use the table map, which must be read again to show the widened columns.
      mysql().read_tables();
    }
    system_ = std::make_unique<utils::testing::StubSystem>();
    make_backend({&register_host_methods, &register_user_methods});
    // An account every machine has, so that its home directory is found.
    backend().settings.depot_user = "root";
  }
  // The stub goes first, then the database parts of the base class.
  void TearDown() override {
    system_.reset();
    FamilyDatabase::TearDown();
  }
  // The user must exist: the first element is taken without a check.
  Map user(const std::string& id) {
    const Value users = backend().call("user_getObjects", {}, {{"id", id}});
    return users.as_list().front().as_map();
  }
  // An absent key and a null both read as empty text.
  std::string text(const Map& map, std::string_view key) {
    const Value* value = map.find(key);
    return value == nullptr || value->is_null() ? std::string() : kelm::types::to_text(*value);
  }

  std::unique_ptr<utils::testing::StubSystem> system_;
};

TEST_F(UserMethodsTest, MultiFactorSetup) {
  backend().call("user_insertObject", {Map{{"type", "User"}, {"id", "alice"}}});

  // Mixed case on purpose, as both arguments are lower-cased by the method.
  const std::string qr = backend().call("user_updateMultiFactorAuth", {"alice", "TOTP", "QRCODE"}).as_string();
  // The secret is whatever follows the last line break, below the drawing.
  const std::string secret = qr.substr(qr.rfind('\n') + 1);
  EXPECT_EQ(secret.size(), 32u);
  EXPECT_EQ(secret.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  EXPECT_NE(qr.find("\xC2\xA0"), std::string::npos);
  // Four no-break spaces at the very start would be the left margin. The symbol's corner is dark,
  // so a trimmed drawing cannot begin with them.
  EXPECT_FALSE(qr.starts_with("\xC2\xA0\xC2\xA0\xC2\xA0\xC2\xA0")) << "quiet zone kept";
  EXPECT_EQ(text(user("alice"), "mfaState"), "totp_active");
  EXPECT_EQ(kelm::crypto::decrypt(text(user("alice"), "otpSecret")), secret);

  // With the user id alone the defaults apply, which means TOTP and the URI. The repeated
  // activation must also replace the secret.
  const std::string uri = backend().call("user_updateMultiFactorAuth", {"alice"}).as_string();
  const std::string renewed = kelm::crypto::decrypt(text(user("alice"), "otpSecret"));
  EXPECT_NE(renewed, secret);
  EXPECT_EQ(uri, "otpauth://totp/kelm:alice%40config.test.local?secret=" + renewed + "&issuer=kelm");

  EXPECT_EQ(error_text([&] { backend().call("user_updateMultiFactorAuth", {"alice", "totp", "png"}); }),
            "Invalid returnType png");
  EXPECT_EQ(error_text([&] { backend().call("user_updateMultiFactorAuth", {"alice", "sms"}); }), "Invalid type 'sms'");
  // Both refused calls above must leave the stored secret as it was.
  EXPECT_EQ(kelm::crypto::decrypt(text(user("alice"), "otpSecret")), renewed);
  EXPECT_THROW(backend().call("user_updateMultiFactorAuth", {"bob"}), kelm::exceptions::BackendMissingDataError);

  // The odd return type passes, since it is checked for TOTP only.
  EXPECT_EQ(backend().call("user_updateMultiFactorAuth", {"alice", "inactive", "anything"}), Value(""));
  EXPECT_EQ(text(user("alice"), "mfaState"), "inactive");
  EXPECT_EQ(text(user("alice"), "otpSecret"), "");
}

TEST_F(UserMethodsTest, CredentialsOfTheDepotUser) {
  // The three failures follow the order of the lookup: first no row for the account, then a row
  // without a password. A foreign name is refused before the table is asked.
  EXPECT_EQ(error_text([&] { backend().call("user_getCredentials"); }), "User 'root' not found");
  backend().call("user_insertObject", {Map{{"type", "User"}, {"id", "root"}}});
  EXPECT_EQ(error_text([&] { backend().call("user_getCredentials"); }), "User 'root' has no encrypted password");
  EXPECT_EQ(error_text([&] { backend().call("user_getCredentials", {"someone"}); }), "Invalid user: 'someone'");

  // The default name stands for the configured account, so the password ends up in the row of
  // "root".
  backend().call("user_setCredentials", {"wexfold", "depot-pass/^@"});
  EXPECT_EQ(kelm::crypto::decrypt(text(user("root"), "encryptedPassword")), "depot-pass/^@");
  // No caller host and no host id, hence the clear form. The key is empty because the stub has no
  // key file yet.
  EXPECT_EQ(kelm::types::json_encode(backend().call("user_getCredentials")),
            R"({"password":"depot-pass/^@","rsaPrivateKey":""})");
  EXPECT_THAT(system_->calls(), ::testing::Contains("smbldap-passwd [root]"));

  system_->system_file("/root/.ssh/id_rsa", "KEY");
  // One host with a key and one with none, for the two outcomes of the encryption below.
  execute(fmt::format("INSERT INTO `HOST` (`hostId`, `type`, `kelmHostKey`) VALUES "
                      "('c1.test.local', 'KelmClient', '{}'), ('c2.test.local', 'KelmClient', NULL)",
                      kHostKey));
  // An empty name works like the default one. Password and private key are encrypted separately,
  // each under the key of c1.
  const Map encrypted = backend().call("user_getCredentials", {"", "c1.test.local"}).as_map();
  EXPECT_EQ(kelm::crypto::blowfish_decrypt(kHostKey, text(encrypted, "password")), "depot-pass/^@");
  EXPECT_EQ(kelm::crypto::blowfish_decrypt(kHostKey, text(encrypted, "rsaPrivateKey")), "KEY");
  // The null key reaches the encryption as an empty one, which refuses it.
  EXPECT_EQ(error_text([&] { backend().call("user_getCredentials", {Value(), "c2.test.local"}); }), "Missing key");
  EXPECT_EQ(error_text([&] { backend().call("user_getCredentials", {Value(), "c3.test.local"}); }),
            "Host 'c3.test.local' not found in backend");
}

TEST_F(UserMethodsTest, SetCredentialsRefusalsAndSystemFailures) {
  // The zero byte needs an explicit length of 3, or the string would end at "a".
  const struct {
    std::string password;
    std::string error;
  } refused[] = {
      {"a\nb", "Character '\\n' not allowed in password"},
      {"a\rb", "Character '\\r' not allowed in password"},
      {std::string("a\0b", 3), "Character '\\x00' not allowed in password"},
      {"a\"b", "Character '\"' not allowed in password"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(error_text([&] { backend().call("user_setCredentials", {"", c.password}); }), c.error);
  }
  // The plain text is made of allowed characters, so it is the length of the encrypted form that
  // gets it refused.
  EXPECT_TRUE(error_text([&] { backend().call("user_setCredentials", {"", std::string(200, 'x')}); })
                  .starts_with("Password too long"));
  // None of the refusals may have left a row or started a program.
  EXPECT_TRUE(rows("SELECT `userId` FROM `USER`").empty());
  EXPECT_TRUE(system_->calls().empty());

  // The system password could not be set: nothing is stored, and the caller learns why.
  system_->exit_code("id", 1);
  EXPECT_EQ(error_text([&] { backend().call("user_setCredentials", {"", "new-password"}); }),
            "Password of user 'root' not changed, the system password could not be set: System user 'root' not found");
  EXPECT_TRUE(rows("SELECT `userId` FROM `USER`").empty());
  system_->exit_code("id", 0);
  // There was no row for "root" up to here, so this also shows that storing the password creates
  // one.
  backend().call("user_setCredentials", {"", "first-password"});
  system_->exit_code("id", 1);
  EXPECT_THROW(backend().call("user_setCredentials", {"", "second-password"}), kelm::exceptions::BackendError);
  // The failed second call must not have replaced the stored password.
  EXPECT_EQ(kelm::crypto::decrypt(text(user("root"), "encryptedPassword")), "first-password");
}

// Host sessions under the access-control list the product ships.
class ShippedAclTest : public UserMethodsTest {
 protected:
  void SetUp() override {
    UserMethodsTest::SetUp();
    if (IsSkipped()) return;
    // Handed to the backend while still empty and filled further down, because installing the
    // rules needs the names of the methods registered by then.
    auto acl = std::make_shared<acl::AccessControlList>();
    // Replaces the backend of the base fixture, so the depot user has to be set once more.
    make_backend({&register_host_methods, &register_user_methods, &register_group_methods,
                  &register_object_to_group_methods},
                 std::make_shared<acl::ProtectedAccess>(acl));
    backend().settings.depot_user = "root";
    // Without the variable the path is taken from the current directory.
    const char* source = std::getenv("VOZARERID_SOURCE_DIR");
    const auto file = std::filesystem::path(source == nullptr ? "." : source) / "data/etc/backendManager/acl.conf";
    acl->install(std::make_shared<const acl::AclMap>(acl::read_acl_file(file, {.admingroup = "kelmadmin"}),
                                                     backend().registry().names()));
    // c2 and d1 share a key that differs from that of c1, so the tests can tell whose key was used
    // or shown.
    execute(fmt::format("INSERT INTO `HOST` (`hostId`, `type`, `kelmHostKey`, `oneTimePassword`) VALUES "
                        "('c1.test.local', 'KelmClient', '{}', 'otp-of-c1'), "
                        "('c2.test.local', 'KelmClient', '{}', 'otp-of-c2'), "
                        "('d1.test.local', 'KelmDepotserver', '{}', NULL)",
                        kHostKey, kOtherKey, kOtherKey));
  }
  // Builds the context of a host session. The caller kind and the client flag are set together
  // from one argument so that they agree.
  static acl::CallContext host(const std::string& id, bool client) {
    acl::Caller caller;
    caller.kind = client ? acl::CallerKind::client : acl::CallerKind::depot;
    caller.name = id;
    caller.host_id = id;
    caller.client_host = client;
    return acl::CallContext::of(std::move(caller));
  }
  // The lambda moves the arguments on, which is fine as error_text runs it once.
  std::string error_of(const acl::CallContext& context, std::string_view method, List args, Map filter = {}) {
    return error_text([&] { backend().call_as(context, method, std::move(args), std::move(filter)); });
  }

  static constexpr std::string_view kOtherKey = "fedcba9876543210fedcba9876543210";
  // Built anew for each test, as the fixture object is.
  const acl::CallContext client_ = host("c1.test.local", true);
};

TEST_F(ShippedAclTest, ClientsSeeNoOtherHostsSecrets) {
  // Its own host in full, the others without key and one-time password.
  std::map<std::string, std::string> seen;
  // Both methods are tried, since each returns the attributes in its own way and must hide them
  // alike.
  for (std::string_view method : {"host_getObjects", "host_getHashes"}) {
    const Value hosts = backend().call_as(client_, method);
    for (const Value& host : hosts.as_list()) {
      const Map& map = host.as_map();
      seen[fmt::format("{} {}", method, text(map, "id"))] = text(map, "kelmHostKey") + "/" + text(map, "oneTimePassword");
    }
  }
  // A lone "/" means that both the key and the one-time password came back empty or absent.
  EXPECT_EQ(seen, (std::map<std::string, std::string>{
                      {"host_getHashes c1.test.local", std::string(kHostKey) + "/otp-of-c1"},
                      {"host_getHashes c2.test.local", "/"},
                      {"host_getHashes d1.test.local", "/"},
                      {"host_getObjects c1.test.local", std::string(kHostKey) + "/otp-of-c1"},
                      {"host_getObjects c2.test.local", "/"},
                      {"host_getObjects d1.test.local", "/"},
                  }));

  // A filter on a hidden attribute is refused whatever its value, so it cannot probe the values.
  const struct {
    std::string_view method;
    List args;
    Map filter;
  } probes[] = {
      {"host_getIdents", {"str"}, {{"oneTimePassword", "otp-of-c2"}}},
      {"host_getIdents", {"str"}, {{"oneTimePassword", "nothing"}}},
      {"host_getObjects", {}, {{"oneTimePassword", "otp*"}}},
      {"host_getHashes", {}, {{"oneTimePassword", List{"a", "otp-of-c2"}}}},
      {"host_getObjects", {}, {{"kelmHostKey", std::string(kOtherKey)}}},
  };
  for (const auto& probe : probes) {
    // Each probe filters on one attribute, so the first key is the one the refusal must name.
    const std::string attribute = probe.filter.begin()->first;
    EXPECT_EQ(error_of(client_, probe.method, probe.args, probe.filter), "No permission for attribute " + attribute)
        << probe.method;
  }
  // Depot servers see everything.
  const Value depot_view = backend().call_as(host("d1.test.local", false), "host_getIdents", {"str"},
                                             {{"oneTimePassword", "otp-of-c2"}});
  // The same filter that is refused to a client finds the host for a depot server.
  EXPECT_EQ(depot_view, Value(List{"c2.test.local"}));
}

TEST_F(ShippedAclTest, ClientsReadGroupMemberships) {
  execute("INSERT INTO `GROUP` (`type`, `groupId`) VALUES ('HostGroup', 'room1'), ('HostGroup', 'room2')");
  execute("INSERT INTO `OBJECT_TO_GROUP` (`groupType`, `groupId`, `objectId`) VALUES "
          "('HostGroup', 'room1', 'c1.test.local'), ('HostGroup', 'room2', 'c2.test.local')");
  // The client is c1, and the membership it reads belongs to c2: group data is not limited to the
  // caller's own host.
  EXPECT_EQ(backend().call_as(client_, "objectToGroup_getIdents", {"str"}, {{"groupId", "room2"}}),
            Value(List{"HostGroup;room2;c2.test.local"}));
  // Without a filter both rows come back.
  EXPECT_EQ(backend().call_as(client_, "objectToGroup_getObjects").as_list().size(), 2u);
}

TEST_F(ShippedAclTest, ClientsGetCredentialsOnlyUnderTheirOwnKey) {
  // Set without the client's context; the client takes part just in the reading.
  backend().call("user_setCredentials", {"", "depot-pass"});
  // No host id and its own id must lead to the same result.
  for (const Value& host_id : {Value(), Value("c1.test.local")}) {
    const Map credentials = backend().call_as(client_, "user_getCredentials", {Value(), host_id}).as_map();
    EXPECT_NE(text(credentials, "password"), "depot-pass");
    // Decrypting with the key of c1 gives the password back, so it was encrypted for the caller.
    EXPECT_EQ(kelm::crypto::blowfish_decrypt(kHostKey, text(credentials, "password")), "depot-pass");
  }
  EXPECT_EQ(error_of(client_, "user_getCredentials", {Value(), "c2.test.local"}),
            "Client 'c1.test.local' may only get credentials for itself");
  // A depot server mounts the shares with the password itself.
  EXPECT_EQ(text(backend().call_as(host("d1.test.local", false), "user_getCredentials").as_map(), "password"),
            "depot-pass");
}

}  // namespace
}  // namespace vozarerid::backend::rpc
