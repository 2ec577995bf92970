/*
 * Drives the system set-up steps without changing the machine's own kernel values or accounts. The
 * kernel value tests redirect the paths to a temporary root, write a value, run a step and read
 * the value back. The UCS tests replace the system programs with stubs and compare the recorded
 * command lines and log records. The local account test runs its step in a private /etc and
 * reports by a number. The open files limit is the exception: it changes in the test process
 * itself and is put back at the end.
 */
#include "server/setup/system_setup.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/system/execute.hpp"
#include "common/system/users_groups.hpp"
#include "server/config/config.hpp"
#include "common/testing/log_capture.hpp"
#include "common/testing/private_etc.hpp"
#include "common/testing/scoped_state.hpp"
#include "common/testing/temp_dir.hpp"
#include "server/utils/system_programs_testing.hpp"

namespace vozarerid::setup {
namespace {

// A fixed-path root holding the kernel values the steps read.
class KernelValues : public ::testing::Test {
 protected:
  void value(const std::string& path, const std::string& text) { kelm::testing::write_file(root_.path() / path, text); }
  std::string value(const std::string& path) { return kelm::testing::read_file((root_.path() / path).string()); }

  kelm::testing::TempDir root_;
  // Declared after root_ because members are initialised in declaration order and this one needs
  // the finished path; the redirection also ends before root_ is destroyed.
  kelm::testing::ScopedSystemRoot root_scope_{root_.path().string()};
};

// With a wanted backlog of 4096, 128 stays under the container flag, becomes 4096 without it, and
// 8192 stays because it is already higher.
TEST_F(KernelValues, SocketBacklogIsRaisedOnlyWhenLower) {
  value("proc/sys/net/core/somaxconn", "128\n");
  setup_limits(1, 4096, true);
  EXPECT_EQ(value("proc/sys/net/core/somaxconn"), "128\n");  // not in a container
  setup_limits(1, 4096, false);
  EXPECT_EQ(value("proc/sys/net/core/somaxconn"), "4096\n");
  value("proc/sys/net/core/somaxconn", "8192\n");
  setup_limits(1, 4096, false);
  EXPECT_EQ(value("proc/sys/net/core/somaxconn"), "8192\n");
  // An unreadable value is only a warning.
  std::filesystem::remove(root_.path() / "proc/sys/net/core/somaxconn");
  kelm::testing::LogCapture capture("vozarerid.setup");
  EXPECT_NO_THROW(setup_limits(1, 4096, false));
  bool warned = false;
  for (const auto& record : capture.records()) warned |= record.message.starts_with("Failed to set ");
  EXPECT_TRUE(warned);
}

// The limit belongs to the whole process, so the old one is kept and set again in the last line;
// otherwise later tests would run with the changed limit.
TEST_F(KernelValues, OpenFilesLimitIsRaisedToTheWantedValue) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // A lower soft limit, which any process may set, and the hard limit as the wanted value.
  if (before.rlim_max < 512 || before.rlim_max == RLIM_INFINITY) GTEST_SKIP() << "an unusual hard limit";
  // Just the soft limit goes down, since an unprivileged process could not raise a lowered hard
  // limit again. The guard above demands a hard limit of at least 512, so 256 leaves the step
  // something to raise.
  rlimit lowered{.rlim_cur = 256, .rlim_max = before.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  // 8192 is above the wanted backlog of 1, so the backlog half of setup_limits has nothing to
  // raise.
  value("proc/sys/net/core/somaxconn", "8192\n");
  kelm::testing::LogCapture capture("vozarerid.setup");
  setup_limits(static_cast<long>(before.rlim_max), 1, false);
  rlimit after{};
  ::getrlimit(RLIMIT_NOFILE, &after);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(after.rlim_max, before.rlim_max);
  EXPECT_TRUE(capture.contains(kelm::logging::INFO, fmt::format("Setting RLIMIT_NOFILE to (soft/hard): {}/{}",
                                                                before.rlim_max, before.rlim_max)));
  ::setrlimit(RLIMIT_NOFILE, &before);
}

// The start port is lowered but not raised: 1024 becomes 80, and a later 443 leaves 80 because
// that already covers it. A missing kernel file throws here, whereas setup_limits only warns.
TEST_F(KernelValues, UnprivilegedPortStart) {
  value("proc/sys/net/ipv4/ip_unprivileged_port_start", "1024\n");
  set_unprivileged_port_start(80);
  EXPECT_EQ(value("proc/sys/net/ipv4/ip_unprivileged_port_start"), "80\n");
  set_unprivileged_port_start(443);
  EXPECT_EQ(value("proc/sys/net/ipv4/ip_unprivileged_port_start"), "80\n");
  std::filesystem::remove(root_.path() / "proc/sys/net/ipv4/ip_unprivileged_port_start");
  EXPECT_ANY_THROW(set_unprivileged_port_start(80));

  struct Case {
    const char* user;
    int port;
    const char* cert_type;
    std::optional<int> start;
  };
  // Port 4447 is above the privileged range and needs nothing, 443 gives 80, and 22 gives 22
  // because a start of 80 would not cover it. With letsencrypt even port 4447 gives 80. Root gives
  // nullopt even for 443.
  for (const Case& c : {Case{"vozarerid", 4447, "kelm-ca", std::nullopt}, Case{"vozarerid", 443, "kelm-ca", 80},
                        Case{"vozarerid", 4447, "letsencrypt", 80}, Case{"vozarerid", 22, "kelm-ca", 22},
                        Case{"root", 443, "letsencrypt", std::nullopt}}) {
    EXPECT_EQ(unprivileged_port_start(c.user, c.port, c.cert_type), c.start) << c.user << " " << c.port << " " << c.cert_type;
  }
}

// The UCS commands as the stubs receive them; the user's password stays out of the log.
TEST(UcsAccounts, UdmCommandVectors) {
  utils::testing::StubSystem system;
  kelm::testing::LogCapture capture;
  create_ucs_group("kelmadmin", "KELM admin group", "dc=example,dc=org", std::nullopt, std::nullopt);
  create_ucs_user("vozarerid", "KELM configuration daemon user", "/var/lib/vozarerid/home", "kelmfileadmins",
                  "dc=example,dc=org", std::string("S3cr'et pw"), std::string("uid=Admin,cn=users,dc=example,dc=org"),
                  std::string("bind-secret"));
  const auto calls = system.calls();
  ASSERT_GE(calls.size(), 2U);
  EXPECT_EQ(calls[0],
            "udm [groups/group] [create] [--position] [cn=groups,dc=example,dc=org] [--set] [name=kelmadmin] [--set] "
            "[description=KELM admin group] [--ignore_exists]");
  // Stops at the opening bracket of the last argument, since the path of the password file is not
  // known beforehand. The bind password itself must reach udm through that file, not on the
  // command line.
  const std::string prefix =
      "udm [users/user] [create] [--position] [cn=users,dc=example,dc=org] [--set] [username=vozarerid] [--set] "
      "[description=KELM configuration daemon user] [--set] [primaryGroup=cn=kelmfileadmins,cn=groups,dc=example,dc=org] "
      "[--set] [unixhome=/var/lib/vozarerid/home] [--set] [lastname=vozarerid] [--set] [password=S3cr'et pw] [--set] "
      "[overridePWLength=1] [--ignore_exists] [--binddn] [uid=Admin,cn=users,dc=example,dc=org] [--bindpwdfile] [";
  // Found by its start, not by index, so other programs may run between the two udm calls.
  const auto user_call = std::find_if(calls.begin(), calls.end(), [](const std::string& line) { return line.starts_with("udm [users/user]"); });
  ASSERT_NE(user_call, calls.end());
  EXPECT_TRUE(user_call->starts_with(prefix)) << *user_call;
  // Takes the path between the prefix and the closing bracket: if "/tmp/pw]" follows the prefix,
  // that is 8 characters, and the minus 1 leaves "/tmp/pw".
  const std::string password_file = user_call->substr(prefix.size(), user_call->size() - prefix.size() - 1);
  // The password file may exist only while udm needs it and must be gone once create_ucs_user has
  // returned.
  EXPECT_FALSE(std::filesystem::exists(password_file)) << password_file;
  for (const auto& record : capture.records()) {
    EXPECT_EQ(record.message.find("S3cr'et pw"), std::string::npos) << record.message;
    EXPECT_EQ(record.message.find("bind-secret"), std::string::npos) << record.message;
  }

  // A failing udm is logged and the step goes on; a generated password has 32 characters with
  // each of "/^@?-".
  system.clear_calls();
  system.exit_code("udm", 3);
  kelm::testing::LogCapture failures("vozarerid.setup");
  create_ucs_user("wexfold", "KELM depot user", "/var/lib/kelm", "kelmfileadmins", "dc=example,dc=org", std::nullopt,
                  std::nullopt, std::nullopt);
  bool logged = false;
  for (const auto& record : failures.records()) logged |= record.message.starts_with("Could not create user: wexfold");
  EXPECT_TRUE(logged);
  const std::string line = system.calls().at(0);
  // "[password=" has 10 characters, so the value starts right behind it and ends at the next
  // closing bracket.
  const std::size_t at = line.find("[password=") + 10;
  const std::string generated = line.substr(at, line.find(']', at) - at);
  EXPECT_EQ(generated.size(), 32U);
  for (const char c : std::string_view("/^@?-")) EXPECT_NE(generated.find(c), std::string::npos) << generated;
}

// A UCS member without administrator credentials: when the accounts exist already the domain
// step is done and the local one does not run; otherwise it warns and leaves it to the local way.
TEST(UcsAccounts, MemberWithoutAdministrator) {
  utils::testing::StubSystem system;
  system.system_file("/etc/lsb-release", "DISTRIB_ID=Univention\n");
  // Names accounts that a usual Linux system already has, so there is nothing left to create.
  system.system_file("/etc/kelm/kelm.conf",
                     "[groups]\nadmingroup = \"root\"\nfileadmingroup = \"daemon\"\n[depot_user]\nusername = \"root\"\n");
  system.output("ucr", "dc=example,dc=org\n");
  kelm::config::KelmConfig global(false);
  config::ConfigSources sources;
  sources.args = {"--run-as-user", "daemon"};
  sources.global = &global;
  sources.environment = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  config::Config options(std::move(sources));
  kelm::testing::LogCapture capture("vozarerid.setup");
  setup_users_and_groups(options, false);
  EXPECT_TRUE(capture.contains(kelm::logging::INFO, "UCS detected."));
  for (const auto& line : system.calls()) EXPECT_FALSE(line.starts_with("udm")) << line;
  for (const auto& record : capture.records()) EXPECT_FALSE(record.message.starts_with("Running command: ")) << record.message;

  config::ConfigSources missing_sources;
  missing_sources.args = {"--run-as-user", "vz-no-such-user"};
  missing_sources.global = &global;
  missing_sources.environment = sources.environment;
  config::Config missing(std::move(missing_sources));
  kelm::testing::LogCapture warnings("vozarerid.setup");
  // False reports that the domain step did not do the job, which leaves the accounts to the local
  // way.
  EXPECT_FALSE(setup_ucs_users_and_groups(missing, false));
  EXPECT_TRUE(warnings.contains(kelm::logging::WARNING, "User setup is not possible because we need adminuser and password."));
  EXPECT_TRUE(warnings.contains(kelm::logging::WARNING, "Tip: This is also checked by the 'kelmconfd health check'."));
}

using kelm::testing::in_private_etc;

// Accepts any exit code because getent fails for an unknown name; the caller then sees a failed
// expectation instead of an exception.
std::string command_output(const std::vector<std::string>& cmd) {
  return kelm::system::execute(cmd, kelm::system::AllowedExitCodes::any()).standard_output;
}

// The body reports by return value: 0 when all its expectations held, 1 otherwise. A result of 77
// means the test could not run here and becomes a skip with the reason.
TEST(LocalAccounts, GroupsUsersAndMembershipsInAPrivateEtc) {
  std::string skip;
  const int result = in_private_etc(
      [] {
        UsersAndGroups names;
        names.accounts = {.admin_group = "vztestadmin", .fileadmin_group = "vztestfiles", .depot_user = "vztestdepot",
                          .depot_home = "/var/lib/kelm"};
        names.run_as_user = "vztestd";
        setup_local_users_and_groups(names);
        int failures = 0;
        auto expect = [&](bool ok, const std::string& what) {
          if (!ok) {
            std::fprintf(stderr, "failed: %s\n", what.c_str());
            ++failures;
          }
        };
        const std::string depot = command_output({"getent", "passwd", "vztestdepot"});
        expect(depot.find(":/var/lib/kelm:/bin/false") != std::string::npos, "depot user: " + depot);
        const std::string daemon = command_output({"getent", "passwd", "vztestd"});
        expect(daemon.find(":/var/lib/vozarerid/home:/bin/bash") != std::string::npos, "run-as user: " + daemon);
        const std::string groups = command_output({"id", "-Gn", "vztestd"});
        for (const char* group : {"shadow", "vztestadmin", "vztestfiles"}) {
          expect(groups.find(group) != std::string::npos, std::string("group ") + group + ": " + groups);
        }
        // id ends its output with a newline, so the whole text is compared. The file admin group
        // must be the primary group, not just one of the memberships.
        expect(command_output({"id", "-gn", "vztestd"}) == "vztestfiles\n", "primary group");
        // A second run changes nothing: no account program runs.
        kelm::testing::LogCapture capture;
        setup_local_users_and_groups(names);
        for (const auto& record : capture.records()) {
          expect(!record.message.starts_with("Running command: "), "second run: " + record.message);
        }
        // With run-as user root only the groups and the depot user are ensured.
        names.run_as_user = "root";
        // A group name not used so far proves that the group step still ran for root.
        names.accounts.admin_group = "vztestadmin2";
        setup_local_users_and_groups(names);
        expect(command_output({"getent", "group", "vztestadmin2"}).starts_with("vztestadmin2:"), "second admin group");
        expect(command_output({"id", "-Gn", "root"}).find("vztestadmin2") == std::string::npos, "root untouched");
        // An empty run-as user (the daemon keeps the user that starts it) names no account either.
        names.run_as_user = "";
        names.accounts.admin_group = "vztestadmin3";
        try {
          setup_local_users_and_groups(names);
        } catch (const std::exception& error) {
          expect(false, std::string("empty run-as user: ") + error.what());
        }
        expect(command_output({"getent", "group", "vztestadmin3"}).starts_with("vztestadmin3:"), "third admin group");
        return failures == 0 ? 0 : 1;
      },
      skip);
  if (result == 77) GTEST_SKIP() << skip;
  EXPECT_EQ(result, 0);
  // Asked outside the private /etc, where the account created in the body must not exist.
  EXPECT_FALSE(kelm::system::get_user("vztestd").has_value()) << "the machine's own /etc changed";
}

}  // namespace
}  // namespace vozarerid::setup
