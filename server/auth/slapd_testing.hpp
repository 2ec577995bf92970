/*
 * SetUp builds a fresh server for each test: it writes slapd.conf into a temporary directory,
 * starts slapd as a child process on a free port, waits until that port accepts connections and
 * then loads the entries with ldapadd. The entries go through the running server because the
 * overlay writes memberOf as groups are added. A test then reaches the directory through url() and
 * kBase. Without slapd or ldapadd on the machine the test is skipped and no process starts.
 */
#pragma once
// For the LDAP login tests: a slapd of Debian on loopback with a small directory.

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/system/execute.hpp"
#include "common/system/process.hpp"
#include "common/testing/temp_dir.hpp"
#include "server/auth/options_testing.hpp"
#include "server/redis/test_support.hpp"

namespace vozarerid::auth::testing {

// A slapd of Debian on loopback with a small directory: posix accounts and groups, and a
// groupOfNames whose members get memberOf from the memberof overlay.
class SlapdTest : public ::testing::Test {
 protected:
  // The suffix is also spelled out in slapd.conf and in the LDIF text below, so a change here has
  // to be made there too.
  static constexpr const char* kBase = "dc=example,dc=org";

  void SetUp() override {
    if (!std::filesystem::exists("/usr/sbin/slapd") || !std::filesystem::exists("/usr/bin/ldapadd")) {
      GTEST_SKIP() << "slapd or ldapadd is not installed (scripts/install-deps installs slapd and ldap-utils)";
    }
    port_ = redis::testing::free_port();
    const auto dir = dir_.path();
    // The mdb backend does not create its directory, so it must exist before slapd starts.
    std::filesystem::create_directories(dir / "db");
    // Order counts in this file: nis and inetorgperson build on core and cosine, back_mdb must be
    // loaded before "database mdb", and "overlay memberof" applies to the database opened above
    // it.
    kelm::testing::write_file(dir / "slapd.conf",
                              "include /etc/ldap/schema/core.schema\n"
                              "include /etc/ldap/schema/cosine.schema\n"
                              "include /etc/ldap/schema/nis.schema\n"
                              "include /etc/ldap/schema/inetorgperson.schema\n"
                              "modulepath /usr/lib/ldap\nmoduleload back_mdb\nmoduleload memberof\n"
                              "pidfile " + (dir / "slapd.pid").string() + "\n"
                              "database mdb\nmaxsize 10485760\nsuffix \"dc=example,dc=org\"\n"
                              "rootdn \"cn=admin,dc=example,dc=org\"\nrootpw admin-secret\n"
                              "directory " + (dir / "db").string() + "\noverlay memberof\n");
    kelm::system::ProcessOptions options;
    // With -d, even at level 0, slapd stays in the foreground, so the child process is the server
    // itself and poll() below tells whether it still runs.
    options.args = {"/usr/sbin/slapd", "-d", "0", "-f", (dir / "slapd.conf").string(), "-h",
                    "ldap://127.0.0.1:" + std::to_string(port_) + "/"};
    options.stdout_mode = kelm::system::Stdio::null;
    slapd_.emplace(std::move(options));
    // At most 500 waits of 20 ms, about 10 seconds, for the port to open.
    for (int attempt = 0; attempt < 500 && !redis::testing::port_open(port_); ++attempt) {
      // Any exit code, 0 included, means that the server is gone, so the wait ends at once.
      if (slapd_->poll()) FAIL() << "slapd ended at start";
      ::usleep(20000);
    }
    // A parent must come before its children, and a blank line ends each entry.
    std::string ldif = "dn: dc=example,dc=org\nobjectClass: dcObject\nobjectClass: organization\no: Example\ndc: example\n\n"
                       "dn: ou=Users,dc=example,dc=org\nobjectClass: organizationalUnit\nou: Users\n\n"
                       "dn: ou=Groups,dc=example,dc=org\nobjectClass: organizationalUnit\nou: Groups\n\n";
    // The uid "ad*" holds a filter wildcard: put unescaped into a search filter, it would also
    // match "admin" and so bring in the groups of another user.
    for (const auto& [uid, number] : std::vector<std::pair<std::string, int>>{{"alice", 2001}, {"bob", 2002},
                                                                               {"admin", 2003}, {"ad*", 2004}}) {
      // gidNumber 100 belongs to none of the groups below (3001 to 3003), so membership comes from
      // memberUid or member alone.
      ldif += "dn: uid=" + uid + ",ou=Users,dc=example,dc=org\nobjectClass: inetOrgPerson\nobjectClass: posixAccount\n"
              "cn: " + uid + "\nsn: " + uid + "\nuid: " + uid + "\nuidNumber: " + std::to_string(number) +
              "\ngidNumber: 100\nhomeDirectory: /home/u\nuserPassword: " + uid + "-secret\n\n";
    }
    // Staff lists alice as "ALICE" and has a capital in its cn, which covers differences of case
    // in user and group names. Admins comes after bob, whose entry must exist for the overlay to
    // give it memberOf.
    ldif += "dn: cn=kelmadmin,ou=Groups,dc=example,dc=org\nobjectClass: posixGroup\ncn: kelmadmin\ngidNumber: 3001\n"
            "memberUid: alice\n\n"
            "dn: cn=Staff,ou=Groups,dc=example,dc=org\nobjectClass: posixGroup\ncn: Staff\ngidNumber: 3002\n"
            "memberUid: ALICE\nmemberUid: admin\n\n"
            "dn: cn=wild,ou=Groups,dc=example,dc=org\nobjectClass: posixGroup\ncn: wild\ngidNumber: 3003\n"
            "memberUid: ad*\n\n"
            "dn: cn=Admins,ou=Groups,dc=example,dc=org\nobjectClass: groupOfNames\ncn: Admins\n"
            "member: uid=bob,ou=Users,dc=example,dc=org\n";
    kelm::testing::write_file(dir / "data.ldif", ldif);
    kelm::system::execute({"ldapadd", "-x", "-H", url(), "-D", "cn=admin,dc=example,dc=org", "-w", "admin-secret",
                           "-f", (dir / "data.ldif").string()});
  }

  // Has no base DN; a test that needs one appends "/" and kBase.
  std::string url() const { return "ldap://127.0.0.1:" + std::to_string(port_); }

  testing::OptionsRoot root_;
  // Declared before slapd_, so it is destroyed after it and the server's files outlive the process
  // object.
  kelm::testing::TempDir dir_;
  int port_ = 0;
  std::optional<kelm::system::Popen> slapd_;
};

}  // namespace vozarerid::auth::testing
