/*
 * Runs the user lookups and the password setting against stub programs and stub system files, so
 * no real account is touched. A test first sets what a program prints or the code it exits with,
 * then calls the function and compares the result, the recorded command lines and the captured
 * log. The exact call lists matter as much as the results: they show which programs ran, in which
 * order, and what they got as arguments or on standard input. The last test covers the choice of
 * the UCS administrator, which depends on the role and on two configuration options.
 */
#include "server/utils/system_users.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/logging/levels.hpp"
#include "server/config/config.hpp"
#include "server/utils/ucs.hpp"
#include "common/testing/log_capture.hpp"
#include "server/utils/system_programs_testing.hpp"

namespace vozarerid::utils {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The stubs are a member, so each test starts with its own set of programs, files and recorded
// calls.
class SystemUsersTest : public ::testing::Test {
 protected:
  testing::StubSystem system_;
  kelm::testing::LogCapture log_;
};

TEST_F(SystemUsersTest, PasswdServicesAndLocalUsers) {
  // No nsswitch.conf has been set up yet, which gives an empty list and no exception.
  EXPECT_THAT(get_passwd_services(), IsEmpty());
  // The commented line must not supply LDAP, and the bracketed action is logged and skipped while
  // the services around it are kept.
  system_.system_file("/etc/nsswitch.conf", "# passwd: ldap\npasswd: files systemd sss [NOTFOUND=return]\n");
  EXPECT_THAT(get_passwd_services(), ElementsAre(NameService::FILES, NameService::SYSTEMD, NameService::SSS));
  EXPECT_TRUE(log_.contains(kelm::logging::INFO, "Unknown name service '[NOTFOUND=return]' in '/etc/nsswitch.conf'"));

  system_.system_file("/etc/passwd", "root:x:0:0:root:/root:/bin/bash\nwexfold:x:1001:1001::/var/lib/kelm:/bin/false\n");
  EXPECT_TRUE(is_local_user("wexfold"));
  // A mere beginning of an existing name is not a match.
  EXPECT_FALSE(is_local_user("wex"));
}

TEST_F(SystemUsersTest, PasswdDetailsOnePerService) {
  system_.system_file("/etc/nsswitch.conf", "passwd: files sss\n");
  // The stub prints the same line for each service, so the two entries differ only in `service`.
  system_.output("getent", "wexfold:x:1001:1002:Depot user:/var/lib/kelm:/bin/false\n");
  const std::vector<UserInfo> users = get_user_passwd_details("wexfold");
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0], (UserInfo{"wexfold", 1001, 1002, "Depot user", "/var/lib/kelm", "/bin/false", NameService::FILES}));
  EXPECT_EQ(users[1].service, NameService::SSS);
  EXPECT_THAT(system_.calls(), ElementsAre("getent [passwd] [--service] [files] [wexfold]",
                                           "getent [passwd] [--service] [sss] [wexfold]"));
  // getent exits with 2 when it finds no such user; both services then drop out and the list is
  // empty.
  system_.exit_code("getent", 2);
  EXPECT_THAT(get_user_passwd_details("wexfold"), IsEmpty());
}

TEST_F(SystemUsersTest, UcsUserDetailsEscapeTheFilter) {
  // The answer has no gecos line, which must come back as an empty text, and its dn line also
  // contains "uid=" without disturbing the uid.
  system_.output("univention-ldapsearch", "dn: uid=a*b,cn=users\nuid: a*b\nuidNumber: 2000\ngidNumber: 5000\n"
                                          "homeDirectory: /home/ab\nloginShell: /bin/sh\n");
  const auto user = get_ucs_user_details("a*b");
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(*user, (UserInfo{"a*b", 2000, 5000, "", "/home/ab", "/bin/sh", NameService::LDAP}));
  EXPECT_THAT(system_.calls(), ElementsAre("univention-ldapsearch [-LLL] [uid=a\\2ab] [uid] [gidNumber] [uidNumber] "
                                           "[gecos] [homeDirectory] [loginShell]"));
  // uidNumber is absent, so there is no user even though the command succeeded.
  system_.output("univention-ldapsearch", "uid: x\ngidNumber: 1\n");
  EXPECT_FALSE(get_ucs_user_details("x").has_value());
}

// One password change and what must come of it. `local` decides whether the stub passwd file lists
// the user, `exits` names the programs that fail, and programs not named there succeed. In `calls`
// a line beginning with "  < " is a line the program read from standard input.
struct PasswordCase {
  std::string label;
  std::string user;
  std::string password;
  bool local;
  std::vector<std::pair<std::string, int>> exits;
  bool ok;
  std::vector<std::string> calls;
};

// Walks through each way out of set_system_user_password on a host that is not UCS. Empty `calls`
// prove that a refused password or name stops the call before even `id` runs.
TEST_F(SystemUsersTest, SystemPasswordPaths) {
  const PasswordCase cases[] = {
      {"smbldap-passwd sets it", "wexfold", "pw1", true, {}, true,
       {"id [wexfold]", "smbldap-passwd [wexfold]", "  < pw1", "  < pw1"}},
      {"local user: chpasswd and smbpasswd", "wexfold", "pw2", true, {{"smbldap-passwd", 1}}, true,
       {"id [wexfold]", "smbldap-passwd [wexfold]", "  < pw2", "  < pw2", "chpasswd", "  < wexfold:pw2",
        "smbpasswd [-a] [-s] [wexfold]", "  < pw2", "  < pw2"}},
      {"smbpasswd failing stays a debug line", "wexfold", "pw3", true, {{"smbldap-passwd", 1}, {"smbpasswd", 1}}, true,
       {"id [wexfold]", "smbldap-passwd [wexfold]", "  < pw3", "  < pw3", "chpasswd", "  < wexfold:pw3",
        "smbpasswd [-a] [-s] [wexfold]", "  < pw3", "  < pw3"}},
      {"chpasswd failing for a local user is a failure", "wexfold", "pw4", true, {{"smbldap-passwd", 1}, {"chpasswd", 1}},
       false,
       {"id [wexfold]", "smbldap-passwd [wexfold]", "  < pw4", "  < pw4", "chpasswd", "  < wexfold:pw4",
        "smbpasswd [-a] [-s] [wexfold]", "  < pw4", "  < pw4"}},
      {"not local: warning only", "aduser", "pw5", false, {{"smbldap-passwd", 1}}, true,
       {"id [aduser]", "smbldap-passwd [aduser]", "  < pw5", "  < pw5"}},
      {"unknown user", "nobody", "pw6", false, {{"id", 1}}, false, {"id [nobody]"}},
      {"line break refused before anything runs", "wexfold", "a\nb", true, {}, false, {}},
      {"carriage return refused", "wexfold", "a\rb", true, {}, false, {}},
      {"option-like name refused before anything runs", "-rf", "pw7", true, {}, false, {}},
  };
  for (const PasswordCase& c : cases) {
    // A new stub system for each case keeps the calls of one case out of the next. The log capture
    // belongs to the fixture instead, so the checks after the loop see the records of all cases.
    testing::StubSystem system;
    system.system_file("/etc/passwd", c.local ? c.user + ":x:1001:1001::/home:/bin/sh\n" : "root:x:0:0::/root:/bin/sh\n");
    for (const auto& [program, code] : c.exits) system.exit_code(program, code);
    const SystemPasswordOutcome outcome = set_system_user_password(c.user, c.password);
    EXPECT_EQ(outcome.ok(), c.ok) << c.label;
    EXPECT_EQ(system.calls(), c.calls) << c.label;
  }
  EXPECT_TRUE(log_.contains(kelm::logging::WARNING,
                            "The user 'aduser' is not a local user, please change password also in Active Directory"));
  EXPECT_TRUE(log_.contains(kelm::logging::ERROR, "System user 'nobody' not found"));
  // The password commands say what they run at debug level only.
  EXPECT_TRUE(log_.contains(kelm::logging::DEBUG, "Executing: chpasswd"));
  EXPECT_FALSE(log_.contains(kelm::logging::INFO, "Executing: chpasswd"));
}

TEST_F(SystemUsersTest, UcsPasswordOnDomainControllerPassesThePasswordUnescaped) {
  // This file makes the host count as UCS, which leads to the directory tool instead of
  // smbldap-passwd.
  system_.system_file("/etc/lsb-release", "DISTRIB_ID=Univention\n");
  system_.output("ucr", "domaincontroller_master\n");
  // The stub answers both `list` and `modify` with this line; the DN is read from the `list`
  // answer.
  system_.output("univention-admin", "DN: uid=wexfold,cn=users,dc=test\n");
  // The two inputs are treated differently: "(" in the name is escaped for the filter, while the
  // quote in the password arrives unchanged because no shell parses it.
  EXPECT_TRUE(set_system_user_password("wex(fold", "it's").ok());
  EXPECT_THAT(system_.calls(),
              ElementsAre("ucr [get] [server/role]", "univention-admin [users/user] [list] [--filter] [(uid=wex\\28fold)]",
                          "univention-admin [users/user] [modify] [--dn] [uid=wexfold,cn=users,dc=test] [--set] "
                          "[password=it's] [--set] [overridePWLength=1] [--set] [overridePWHistory=1]"));
  // The password never shows in the log.
  for (const auto& record : log_.records()) EXPECT_EQ(record.message.find("it's"), std::string::npos) << record.message;
}

TEST_F(SystemUsersTest, UcsPasswordFailuresAndOtherRoles) {
  system_.system_file("/etc/lsb-release", "DISTRIB_ID=Univention\n");
  system_.output("ucr", "memberserver\n");
  // A member server leaves the directory alone, yet the outcome is ok; the single recorded call is
  // the role query.
  EXPECT_TRUE(set_system_user_password("wexfold", "secret1").ok());
  EXPECT_TRUE(log_.contains(kelm::logging::WARNING,
                            "Did not change the password for 'wexfold', please change it on the master server."));
  EXPECT_THAT(system_.calls(), ElementsAre("ucr [get] [server/role]"));

  // The role is cached, so without clearing it the call below would still see "memberserver" and
  // return with the warning.
  clear_ucs_cache();
  system_.output("ucr", "domaincontroller_backup\n");
  // Without a line that begins with "DN" the change stops with an exception, which the caller
  // turns into the failure text checked below.
  system_.output("univention-admin", "nothing\n");
  const SystemPasswordOutcome outcome = set_system_user_password("wexfold", "secret2");
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(*outcome.failure, "Failed to set UCS user password for 'wexfold': Failed to get DN for user wexfold");
}

// Sets the UCS administrator options of this process until the end of the scope.
class ScopedAdminOptions {
 public:
  // The old values are read in the initializer list, before the body overwrites them.
  ScopedAdminOptions(kelm::types::Value user, kelm::types::Value password)
      : user_(config::config().get("admin_user")), password_(config::config().get("admin_password")) {
    config::config().set("admin_user", std::move(user));
    config::config().set("admin_password", std::move(password));
  }
  ~ScopedAdminOptions() {
    config::config().set("admin_user", user_);
    config::config().set("admin_password", password_);
  }

 private:
  kelm::types::Value user_;
  kelm::types::Value password_;
};

// Options that name an administrator are used only off the primary controller; there the result is
// the full DN together with the password.
TEST_F(SystemUsersTest, UcsAdministrator) {
  using Admin = std::pair<std::optional<std::string>, std::optional<std::string>>;
  const Admin none{std::nullopt, std::nullopt};
  {
    ScopedAdminOptions options("admin", "admin-secret");
    system_.output("ucr", "domaincontroller_master\n");
    EXPECT_EQ(get_ucs_admin_user(config::config()), none);
    // Forgets the controller role, so that the next output of the stub is read.
    clear_ucs_cache();
    system_.output("ucr", "dc=example,dc=org\n");
    // Every `ucr get` of the stub prints the same line: the role is then the base DN, no controller.
    EXPECT_EQ(get_ucs_admin_user(config::config()), (Admin{"uid=admin,cn=users,dc=example,dc=org", "admin-secret"}));
    EXPECT_TRUE(log_.contains(kelm::logging::INFO, "Using UCS Administrator uid=admin,cn=users,dc=example,dc=org"));
  }
  // Empty values stand for options that were not given. The role is still no controller, so the
  // result is none and a notice is logged.
  ScopedAdminOptions options{kelm::types::Value(), kelm::types::Value()};
  EXPECT_EQ(get_ucs_admin_user(config::config()), none);
  EXPECT_TRUE(log_.contains(kelm::logging::NOTICE,
                            "Not running on primary domain controller and no UCS Administrator given."));
}

}  // namespace
}  // namespace vozarerid::utils
