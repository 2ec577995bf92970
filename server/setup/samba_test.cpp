/*
 * Checks the Samba step at three depths: the patching of the text alone, the choice of the service
 * name, and runs against a stubbed system with its own file root and stub programs that record
 * their calls. The first test also hands its patched text to the real testparm. The step tests
 * compare recorded command lines, so the order of the arguments counts. Answers about Samba are
 * cached across tests in one process, which is why the test that runs setup_samba clears them
 * before and after.
 */
#include "server/setup/samba.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/system/execute.hpp"
#include "common/system/hostnames.hpp"
#include "common/system/platform.hpp"
#include "common/system/process.hpp"
#include "common/testing/log_capture.hpp"
#include "common/testing/temp_dir.hpp"
#include "server/config/config.hpp"
#include "server/utils/system_programs_testing.hpp"

namespace vozarerid::setup {
namespace {

namespace fs = std::filesystem;

// The share [kelm_depot] has one option, then a comment and a blank line, and stands between two
// foreign sections. That makes the place where options are inserted visible, and shows whether the
// neighbours stay untouched.
const std::string kSmbConf =
    "# Global parameters\n"
    "[global]\n"
    "   workgroup = WORKGROUP\n"
    "   server string = %h server\n"
    "; a comment between sections\n"
    "\n"
    "[kelm_depot]\n"
    "   writeable = yes\n"
    "   ; kept\n"
    "\n"
    "[homes]\n"
    "   browseable = no\n";

// Missing shares and options are added, existing values and everything else stay; a second pass
// has nothing to add.
TEST(SambaConf, AddsMissingSharesAndOptions) {
  const auto shares = samba_shares("wexfold");
  const auto patched = patch_smb_conf(kSmbConf, shares, false);
  ASSERT_TRUE(patched.has_value());
  // New options go directly below the last existing one, so they land between "writeable = yes"
  // and "; kept". The kept "writeable" is not written twice. A share without a section is appended
  // after [homes], the last section of the text.
  EXPECT_TRUE(patched->starts_with(
      "# Global parameters\n[global]\n   workgroup = WORKGROUP\n   server string = %h server\n; a comment between "
      "sections\n\n[kelm_depot]\n   writeable = yes\n   available = yes\n   comment = KELM depot share (ro)\n"
      "   path = /var/lib/kelm/depot\n   follow symlinks = yes\n   invalid users = root\n"
      "   acl allow execute always = true\n   ; kept\n\n[homes]\n   browseable = no\n\n[kelm_depot_rw]\n"
      "   available = yes\n"))
      << *patched;
  EXPECT_NE(patched->find("[kelm_workbench]\n   available = yes\n   comment = KELM workbench\n"
                          "   path = /var/lib/kelm/workbench\n   writeable = yes\n   invalid users = root wexfold\n"),
            std::string::npos)
      << *patched;
  EXPECT_EQ(patch_smb_conf(*patched, shares, false), std::nullopt);

  const auto samba3 = patch_smb_conf(kSmbConf, shares, true);
  ASSERT_TRUE(samba3.has_value());
  EXPECT_EQ(samba3->find("acl allow execute always"), std::string::npos);

  // Samba's own parser accepts the result.
  const auto testparm = kelm::system::find_program("testparm", "/usr/bin:/bin:/usr/sbin:/sbin");
  // FAIL() returns from the test, so the dereference of testparm below is reached with a value
  // only.
  if (!testparm) FAIL() << "testparm is not installed (scripts/install-deps installs samba-common-bin)";
  kelm::testing::TempDir dir;
  kelm::testing::write_file(dir / "smb.conf", *patched);
  // Each exit code is allowed here so that a refusal reaches the check below, which prints
  // testparm's error text.
  const auto output = kelm::system::execute({*testparm, "-s", (dir / "smb.conf").string()},
                                            kelm::system::AllowedExitCodes::any());
  EXPECT_EQ(output.exit_code, 0) << output.standard_error;
  for (const char* share : {"[kelm_depot]", "[kelm_depot_rw]", "[kelm_images]", "[kelm_workbench]",
                            "[kelm_repository]", "[kelm_logs]"}) {
    EXPECT_NE(output.standard_output.find(share), std::string::npos) << share << output.standard_output;
  }
}

// The unit name has to match in full, so "samba-ad-dc" does not count as "samba". With several
// matches the first line of the listing wins: smbd stands before samba in the third case. Leading
// blanks and the "@" of a template unit are tolerated, and an empty listing gives the default.
TEST(SambaConf, ServiceNameFromTheUnitList) {
  struct Case {
    const char* units;
    const char* name;
  };
  const std::vector<Case> cases = {
      {"UNIT FILE STATE\nsmb.service enabled\n", "smb"},
      {"samba-ad-dc.service masked\n", "smbd"},
      {"  smbd.service  enabled\nsamba.service enabled\n", "smbd"},
      {"samba@.service static\n", "samba"},
      {"", "smbd"},
  };
  for (const Case& c : cases) EXPECT_EQ(smbd_service_name_of(c.units), c.name) << c.units;
}

// Both objects are handed to the caller's pointers because the configuration sources keep a raw
// pointer to the global one. Callers declare `global` before `config`, so that it is destroyed
// last. The environment lookup finds nothing, which keeps the host's variables out of the test.
config::Config& options(std::unique_ptr<kelm::config::KelmConfig>& global, std::unique_ptr<config::Config>& config) {
  global = std::make_unique<kelm::config::KelmConfig>(false);
  config::ConfigSources sources;
  sources.args = {"setup"};
  sources.global = global.get();
  sources.environment = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  config = std::make_unique<config::Config>(std::move(sources));
  return *config;
}

// The step on an ordinary server: the file written once and Samba reloaded once.
TEST(SambaStep, WritesAndReloadsOnlyOnChange) {
  utils::testing::StubSystem system;
  clear_samba_cache();
  system.system_file("/etc/samba/smb.conf", kSmbConf);
  // A version 4 answer makes the step write "acl allow execute always", which is checked below.
  system.output("smbd", "Version 4.17.12-Debian\n");
  system.output("systemctl", "UNIT FILE STATE\nsmbd.service enabled\n");
  std::unique_ptr<kelm::config::KelmConfig> global;
  std::unique_ptr<config::Config> config;
  setup_samba(options(global, config));
  const std::string written = kelm::testing::read_file(system.root() + "/etc/samba/smb.conf");
  EXPECT_NE(written.find("acl allow execute always = true"), std::string::npos);
  auto calls = system.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "systemctl [reload] [smbd]"), 1) << fmt::format("{}", calls);
  // Without this the reload of the first run would be counted for the second as well.
  system.clear_calls();
  setup_samba(*config);
  EXPECT_EQ(kelm::testing::read_file(system.root() + "/etc/samba/smb.conf"), written);
  calls = system.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "systemctl [reload] [smbd]"), 0);
  clear_samba_cache();
}

// On UCS a share whose file differs is made again in the domain with three udm commands; one
// that matches is left alone.
TEST(SambaStep, UcsShareCommands) {
  utils::testing::StubSystem system;
  // A host without a qualified name of its own gets one from a stub `hostname -f`.
  kelm::testing::write_program(system.stub_path("hostname"), "echo depot.example.org\n");
  std::string fqdn;
  try {
    fqdn = kelm::system::get_fqdn();
  } catch (const std::exception&) {
    GTEST_SKIP() << "this host has no fully qualified name";
  }
  system.system_file("/etc/lsb-release", "DISTRIB_ID=Univention\n");
  system.output("ucr", "dc=example,dc=org\n");
  system.output("univention-ldapsearch",
                "dn: uid=vozarerid,cn=users,dc=example,dc=org\nuid: vozarerid\nuidNumber: 2001\ngidNumber: 3001\n");
  const auto shares = samba_shares("wexfold");
  const SambaShare& rw = shares.at(1);
  system.system_file("/etc/samba/shares.conf.d/kelm_depot_rw",
                     "[kelm_depot_rw]\npath = /var/lib/kelm/depot\nfollow symlinks = yes\nwriteable = yes\n"
                     "invalid users = root\ncreate mode = 0660\ndirectory mode = 0770\n");
  // The file has no "available" line although the row has that option, and still counts as equal.
  EXPECT_FALSE(setup_ucs_samba_share(rw, "vozarerid"));
  EXPECT_TRUE(system.calls().empty());

  // Now "follow symlinks", "invalid users" and both modes are gone, which is enough to have the
  // share made again.
  system.system_file("/etc/samba/shares.conf.d/kelm_depot_rw",
                     "[kelm_depot_rw]\npath = /var/lib/kelm/depot\nwriteable = yes\n");
  kelm::testing::LogCapture capture;
  EXPECT_TRUE(setup_ucs_samba_share(rw, "vozarerid", std::string("uid=Admin,cn=users,dc=example,dc=org"),
                                    std::string("bind-secret")));
  std::vector<std::string> udm;
  for (const auto& line : system.calls()) {
    // The line is cut before the bind arguments, so the expected texts below need no credentials.
    if (line.starts_with("udm ")) udm.push_back(line.substr(0, line.find(" [--binddn]")));
  }
  ASSERT_EQ(udm.size(), 3U) << fmt::format("{}", system.calls());
  EXPECT_EQ(udm[0], "udm [container/cn] [create] [--ignore_exists] [--position] [cn=shares,dc=example,dc=org] [--set] [name=" +
                        fqdn + "]");
  // The removal has to come before the creation: with --ignore_exists a share still present would
  // keep its old values.
  EXPECT_EQ(udm[1], "udm [shares/share] [remove] [--filter] [name=kelm_depot_rw] [--ignore_not_exists]");
  // Owner and group are the numbers 2001 and 3001 from the stubbed directory search, not names.
  // "yes" becomes 1, and "follow symlinks" travels as a custom setting.
  EXPECT_EQ(udm[2], "udm [shares/share] [create] [--ignore_exists] [--position] [cn=" + fqdn +
                        ",cn=shares,dc=example,dc=org] [--set] [name=kelm_depot_rw] [--set] [host=" + fqdn +
                        "] [--set] [path=/var/lib/kelm/depot] [--set] [owner=2001] [--set] [group=3001] [--set] "
                        "[sambaName=kelm_depot_rw] [--set] [sambaInvalidUsers=root] [--set] [sambaBrowseable=1] [--set] "
                        "[sambaPublic=0] [--set] [sambaWriteable=1] [--set] [sambaCustomSettings=\"follow symlinks\" yes] "
                        "[--set] [sambaCreateMode=0660] [--set] [sambaDirectoryMode=0770]");
  for (const auto& record : capture.records()) EXPECT_EQ(record.message.find("bind-secret"), std::string::npos);
}

}  // namespace
}  // namespace vozarerid::setup
