/*
 * Tests the system checks mostly against made-up systems. FixtureFacts supplies the day, the
 * offered versions and the disk figures, while StubSystem replaces system files and the output of
 * programs. system_check picks one check from the real factory, and most tests then call check()
 * on it and compare status, message and details row by row from a table. The disk usage test uses
 * run() with Redis, because partial checks are part of a run. A few tests touch real things: the
 * root file system, a local HTTPS server and the machine's own dpkg.
 */
#include "server/check/system/system_checks.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/system/execute.hpp"
#include "common/system/platform.hpp"
#include "common/system/process.hpp"
#include "common/testing/temp_dir.hpp"
#include "server/config/version_text.hpp"
#include "server/redis/test_support.hpp"
#include "server/utils/system_programs_testing.hpp"

namespace vozarerid::check::system_checks {
namespace {

using kelm::types::Map;
using kelm::types::Value;
using namespace std::chrono_literals;

using Offered = std::map<std::string, std::optional<std::string>>;

// Facts of a fixture system: a fixed day, offered versions and file systems.
struct FixtureFacts {
  // A fixed day, so that tests which do not care about the date give the same result whenever they
  // run.
  std::chrono::sys_days today = 2026y / 1 / 1;
  Offered offered;
  // Sorted by mount point, which also fixes the order of the disk checks made from it.
  std::map<std::string, DiskSpace> disks;

  // Each function gets its own copy of the data. Checks may therefore outlive the fixture, which
  // is often a temporary, but changes made to the fixture after this call have no effect. Asking
  // for the figures of an unknown mount point throws, as map::at does.
  std::shared_ptr<const SystemFacts> facts() const {
    return std::make_shared<const SystemFacts>(SystemFacts{
        .today = [day = today] { return day; },
        .repo_versions = [offered = offered] { return offered; },
        .mountpoints =
            [disks = disks] {
              std::vector<std::string> mountpoints;
              for (const auto& [mountpoint, space] : disks) mountpoints.push_back(mountpoint);
              return mountpoints;
            },
        .disk_space = [disks = disks](const std::string& mountpoint) { return disks.at(mountpoint); },
    });
  }
};

// Leaves pxe_control unset, which the package check treats as enabled; tests that need another
// value set it themselves.
CheckSettings plain_settings() { return CheckSettings{.redis = redis::RedisAccess({})}; }

// Goes through make_system_checks, so the tests use the checks as the factory builds them. The
// returned pointer keeps the chosen check alive after the other three are gone. An unknown id
// throws with its name instead of giving a null pointer that would crash later.
std::shared_ptr<Check> system_check(const FixtureFacts& fixture, std::string_view id) {
  for (auto& check : make_system_checks(fixture.facts())) {
    if (check->id == id) return check;
  }
  throw std::runtime_error("no check " + std::string(id));
}

// The two os-release lines that these tests need to choose a distribution: ("rocky", "9.3") gives
// ID=rocky and VERSION_ID="9.3".
std::string os_release(std::string_view id, std::string_view version_id) {
  return fmt::format("ID={}\nVERSION_ID=\"{}\"\n", id, version_id);
}

TEST(SystemChecks, TheFourChecksComeInTheirOrderAndRunOnDepotServers) {
  std::vector<std::string> ids;
  for (const auto& check : make_system_checks(FixtureFacts{}.facts())) {
    ids.push_back(check->id);
    EXPECT_TRUE(check->depot_check) << check->id;
  }
  // Comparing the whole list checks the order as well as the ids, so a check that is added,
  // removed or moved fails here.
  EXPECT_EQ(ids, (std::vector<std::string>{"linux_distro_eol", "disk_usage", "system_repositories", "system_packages"}));
}

TEST(SystemChecks, VersionMatching) {
  // Small tables with letters as values, so a wrong row shows up directly in the failure output.
  const VersionTable debian{{"9", "a"}, {"12", "b"}};
  const VersionTable ubuntu{{"22.04", "c"}, {"22.10", "d"}};
  const VersionTable ucs{{"5.0-6", "e"}, {"5.0-7", "f"}};
  struct Case {
    // Points to one of the tables above, which therefore must outlive the list of cases.
    const VersionTable* table;
    std::string version;
    std::optional<std::string> expected;
  };
  const VersionTable empty;
  // Three cases are easy to misread. "22" has no second part and so takes the first row, 22.04.
  // "22.11" fits neither Ubuntu row, because both sides have a second part and they differ.
  // "5.0-8" is split into "5" and "0-8", which equals neither "0-6" nor "0-7".
  const std::vector<Case> cases{
      {&debian, "12.5", "b"},    {&debian, "12", "b"},      {&debian, "9.4", "a"},      {&debian, "10", std::nullopt},
      {&debian, "", std::nullopt}, {&empty, "12", std::nullopt}, {&ubuntu, "22.04", "c"}, {&ubuntu, "22.10", "d"},
      {&ubuntu, "22", "c"},      {&ubuntu, "22.11", std::nullopt}, {&ucs, "5.0-7", "f"}, {&ucs, "5.0-8", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(get_matching_version_info(*c.table, c.version), c.expected) << c.version;
  }
}

TEST(SystemChecks, EndOfLife) {
  struct Case {
    std::string id;
    std::string version_id;
    std::chrono::sys_days today;
    CheckStatus status;
    std::string message;
    bool upgrade_issue;
  };
  // The four Debian 12 rows stand on both sides of each limit for the end date 2026-06-10: 91 days
  // before is ok, 90 days before warns, the day itself still warns and the day after is an error.
  // The rocky and ol rows show the version cut to its first part in the message, and the last row
  // has a distribution without a table.
  const std::vector<Case> cases{
      {"debian", "12", 2026y / 3 / 11, CheckStatus::ok, "Version 12 of distribution debian is supported until 2026-06-10.",
       false},
      {"debian", "12", 2026y / 3 / 12, CheckStatus::warning,
       "Version 12 of distribution debian is supported until 2026-06-10.", false},
      {"debian", "12", 2026y / 6 / 10, CheckStatus::warning,
       "Version 12 of distribution debian is supported until 2026-06-10.", false},
      {"debian", "12", 2026y / 6 / 11, CheckStatus::error,
       "Support of version 12 of distribution debian ended on 2026-06-10.", true},
      {"ubuntu", "22.10", 2026y / 1 / 1, CheckStatus::error,
       "Version 22.10 of distribution ubuntu is not supported.", true},
      {"rocky", "9.3", 2026y / 1 / 1, CheckStatus::ok, "Version 9 of distribution rocky is supported until 2027-05-31.",
       false},
      {"ol", "8.9", 2026y / 1 / 1, CheckStatus::ok, "Version 8 of distribution ol is supported until 2029-06-01.", false},
      {"arch", "1", 2026y / 1 / 1, CheckStatus::error, "Linux distribution arch is not supported.", true},
  };
  for (const Case& c : cases) {
    // A new stub for each row, so that no system file from the row before remains in effect.
    utils::testing::StubSystem system;
    system.system_file("/etc/os-release", os_release(c.id, c.version_id));
    FixtureFacts fixture;
    fixture.today = c.today;
    const CheckResult result = system_check(fixture, "linux_distro_eol")->check(plain_settings());
    EXPECT_EQ(result.check_status, c.status) << c.id << " " << c.version_id;
    EXPECT_EQ(result.message, c.message);
    // Errors carry the program's own version as upgrade issue, while ok and warning results must
    // have none.
    EXPECT_EQ(result.upgrade_issue, c.upgrade_issue ? std::optional<std::string>(config::get_version_string()) : std::nullopt);
  }
}

TEST(SystemChecks, EndOfLifeOnUnivention) {
  utils::testing::StubSystem system;
  // The os-release data names a supported Debian, so the test would see an ok result if the check
  // did not ask for UCS first.
  system.system_file("/etc/os-release", os_release("debian", "12"));
  system.system_file("/etc/lsb-release", "DISTRIB_ID=Univention\n");
  // The stub answers both questions alike: version "5.0" and patch level "5.0".
  system.output("ucr", "5.0\n");
  const CheckResult result = system_check(FixtureFacts{}, "linux_distro_eol")->check(plain_settings());
  EXPECT_EQ(result.check_status, CheckStatus::error);
  EXPECT_EQ(result.message, "Version 5.0-5.0 of distribution UCS is not supported.");
  EXPECT_EQ(system.calls(), (std::vector<std::string>{"ucr [get] [version/version]", "ucr [get] [version/patchlevel]"}));

  // The end-of-life check catches nothing itself, so this shows that check() turns the exception
  // of a failed command into an error result with its text.
  system.exit_code("ucr", 1);
  const CheckResult failed = system_check(FixtureFacts{}, "linux_distro_eol")->check(plain_settings());
  EXPECT_EQ(failed.check_status, CheckStatus::error);
  EXPECT_TRUE(failed.message.starts_with("Command failed: 1")) << failed.message;
}

// Tests DiskCheck directly, without the disk usage check around it.
TEST(SystemChecks, DiskFigures) {
  constexpr std::uint64_t kGb = 1'000'000'000;
  struct Case {
    std::uint64_t free;
    CheckStatus status;
    std::string message;
  };
  // The rows next to the limits differ by one byte. 14,999,999,999 bytes are shown as 15.00 GB but
  // already warn, and 7,499,999,999 are shown as 7.50 GB but are an error, because the status is
  // taken from the unrounded figure.
  const std::vector<Case> cases{
      {20 * kGb, CheckStatus::ok, "Sufficient free space of 20.00 GB (20.00 %) on '/'"},
      {15 * kGb, CheckStatus::ok, "Sufficient free space of 15.00 GB (15.00 %) on '/'"},
      {15 * kGb - 1, CheckStatus::warning, "Insufficient free space of 15.00 GB (15.00 %) on '/'"},
      {10 * kGb, CheckStatus::warning, "Insufficient free space of 10.00 GB (10.00 %) on '/'"},
      {7'500'000'000, CheckStatus::warning, "Insufficient free space of 7.50 GB (7.50 %) on '/'"},
      {7'499'999'999, CheckStatus::error, "Insufficient free space of 7.50 GB (7.50 %) on '/'"},
      {0, CheckStatus::error, "Insufficient free space of 0.00 GB (0.00 %) on '/'"},
  };
  for (const Case& c : cases) {
    FixtureFacts fixture;
    // With a total of 100 GB the percentage equals the number of free gigabytes, which keeps the
    // expected messages easy to read.
    fixture.disks["/"] = DiskSpace{.total = 100 * kGb, .used = 100 * kGb - c.free, .free = c.free};
    // Has to be owned by a shared pointer, since check_impl puts shared_from_this() into its
    // result.
    auto disk = std::make_shared<DiskCheck>("/", fixture.facts());
    const CheckResult result = disk->check(plain_settings());
    EXPECT_EQ(result.check_status, c.status) << c.free;
    EXPECT_EQ(result.message, c.message);
    // The details hold plain bytes, so they keep the one-byte differences that the rounded message
    // hides.
    EXPECT_EQ(result.details, (Map{{"mountpoint", "/"},
                                   {"total", static_cast<std::int64_t>(100 * kGb)},
                                   {"used", static_cast<std::int64_t>(100 * kGb - c.free)},
                                   {"free", static_cast<std::int64_t>(c.free)}}));
  }
  // An object on the stack is enough here, because only its id and name are read and it is not
  // run.
  const DiskCheck tmp("/tmp", FixtureFacts{}.facts());
  EXPECT_EQ(tmp.id, "disk_usage:/tmp");
  EXPECT_EQ(tmp.name, "Disk usage on filesystem '/tmp'");
}

// A run keeps results in a cache in Redis, so this test needs the Redis fixture and puts its keys
// below the fixture's prefix.
class DiskUsageRun : public redis::testing::PrefixedRedisTest {};

TEST_F(DiskUsageRun, OneDiskCheckPerMountPointAndTheIssuesCounted) {
  constexpr std::uint64_t kGb = 1'000'000'000;
  FixtureFacts fixture;
  // 10 GB lies between the two limits and gives a warning, and the second file system with 50 GB
  // is ok. Exactly one issue is therefore expected.
  fixture.disks["/"] = DiskSpace{.total = 100 * kGb, .used = 90 * kGb, .free = 10 * kGb};
  fixture.disks["/var/lib/kelm"] = DiskSpace{.total = 100 * kGb, .used = 50 * kGb, .free = 50 * kGb};
  const auto check = system_check(fixture, "disk_usage");
  CheckSettings settings{.redis = redis::testing::test_access(), .cache_key_base = prefix_ + ":checkcache"};
  const CheckResult result = check->run(settings, true);
  // The check's own result is ok, so the warning must have come up from the partial check of "/".
  EXPECT_EQ(result.check_status, CheckStatus::warning);
  EXPECT_EQ(result.message, "1 issue(s) found.");
  // An assertion that ends the test, because the lines below index into the results.
  ASSERT_EQ(result.partial_results.size(), 2u);
  EXPECT_EQ(result.partial_results[0].check->id, "disk_usage:/");
  EXPECT_TRUE(result.partial_results[0].message.starts_with("Insufficient free space of 10.00 GB"));
  EXPECT_EQ(result.partial_results[1].check_status, CheckStatus::ok);

  // A second run adds no disk check twice.
  EXPECT_EQ(check->run(settings, true).partial_results.size(), 2u);
  // Looks at the check object itself: the disk checks are made anew in every run, but must not
  // pile up in its list.
  EXPECT_EQ(check->partial_checks.size(), 2u);

  // Without mount points the own result stands.
  const CheckResult none = system_check(FixtureFacts{}, "disk_usage")->run(settings, true);
  EXPECT_EQ(none.check_status, CheckStatus::ok);
  EXPECT_EQ(none.message, "Sufficient free space on all file systems.");
}

// Real figures change from machine to machine, so only relations that hold for a working root file
// system are tested.
TEST(SystemChecks, DiskUsageOfARealMountPoint) {
  const DiskSpace space = system_facts().disk_space("/");
  EXPECT_GT(space.total, 0u);
  EXPECT_LE(space.free, space.total);
}

TEST(SystemChecks, Repositories) {
  // Shaped like the output of apt-cache policy. The second line names Debian_11 but no publishing
  // host, so it must not be taken for a repository of its own.
  const std::string debian11 =
      " 500 https://download.kelm.org/repositories/stable/Debian_11 ./ Packages\n"
      "     release o=obs,n=Debian_11\n";
  const std::string debian12 = " 500 https://download.kelm.org/repositories/stable/Debian_12 ./ Packages\n";
  // A repository of another host, which the check has to ignore.
  const std::string other = " 500 http://deb.example.org/debian bookworm/main amd64 Packages\n";
  struct Case {
    std::string id;
    std::string version_id;
    std::string program;
    std::string output;
    CheckStatus status;
    std::string message;
  };
  const std::string ok = "No issues found with the system repositories.";
  // Debian 11 and 12 together must pass in both orders, since one fitting repository is enough. In
  // the rocky row the BaseOS line is ignored because it lacks "kelm", and 9.3 is looked up as 9.
  // The rhel row has no expected directory name, so its product line is an error. The zypper row
  // shows that the name column is reported, not the alias or the address. The arch row ends before
  // a tool is run.
  const std::vector<Case> cases{
      {"debian", "12", "apt-cache", other, CheckStatus::ok, ok},
      {"debian", "12", "apt-cache", debian11, CheckStatus::error,
       "System and KELM repositories are incompatible. System 'debian 12' using repository: "
       "https://download.kelm.org/repositories/stable/Debian_11"},
      {"debian", "12", "apt-cache", debian11 + debian12, CheckStatus::ok, ok},
      {"debian", "12", "apt-cache", debian12 + debian11, CheckStatus::ok, ok},
      {"ubuntu", "22.04", "apt-cache", " 500 http://build.kelm.org/stable/Ubuntu_22.04 ./ Packages\n",
       CheckStatus::ok, ok},
      {"rocky", "9.3", "yum", "kelm-stable   KELM stable (RockyLinux_9)\nbaseos  Rocky Linux 9 - BaseOS\n",
       CheckStatus::ok, ok},
      {"rhel", "9.2", "yum", "kelm-stable   KELM stable (RHEL_9)\n", CheckStatus::error,
       "System and KELM repositories are incompatible. System 'rhel 9.2' using repository: kelm-stable   KELM stable "
       "(RHEL_9)"},
      {"opensuse-leap", "15.5", "zypper",
       "# | Alias | Name | Enabled | GPG Check | Refresh | URI\n"
       "1 | kelm  | KELM stable | Yes | (r ) Yes | Yes | https://build.kelm.org/stable/openSUSE_Leap_15.4/\n",
       CheckStatus::error,
       "System and KELM repositories are incompatible. System 'opensuse-leap 15.5' using repository: KELM stable"},
      {"arch", "1", "apt-cache", debian12, CheckStatus::error, "Could not determine system distribution."},
  };
  for (const Case& c : cases) {
    utils::testing::StubSystem system;
    system.system_file("/etc/os-release", os_release(c.id, c.version_id));
    system.output(c.program, c.output);
    const CheckResult result = system_check(FixtureFacts{}, "system_repositories")->check(plain_settings());
    EXPECT_EQ(result.check_status, c.status) << c.id << ": " << c.output;
    EXPECT_EQ(result.message, c.message);
  }
}

TEST(SystemChecks, RepositoriesWithAFailingTool) {
  utils::testing::StubSystem system;
  system.system_file("/etc/os-release", os_release("debian", "12"));
  // A failing tool must give a warning that contains the reason, in contrast to the error for
  // repositories that do not fit.
  system.exit_code("apt-cache", 100);
  const CheckResult failed = system_check(FixtureFacts{}, "system_repositories")->check(plain_settings());
  EXPECT_EQ(failed.check_status, CheckStatus::warning);
  EXPECT_TRUE(failed.message.starts_with("Could not check system repositories: Command failed: 100")) << failed.message;
  // The tool is started once and not tried again after the failure.
  EXPECT_EQ(system.calls(), std::vector<std::string>{"apt-cache [policy]"});
}

TEST(SystemChecks, OfferedVersionsOfTheListing) {
  struct Case {
    std::string page;
    Offered expected;
  };
  const std::vector<Case> cases{
      {"<a href=\"vozarerid_4.3.1.2-1.tar.gz\">vozarerid_4.3.1.2-1.tar.gz</a>\n"
       "<a href=\"kelm-utils_4.3.0.9-1.tar.gz\">x</a><a href=\"kelm-utils_4.3.0.8-1.tar.gz\">y</a>",
       {{"vozarerid", "4.3.1.2-1"}, {"kelm-utils", "4.3.0.9-1"}, {"kelmpxeconfd", std::nullopt}}},
      // The dots of the suffix match any character.
      {"kelmpxeconfd_4.3.0.1-2XtarYgz", {{"vozarerid", std::nullopt}, {"kelm-utils", std::nullopt}, {"kelmpxeconfd", "4.3.0.1-2"}}},
      {"", {{"vozarerid", std::nullopt}, {"kelm-utils", std::nullopt}, {"kelmpxeconfd", std::nullopt}}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_repo_versions(c.page), c.expected) << c.page;
}

// Nothing is expected to listen on port 1 of the loopback address, so connecting fails. The result
// has to be an empty map, not one entry per package without a version.
TEST(SystemChecks, AnUnreachableListingOffersNothing) {
  EXPECT_TRUE(get_repo_versions("https://127.0.0.1:1/listing/").empty());
}

// The listing served over HTTPS from loopback by `openssl s_server` with a throwaway CA, and the
// package check over what it offers.
TEST(SystemChecks, TheListingFetchedOverHttps) {
  // The variable leads to the script that makes the certificates. Without it the test is skipped
  // and not failed.
  const char* source_dir = std::getenv("VOZARERID_SOURCE_DIR");
  if (source_dir == nullptr) GTEST_SKIP() << "run the tests through ctest";
  kelm::testing::TempDir dir;
  const std::string ssl = (dir.path() / "ssl").string();
  // The certificate is made for "localhost", so the address used below must have that host name
  // for the certificate to match. The files land in the ssl directory, from which the server and
  // the client take theirs.
  kelm::system::execute({std::string(source_dir) + "/scripts/make-certs", ssl, "localhost"});
  std::filesystem::create_directories(dir.path() / "www/Debian_12");
  // Offers two of the three checked packages, so the missing third one is tested in the same pass.
  kelm::testing::write_file(dir.path() / "www/Debian_12/index.html",
                            "<html><a href=\"vozarerid_4.3.2.0-1.tar.gz\">vozarerid_4.3.2.0-1.tar.gz</a>\n"
                            "<a href=\"kelm-utils_4.3.1.0-1.tar.gz\">kelm-utils_4.3.1.0-1.tar.gz</a></html>\n");
  // A free port from the test helpers, so that a server already running on the machine does not
  // get in the way.
  const int port = redis::testing::free_port();
  kelm::system::ProcessOptions options;
  // With -WWW the server answers requests with files looked up from its working directory, which
  // is why cwd is set to the www directory below.
  options.args = {"openssl", "s_server", "-quiet", "-WWW", "-accept", fmt::format("127.0.0.1:{}", port),
                  "-cert", ssl + "/server-cert.pem", "-key", ssl + "/server-key.pem"};
  options.cwd = (dir.path() / "www").string();
  options.stdin_mode = kelm::system::Stdio::null;
  // The output goes nowhere, so there is no pipe that could fill up and block the server while the
  // test does not read it.
  options.stdout_mode = kelm::system::Stdio::null;
  options.stderr_mode = kelm::system::Stdio::null;
  kelm::system::Popen server(std::move(options));
  // The server needs a moment before it accepts connections. The port is tried every 50 ms for at
  // most 30 seconds, by the steady clock, which does not jump when the system time is set.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!redis::testing::port_open(port) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  // The loop also ends when the time is up, so the port is tested once more to tell the two cases
  // apart.
  ASSERT_TRUE(redis::testing::port_open(port));

  const std::string url = fmt::format("https://localhost:{}/Debian_12/index.html", port);
  const Offered offered{{"vozarerid", "4.3.2.0-1"}, {"kelm-utils", "4.3.1.0-1"}, {"kelmpxeconfd", std::nullopt}};
  EXPECT_EQ(get_repo_versions(url, ssl + "/ca-cert.pem"), offered);
  // The server's certificate is trusted only through its CA.
  EXPECT_TRUE(get_repo_versions(url, ssl + "/server-key.pem").empty());
  // A page that names none of the packages (openssl's answer for a missing file) offers none of them.
  EXPECT_EQ(get_repo_versions(fmt::format("https://localhost:{}/Debian_11/index.html", port), ssl + "/ca-cert.pem"),
            (Offered{{"vozarerid", std::nullopt}, {"kelm-utils", std::nullopt}, {"kelmpxeconfd", std::nullopt}}));

  // From here on the downloaded listing is fed into the package check, so fetching, parsing and
  // comparing are tested together.
  utils::testing::StubSystem system;
  system.system_file("/etc/os-release", os_release("debian", "12"));
  system.output("dpkg", fmt::format("ii  vozarerid  4.3.1.0-1  amd64  x\nii  kelm-utils  4.3.1.0-1  all  x\n"));
  // A copy that can be changed, since facts() gives a pointer to const. One function is replaced
  // and the others keep the fixture's values.
  auto facts = std::make_shared<SystemFacts>(*FixtureFacts{}.facts());
  // Holds copies of the address and the CA path, because the function is called later from inside
  // the check.
  facts->repo_versions = [url, ca = ssl + "/ca-cert.pem"] { return get_repo_versions(url, ca); };
  std::shared_ptr<Check> packages;
  // system_check accepts a FixtureFacts only, so the check is picked by hand from the changed
  // facts.
  for (auto& check : make_system_checks(facts)) {
    if (check->id == "system_packages") packages = check;
  }
  ASSERT_NE(packages, nullptr);
  CheckSettings settings = plain_settings();
  // With control disabled the missing kelmpxeconfd is no error, so the outdated vozarerid alone
  // decides the status: a warning.
  settings.pxe_control = [] { return false; };
  const CheckResult result = packages->check(settings);
  EXPECT_EQ(result.check_status, CheckStatus::warning) << result.message;
  EXPECT_EQ(result.message, "Out of 3 packages checked, 1 are not installed and 1 are out of date.");
  // Stops the server and then waits for it, so that no finished child process is left behind. Its
  // exit status does not matter.
  server.terminate();
  (void)server.wait();
}

// The package check against this machine's own `dpkg -l`: each checked package's installed
// version is the one dpkg-query reports (none for a package that is not installed).
TEST(SystemChecks, PackagesOfTheMachinesOwnDpkg) {
  // The comparison makes sense only where dpkg manages the system's packages; elsewhere the test
  // is skipped.
  if (!std::filesystem::exists("/usr/bin/dpkg") || !kelm::system::is_deb_based()) {
    GTEST_SKIP() << "no dpkg on this machine";
  }
  FixtureFacts fixture;
  // The offered version is arbitrary. It makes the check look at all three packages, and the
  // status that follows from it is not tested.
  for (std::string_view package : kCheckSystemPackages) fixture.offered.emplace(package, "1.0-1");
  const CheckResult result = system_check(fixture, "system_packages")->check(plain_settings());
  ASSERT_EQ(result.partial_results.size(), std::size(kCheckSystemPackages)) << result.message;
  for (const CheckResult& partial : result.partial_results) {
    const std::string package = partial.details.at("package").as_string();
    // dpkg-query fails for a package it does not know, which is a valid answer here, so any exit
    // code is accepted.
    const auto query = kelm::system::execute({"dpkg-query", "-W", "-f", "${db:Status-Abbrev}|${Version}", package},
                                             kelm::system::AllowedExitCodes::any());
    const std::string& answer = query.standard_output;
    // "ii" means wanted and installed. A removed package whose configuration files remain is still
    // known to dpkg-query, with the state "rc", so the exit code alone would not be enough.
    const bool installed = query.exit_code == 0 && answer.starts_with("ii");
    const Value expected = installed ? Value(answer.substr(answer.find('|') + 1)) : Value();
    EXPECT_EQ(partial.details.at("version"), expected) << package << ": " << answer;
  }
}

// One row in the layout of dpkg -l, with the state "ii" and padded columns, so the parser has to
// cope with runs of blanks.
std::string dpkg_line(std::string_view name, std::string_view version) {
  return fmt::format("ii  {:<20} {:<16} amd64        the package\n", name, version);
}

TEST(SystemChecks, Packages) {
  // Versions offered in most of the cases below; two cases replace them with a smaller or an empty
  // offer.
  const Offered all{{"vozarerid", "4.3.2.0-1"}, {"kelm-utils", "4.3.1.0-1"}, {"kelmpxeconfd", "4.3.0.5-1"}};
  struct Case {
    std::string name;
    Offered offered;
    std::string dpkg;
    bool pxe_control;
    CheckStatus status;
    std::string message;
    std::vector<std::pair<CheckStatus, std::string>> partials;
    Map details;
  };
  const std::string current =
      dpkg_line("vozarerid", "4.3.2.0-1") + dpkg_line("kelm-utils", "4.3.1.0-1") + dpkg_line("kelmpxeconfd", "4.3.0.5-1");
  // The "rc" row of the second case is a removed package and must count as missing. In the third
  // case the missing kelmpxeconfd stays ok with control disabled, yet it is still counted in the
  // summary. The fourth case offers two packages, so only two are checked: an installed version
  // above the offer passes, and so does one offered without a version. With an empty offer nothing
  // is checked and the result is ok.
  const std::vector<Case> cases{
      {"all current", all, current, true, CheckStatus::ok, "All packages are up to date.",
       {{CheckStatus::ok, "Package 'vozarerid' is up to date. Installed version: '4.3.2.0-1'"},
        {CheckStatus::ok, "Package 'kelm-utils' is up to date. Installed version: '4.3.1.0-1'"},
        {CheckStatus::ok, "Package 'kelmpxeconfd' is up to date. Installed version: '4.3.0.5-1'"}},
       Map{{"packages", 3}, {"not_installed", 0}, {"outdated", 0}}},
      {"outdated and missing", all,
       dpkg_line("vozarerid", "4.3.1.9-3") + dpkg_line("kelm-utils", "4.3.1.0-1") + "rc  kelmpxeconfd 4.3.0.5-1 amd64 x\n",
       true, CheckStatus::error, "Out of 3 packages checked, 1 are not installed and 1 are out of date.",
       {{CheckStatus::warning,
         "Package 'vozarerid' is out of date. Installed version '4.3.1.9-3' < available version '4.3.2.0-1'"},
        {CheckStatus::ok, "Package 'kelm-utils' is up to date. Installed version: '4.3.1.0-1'"},
        {CheckStatus::error, "Package 'kelmpxeconfd' is not installed."}},
       Map{{"packages", 3}, {"not_installed", 1}, {"outdated", 1}}},
      {"pxe daemon missing without control", all, dpkg_line("vozarerid", "4.3.2.0-1") + dpkg_line("kelm-utils", "4.3.1.0-1"),
       false, CheckStatus::ok, "Out of 3 packages checked, 1 are not installed and 0 are out of date.",
       {{CheckStatus::ok, "Package 'vozarerid' is up to date. Installed version: '4.3.2.0-1'"},
        {CheckStatus::ok, "Package 'kelm-utils' is up to date. Installed version: '4.3.1.0-1'"},
        {CheckStatus::ok, "Package 'kelmpxeconfd' is not installed and kelmpxeconfd control is disabled."}},
       Map{{"packages", 3}, {"not_installed", 1}, {"outdated", 0}}},
      {"newer than offered, offer without version", Offered{{"vozarerid", "4.3.2.0-1"}, {"kelm-utils", std::nullopt}},
       dpkg_line("vozarerid", "4.3.3.0-1") + dpkg_line("kelm-utils", "4.3.1.0-1"), true, CheckStatus::ok,
       "All packages are up to date.",
       {{CheckStatus::ok, "Package 'vozarerid' is up to date. Installed version: '4.3.3.0-1'"},
        {CheckStatus::ok, "Package 'kelm-utils' is up to date. Installed version: '4.3.1.0-1'"}},
       Map{{"packages", 2}, {"not_installed", 0}, {"outdated", 0}}},
      {"listing not fetched", Offered{}, current, true, CheckStatus::ok, "All packages are up to date.", {},
       Map{{"packages", 0}, {"not_installed", 0}, {"outdated", 0}}},
  };
  for (const Case& c : cases) {
    utils::testing::StubSystem system;
    // Names a Debian system, so the installed versions come from the stubbed dpkg.
    system.system_file("/etc/os-release", os_release("debian", "12"));
    system.output("dpkg", c.dpkg);
    FixtureFacts fixture;
    fixture.offered = c.offered;
    CheckSettings settings = plain_settings();
    settings.pxe_control = [pxe = c.pxe_control] { return pxe; };
    const CheckResult result = system_check(fixture, "system_packages")->check(settings);
    EXPECT_EQ(result.check_status, c.status) << c.name;
    EXPECT_EQ(result.message, c.message) << c.name;
    EXPECT_EQ(result.details, c.details) << c.name;
    // Stops the test when the numbers differ, because the loop below uses one index for both
    // lists.
    ASSERT_EQ(result.partial_results.size(), c.partials.size()) << c.name;
    for (std::size_t i = 0; i < c.partials.size(); ++i) {
      EXPECT_EQ(result.partial_results[i].check_status, c.partials[i].first) << c.name;
      EXPECT_EQ(result.partial_results[i].message, c.partials[i].second) << c.name;
      // The partial results belong to the package check itself; unlike for the disks, there are no
      // separate check objects.
      EXPECT_EQ(result.partial_results[i].check->id, "system_packages");
    }
    // The error case comes from a missing package, whose upgrade issue must reach the whole
    // result.
    if (c.status == CheckStatus::error) {
      EXPECT_EQ(result.upgrade_issue, std::optional<std::string>(config::get_version_string()));
    }
  }
}

TEST(SystemChecks, PackagesDetailsAndAFailingTool) {
  utils::testing::StubSystem system;
  system.system_file("/etc/os-release", os_release("debian", "12"));
  system.output("dpkg", dpkg_line("vozarerid", "4.3.1.0-1"));
  FixtureFacts fixture;
  // The second package has no offered version and is not installed, so both of its version fields
  // must be empty and not "0".
  fixture.offered = {{"vozarerid", "4.3.2.0-1"}, {"kelm-utils", std::nullopt}};
  const CheckResult result = system_check(fixture, "system_packages")->check(plain_settings());
  ASSERT_EQ(result.partial_results.size(), 2u);
  EXPECT_EQ(result.partial_results[0].details, (Map{{"package", "vozarerid"},
                                                    {"available_version", "4.3.2.0-1"},
                                                    {"version", "4.3.1.0-1"},
                                                    {"outdated", true}}));
  EXPECT_EQ(result.partial_results[1].details, (Map{{"package", "kelm-utils"},
                                                    {"available_version", Value()},
                                                    {"version", Value()},
                                                    {"outdated", false}}));
  // PXE control unset counts as enabled.
  EXPECT_EQ(system.calls(), std::vector<std::string>{"dpkg [-l]"});

  // The same stub now fails, which affects the next check from here on.
  system.exit_code("dpkg", 2);
  const CheckResult failed = system_check(fixture, "system_packages")->check(plain_settings());
  EXPECT_EQ(failed.check_status, CheckStatus::error);
  EXPECT_TRUE(failed.message.starts_with("Could not get package versions from system: Command failed: 2"))
      << failed.message;
  // The failure ends the check before it compares a package, so the packages are not reported as
  // missing.
  EXPECT_TRUE(failed.partial_results.empty());
}

}  // namespace
}  // namespace vozarerid::check::system_checks
