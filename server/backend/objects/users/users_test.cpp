#include "server/backend/objects/users/users.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/crypto/blowfish.hpp"
#include "common/crypto/field_encryption.hpp"
#include "common/exceptions/errors.hpp"
#include "common/types/json.hpp"
#include "server/backend/framework/family_test_support.hpp"
#include "server/backend/mysql/schema.hpp"
#include "server/backend/objects/hosts/hosts.hpp"
#include "server/utils/system_programs_testing.hpp"

namespace vozarerid::backend::rpc {
namespace {

using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

constexpr std::string_view kHostKey = "0123456789abcdef0123456789abcdef";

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
    if (IsSkipped()) return;
    {
      // As the schema update leaves them: wide enough for the encrypted forms.
      auto scope = mysql().session();
      mysql::widen_user_columns(scope.session());
      scope.close();
      mysql().read_tables();
    }
    system_ = std::make_unique<utils::testing::StubSystem>();
    make_backend({&register_host_methods, &register_user_methods});
    // An account every machine has, so that its home directory is found.
    backend().settings.depot_user = "root";
  }
  void TearDown() override {
    system_.reset();
    FamilyDatabase::TearDown();
  }
  Map user(const std::string& id) {
    const Value users = backend().call("user_getObjects", {}, {{"id", id}});
    return users.as_list().front().as_map();
  }
  std::string text(const Map& map, std::string_view key) {
    const Value* value = map.find(key);
    return value == nullptr || value->is_null() ? std::string() : kelm::types::to_text(*value);
  }

  std::unique_ptr<utils::testing::StubSystem> system_;
};

TEST_F(UserMethodsTest, MultiFactorSetup) {
  backend().call("user_insertObject", {Map{{"type", "User"}, {"id", "alice"}}});

  const std::string qr = backend().call("user_updateMultiFactorAuth", {"alice", "TOTP", "QRCODE"}).as_string();
  const std::string secret = qr.substr(qr.rfind('\n') + 1);
  EXPECT_EQ(secret.size(), 32u);
  EXPECT_EQ(secret.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  EXPECT_NE(qr.find("\xC2\xA0"), std::string::npos);
  EXPECT_FALSE(qr.starts_with("\xC2\xA0\xC2\xA0\xC2\xA0\xC2\xA0")) << "quiet zone kept";
  EXPECT_EQ(text(user("alice"), "mfaState"), "totp_active");
  EXPECT_EQ(kelm::crypto::decrypt(text(user("alice"), "otpSecret")), secret);

  const std::string uri = backend().call("user_updateMultiFactorAuth", {"alice"}).as_string();
  const std::string renewed = kelm::crypto::decrypt(text(user("alice"), "otpSecret"));
  EXPECT_NE(renewed, secret);
  EXPECT_EQ(uri, "otpauth://totp/kelm:alice%40config.test.local?secret=" + renewed + "&issuer=kelm");

  EXPECT_EQ(error_text([&] { backend().call("user_updateMultiFactorAuth", {"alice", "totp", "png"}); }),
            "Invalid returnType png");
  EXPECT_EQ(error_text([&] { backend().call("user_updateMultiFactorAuth", {"alice", "sms"}); }), "Invalid type 'sms'");
  EXPECT_EQ(kelm::crypto::decrypt(text(user("alice"), "otpSecret")), renewed);
  EXPECT_THROW(backend().call("user_updateMultiFactorAuth", {"bob"}), kelm::exceptions::BackendMissingDataError);

  EXPECT_EQ(backend().call("user_updateMultiFactorAuth", {"alice", "inactive", "anything"}), Value(""));
  EXPECT_EQ(text(user("alice"), "mfaState"), "inactive");
  EXPECT_EQ(text(user("alice"), "otpSecret"), "");
}

TEST_F(UserMethodsTest, CredentialsOfTheDepotUser) {
  EXPECT_EQ(error_text([&] { backend().call("user_getCredentials"); }), "User 'root' not found");
  backend().call("user_insertObject", {Map{{"type", "User"}, {"id", "root"}}});
  EXPECT_EQ(error_text([&] { backend().call("user_getCredentials"); }), "User 'root' has no encrypted password");
  EXPECT_EQ(error_text([&] { backend().call("user_getCredentials", {"someone"}); }), "Invalid user: 'someone'");

  backend().call("user_setCredentials", {"wexfold", "depot-pass/^@"});
  EXPECT_EQ(kelm::crypto::decrypt(text(user("root"), "encryptedPassword")), "depot-pass/^@");
  EXPECT_EQ(kelm::types::json_encode(backend().call("user_getCredentials")),
            R"({"password":"depot-pass/^@","rsaPrivateKey":""})");
  EXPECT_THAT(system_->calls(), ::testing::Contains("smbldap-passwd [root]"));

  system_->system_file("/root/.ssh/id_rsa", "KEY");
  execute(fmt::format("INSERT INTO `HOST` (`hostId`, `type`, `kelmHostKey`) VALUES "
                      "('c1.test.local', 'KelmClient', '{}'), ('c2.test.local', 'KelmClient', NULL)",
                      kHostKey));
  const Map encrypted = backend().call("user_getCredentials", {"", "c1.test.local"}).as_map();
  EXPECT_EQ(kelm::crypto::blowfish_decrypt(kHostKey, text(encrypted, "password")), "depot-pass/^@");
  EXPECT_EQ(kelm::crypto::blowfish_decrypt(kHostKey, text(encrypted, "rsaPrivateKey")), "KEY");
  EXPECT_EQ(error_text([&] { backend().call("user_getCredentials", {Value(), "c2.test.local"}); }), "Missing key");
  EXPECT_EQ(error_text([&] { backend().call("user_getCredentials", {Value(), "c3.test.local"}); }),
            "Host 'c3.test.local' not found in backend");
}

TEST_F(UserMethodsTest, SetCredentialsRefusalsAndSystemFailures) {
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
  EXPECT_TRUE(error_text([&] { backend().call("user_setCredentials", {"", std::string(200, 'x')}); })
                  .starts_with("Password too long"));
  EXPECT_TRUE(rows("SELECT `userId` FROM `USER`").empty());
  EXPECT_TRUE(system_->calls().empty());

  // The system password could not be set: stored all the same, and the caller learns it.
  system_->exit_code("id", 1);
  EXPECT_EQ(error_text([&] { backend().call("user_setCredentials", {"", "new-password"}); }),
            "Password of user 'root' stored, but the system password was not set: System user 'root' not found");
  EXPECT_EQ(kelm::crypto::decrypt(text(user("root"), "encryptedPassword")), "new-password");
}

}  // namespace
}  // namespace vozarerid::backend::rpc
