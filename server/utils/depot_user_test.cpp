/*
 * Runs the depot user helpers against a scripted backend and a stubbed system root. Each test sets
 * the backend's answers, runs one helper and then looks at the recorded calls, the inserted users
 * or the files left behind. The cases cover which failures replace a password, which lines of the
 * file become users, and that a missing host key leaves the file alone.
 */
#include "server/utils/depot_user.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "common/config/kelm_config.hpp"
#include "common/exceptions/errors.hpp"
#include "common/logging/levels.hpp"
#include "common/types/json.hpp"
#include "common/testing/log_capture.hpp"
#include "common/crypto/blowfish.hpp"
#include "common/crypto/field_encryption.hpp"
#include "server/utils/system_programs_testing.hpp"

namespace vozarerid::utils {
namespace {

using ::testing::ElementsAre;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;
using kelm::crypto::blowfish_encrypt;
using kelm::crypto::decrypt;
using kelm::crypto::HashingAlgorithm;
using kelm::crypto::verify_password;

constexpr std::string_view kHostKey = "0123456789abcdef0123456789abcdef";

// Backend methods answered from a script; the calls are recorded as "<method> <args as JSON>".
struct ScriptedBackend {
  std::vector<std::string> calls;
  std::function<Value(std::string_view, const List&)> answer;

  // The returned function holds a pointer to this object, so the backend must outlive it. The
  // answer function sees the positional arguments only; keyword arguments show up just in the
  // record.
  BackendCall caller() {
    return [this](std::string_view method, List args, Map kwargs) {
      // Recorded before the answer runs, so a call that throws is counted too.
      calls.push_back(fmt::format("{} {}{}", method, kelm::types::json_encode(Value(args)),
                                  kwargs.empty() ? "" : " " + kelm::types::json_encode(Value(kwargs))));
      // Without a script every method answers with an empty value.
      return answer ? answer(method, args) : Value();
    };
  }
};

TEST(DepotUserTest, NewPasswordsHaveTheFixedCharacters) {
  const std::string password = new_depot_user_password();
  EXPECT_EQ(password.size(), 32u);
  // Checks that each of the five fixed characters occurs somewhere, as their places are random.
  for (char c : std::string_view("/^@?-")) EXPECT_NE(password.find(c), std::string::npos) << c;
  EXPECT_NE(password, new_depot_user_password());
}

TEST(DepotUserTest, EnsureCredentialsReplacesOnlyUnreadablePasswords) {
  testing::StubSystem system;
  // The failure is thrown by the read alone. A case that replaces the password therefore records
  // two calls, read and set, and the readable one records a single call.
  const struct {
    std::string label;
    std::function<void()> failure;
    bool replaced;
  } cases[] = {
      {"readable", [] {}, false},
      {"missing user", [] { throw kelm::exceptions::BackendMissingDataError("User 'wexfold' not found"); }, true},
      {"key gone", [] { throw kelm::exceptions::ValueError("Encryption key with id 'old' not found"); }, true},
  };
  for (const auto& c : cases) {
    ScriptedBackend backend;
    backend.answer = [&](std::string_view method, const List&) {
      // Other methods skip the failure, so the following user_setCredentials succeeds.
      if (method == "user_getCredentials") c.failure();
      return Value();
    };
    ensure_depot_user_credentials(backend.caller(), "wexfold");
    // Must stop the test on a mismatch, because the second call is indexed below.
    ASSERT_EQ(backend.calls.size(), c.replaced ? 2u : 1u) << c.label;
    EXPECT_EQ(backend.calls[0], R"(user_getCredentials ["wexfold"])") << c.label;
    if (c.replaced) {
      // The password is random, so the comparison ends at the opening quote of the second
      // argument.
      EXPECT_TRUE(backend.calls[1].starts_with(R"(user_setCredentials ["wexfold",")")) << c.label;
    }
  }
  // A passing database failure keeps the password every client holds.
  ScriptedBackend backend;
  backend.answer = [](std::string_view, const List&) -> Value { throw std::runtime_error("Lost connection"); };
  EXPECT_THROW(ensure_depot_user_credentials(backend.caller(), "wexfold"), std::runtime_error);
  // One recorded call means that no user_setCredentials followed the failed read.
  EXPECT_EQ(backend.calls.size(), 1u);
}

TEST(DepotUserTest, MigratesThePasswdFile) {
  testing::StubSystem system;
  kelm::testing::LogCapture log;
  // Of the six lines three become users. "admin" exists already and is skipped, "broken" parses
  // but does not decrypt, the comment has no colon, and "blank" has a password of two words.
  system.system_file(std::string(KELM_PASSWD_FILE),
                     "wexfold:" + blowfish_encrypt(kHostKey, "depotpw") + "\n" +
                         "  monitoring : " + blowfish_encrypt(kHostKey, "monpw") + "  \n" +
                         "admin:" + blowfish_encrypt(kHostKey, "adminpw") + "\n" +
                         "broken:nothex\n# comment\nblank:a b\n");
  // An older backup stands in the way, to show that the rename replaces it.
  system.system_file(std::string(KELM_PASSWD_FILE) + ".old", "older\n");
  std::vector<Map> inserted;
  ScriptedBackend backend;
  backend.answer = [&](std::string_view method, const List& args) -> Value {
    // All three names are known to the backend, yet only "admin" is left out: the depot user and
    // "monitoring" are taken from the file regardless.
    if (method == "user_getIdents") return List{"admin", "monitoring", "wexfold"};
    if (method == "host_getObjects") return List{Map{{"id", "config.test.local"}, {"kelmHostKey", std::string(kHostKey)}}};
    if (method == "user_insertObject") inserted.push_back(args.front().as_map());
    return Value();
  };
  migrate_kelm_passwd_file(backend.caller(), "config.test.local", "wexfold", HashingAlgorithm::SHA512);

  // The inserts keep the order of the file, so the indexes below follow its lines.
  ASSERT_EQ(inserted.size(), 3u);
  EXPECT_EQ(inserted[0].find("id")->as_string(), "wexfold");
  EXPECT_EQ(decrypt(inserted[0].find("encryptedPassword")->as_string()), "depotpw");
  // The depot user gets the encrypted password alone, the others the hash alone.
  EXPECT_EQ(inserted[0].find("passwordHash"), nullptr);
  EXPECT_EQ(inserted[1].find("id")->as_string(), "monitoring");
  // Verified with the clear text instead of compared with a fixed hash.
  EXPECT_TRUE(verify_password("monpw", inserted[1].find("passwordHash")->as_string()));
  EXPECT_EQ(kelm::types::json_encode(*inserted[1].find("groups")), R"(["{readonly}"])");
  EXPECT_EQ(inserted[2].find("id")->as_string(), "broken");
  EXPECT_TRUE(log.contains(kelm::logging::WARNING,
                           "Failed to decrypt password for user 'broken' (Invalid crypt), creating new random password"));
  EXPECT_FALSE(std::filesystem::exists(system.root() + std::string(KELM_PASSWD_FILE)));
  // Anything but the old text shows that the backup was replaced by the migrated file.
  EXPECT_NE(kelm::testing::read_file(system.root() + std::string(KELM_PASSWD_FILE) + ".old"), "older\n");
}

TEST(DepotUserTest, MigrationWithoutHostKeyLeavesTheFile) {
  testing::StubSystem system;
  system.system_file(std::string(KELM_PASSWD_FILE), "admin:00\n");
  ScriptedBackend backend;
  backend.answer = [](std::string_view method, const List&) -> Value {
    // The host record exists but has no kelmHostKey, so the migration throws before it reads the
    // file; "00" is never decrypted.
    if (method == "host_getObjects") return List{Map{{"id", "config.test.local"}}};
    return List{};
  };
  EXPECT_THROW(migrate_kelm_passwd_file(backend.caller(), "config.test.local", "wexfold", HashingAlgorithm::SHA512),
               kelm::exceptions::BackendMissingDataError);
  EXPECT_TRUE(std::filesystem::exists(system.root() + std::string(KELM_PASSWD_FILE)));
}

}  // namespace
}  // namespace vozarerid::utils
