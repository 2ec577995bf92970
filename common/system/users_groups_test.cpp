/*
 * Runs the shared set-up with the real account programs in a forked child whose /etc is a private
 * copy, with the file rights aimed at a temporary directory. The child reports through its exit
 * status, as its checks cannot reach the parent's test framework. Three set-ups run in sequence
 * and build on each other: a good one, a failing one that must throw, and the same failing one
 * with errors ignored.
 */
#include "common/system/users_groups.hpp"

#include <grp.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "common/system/file_rights.hpp"
#include "common/testing/log_capture.hpp"
#include "common/testing/private_etc.hpp"
#include "common/testing/scoped_state.hpp"
#include "common/testing/temp_dir.hpp"

namespace kelm::system {
namespace {

// An empty string when stat fails or the gid has no group entry, so a comparison with a group name
// then fails.
std::string group_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  const ::group* entry = ::getgrgid(st.st_gid);
  return entry != nullptr ? entry->gr_name : std::string();
}

// The shared set-up creates the accounts before it applies the rights, so a rule may name a group
// that the same run creates; with `ignore_errors` a failing creation does not stop the rest.
TEST(SharedSetup, AccountsFirstThenRightsAndIgnoredErrors) {
  std::string skip;
  const int result = testing::in_private_etc(
      [] {
        int failures = 0;
        auto expect = [&](bool ok, const char* what) {
          if (!ok) {
            std::fprintf(stderr, "failed: %s\n", what);
            ++failures;
          }
        };
        testing::TempDir root;
        std::filesystem::create_directories(root / "srv/share");
        // setup() applies the rights from "/" on; this root makes the rule for /srv/share land in
        // the temporary directory.
        testing::ScopedSystemRoot root_guard(root.path().string());
        PermissionRegistry rights(
            [] {
              return std::vector<PermissionRule>{
                  std::make_shared<DirPermission>("/srv/share", std::nullopt, "vzsharedfa", 0660, 0770)};
            },
            true);
        testing::LogCapture log("kelm.system.accounts");
        setup({.admin_group = "vzsharedadm", .fileadmin_group = "vzsharedfa", .depot_user = "vzshareddepot",
               .depot_home = "/var/lib/kelm"},
              rights);
        expect(log.contains(logging::NOTICE, "Running setup"), "notice");
        expect(get_group("vzsharedadm").has_value() && get_user("vzshareddepot").has_value(), "accounts");
        expect(group_of(root / "srv/share") == "vzsharedfa", "rights applied after the group was made");

        // An admin group name that groupadd refuses: raised, or logged with ignore_errors.
        const SystemAccounts bad{.admin_group = "bad name", .fileadmin_group = "vzsharedfa2",
                                 .depot_user = "vzshareddepot", .depot_home = "/var/lib/kelm"};
        // The admin group comes first, so its failure must leave vzsharedfa2 uncreated.
        bool raised = false;
        try {
          setup(bad, rights);
        } catch (const std::exception&) {
          raised = true;
        }
        expect(raised && !get_group("vzsharedfa2"), "a failure ends the run without ignore_errors");
        // Here the bad name fails again and is only logged, vzsharedfa2 is made, and the depot
        // user is found from the first run.
        setup(bad, rights, true);
        expect(get_group("vzsharedfa2").has_value(), "the next creation runs with ignore_errors");
        return failures == 0 ? 0 : 1;
      },
      skip);
  if (result == 77) GTEST_SKIP() << skip;
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(get_group("vzsharedadm").has_value()) << "the machine's own /etc changed";
}

}  // namespace
}  // namespace kelm::system
