/*
 * Checks the rights rules on a small tree in a temporary directory. A scoped system root makes
 * rules for paths such as "/var/lib/kelm" act inside that tree, after which modes, groups and
 * owners are read back with lstat and compared. The main test is a table of start paths, each run
 * on a fresh tree and then repeated to show that a second call changes nothing. The tests that
 * hand entries to other accounts skip themselves without root; the others cover logging, unknown
 * users, registry contents and path normalisation.
 */
#include "common/system/file_rights.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/logging/levels.hpp"
#include "common/system/errors.hpp"
#include "common/testing/log_capture.hpp"
#include "common/testing/scoped_state.hpp"
#include "common/testing/temp_dir.hpp"

namespace kelm::system {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Accounts that every Debian system has.
constexpr const char* kOwner = "daemon";
constexpr const char* kTreeGroup = "adm";
// Differs from the group of the "/var/lib/kelm" rule, so the group found on an entry tells which
// of two nested rules reached it.
constexpr const char* kShareGroup = "users";

// The fixture tree, every entry owned by root:root. "outside" stands for files that links point to.
void build_tree(const fs::path& root) {
  // The mode is set by a separate chmod because create_directories is subject to the umask.
  // Parents created on the way, such as "var/lib", keep their default mode.
  auto dir = [&](const std::string& path, mode_t mode) {
    fs::create_directories(root / path);
    ::chmod((root / path).c_str(), mode);
  };
  auto file = [&](const std::string& path, mode_t mode) { testing::write_file(root / path, "x", mode); };
  file("outside/secret", 0600);
  file("outside/inner.txt", 0600);
  dir("var/lib/kelm", 0755);
  file("var/lib/kelm/file.txt", 0644);
  dir("var/lib/kelm/depot", 0755);
  dir("var/lib/kelm/depot/product", 0700);
  file("var/lib/kelm/depot/product/setup.sh", 0755);
  file("var/lib/kelm/depot/product/data.txt", 0644);
  // Under the depot rule this becomes 0770: of the execute bits 0111, those matching the read bits
  // of 0660 stay, which is 0110, and 0660 | 0110 = 0770.
  file("var/lib/kelm/depot/product/run.sh", 0711);
  fs::create_symlink(root / "outside/secret", root / "var/lib/kelm/depot/product/secret-link");
  fs::create_symlink(root / "outside", root / "var/lib/kelm/depot/product/dir-link");
  // A link to nothing must not stop the walk, which reads the status of the link itself and leaves
  // it alone.
  fs::create_symlink(root / "missing", root / "var/lib/kelm/depot/product/dangling");
  // Shares the text "depot" with its sibling, so a plain prefix comparison would wrongly place it
  // below the depot rule.
  dir("var/lib/kelm/depot2", 0755);
  file("var/lib/kelm/depot2/x.txt", 0644);
  dir("var/lib/kelm/public/sub", 0755);
  file("var/lib/kelm/public/pub.txt", 0600);
  dir("home/.ssh", 0700);
  file("home/.ssh/authorized_keys", 0644);
  // Planted where the rule wants 0644: following it would open the secret to everyone.
  fs::create_symlink(root / "outside/secret", root / "home/.ssh/id_rsa.pub");
}

// The rules nest on purpose: "depot" and "public" lie inside the tree of "/var/lib/kelm" and must
// be left out of its walk. The public path is written with a doubled and a trailing slash to show
// that rules are stored under normalised paths. Only the group of the outermost rule can be
// varied, for the case of a group that does not exist.
std::vector<PermissionRule> fixture_rules(const std::string& tree_group = kTreeGroup) {
  const DirPermission::Options keep_exe{.recursive = true, .correct_links = false, .modify_file_exe = false};
  // Not recursive, so entries in "/home/.ssh" change only through file rules of their own.
  const DirPermission::Options flat{.recursive = false, .correct_links = false, .modify_file_exe = true};
  return {
      std::make_shared<DirPermission>("/var/lib/kelm", kOwner, tree_group, 0660, 0770),
      std::make_shared<DirPermission>("/var/lib/kelm/depot", kOwner, kShareGroup, 0660, 02770, keep_exe),
      std::make_shared<DirPermission>("/var/lib//kelm/public/", kOwner, kShareGroup, 0664, 02775, keep_exe),
      std::make_shared<DirPermission>("/home/.ssh", kOwner, kShareGroup, 0640, 0750, flat),
      std::make_shared<FilePermission>("/home/.ssh/authorized_keys", kOwner, kShareGroup, 0600),
      std::make_shared<FilePermission>("/home/.ssh/id_rsa.pub", kOwner, kShareGroup, 0644),
  };
}

struct Expect {
  // Relative to the temporary root, without a leading slash: joining an absolute path with "/"
  // would discard the root and name the real system's file.
  std::string path;
  // Includes the setgid bit, as in 02770.
  mode_t mode;
  // Group and owner names; "root" for unchanged.
  std::string group;
  std::string owner;
};

struct Case {
  std::string name;
  // An absolute path of the real system, as a caller of set_rights would give it, unlike the paths
  // in `expects`.
  std::string start;
  bool change_owners = true;
  std::string tree_group = kTreeGroup;
  std::vector<Expect> expects;
};

// An id without a database entry comes back as its number, so a failed comparison still shows what
// was found.
std::string group_name(gid_t gid) {
  const group* entry = ::getgrgid(gid);
  return entry ? entry->gr_name : std::to_string(gid);
}
std::string user_name(uid_t uid) {
  const passwd* entry = ::getpwuid(uid);
  return entry ? entry->pw_name : std::to_string(uid);
}

// Links and what they point to are never changed, whatever the case.
const std::vector<Expect> kUntouched = {
    {"outside/secret", 0600, "root", "root"},
    {"outside/inner.txt", 0600, "root", "root"},
};

TEST(SetRightsTest, AppliesTheRulesAtBelowAndAboveTheStartPath) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing groups to other accounts needs root";
  // In the first case both "/var/lib/kelm" (13 characters) and "/var/lib/kelm/depot" (19) lie
  // above the start path; the longer one wins and is applied to "product" and below, leaving
  // "depot" itself at 0755. In the second case the start path has its own rule, which is applied
  // first; the parent rule then resolves to the same target and is passed over. In the third, the
  // walk of the outer tree skips "depot" and "public", which their own rules handle.
  const std::vector<Case> cases = {
      {.name = "start path without own rule takes the nearest parent",
       .start = "/var/lib/kelm/depot/product",
       .expects = {{"var/lib/kelm/depot/product", 02770, kShareGroup, kOwner},
                   // Execute bits kept where the wanted mode grants read; others lose read and execute.
                   {"var/lib/kelm/depot/product/setup.sh", 0770, kShareGroup, kOwner},
                   {"var/lib/kelm/depot/product/data.txt", 0660, kShareGroup, kOwner},
                   // Others' execute goes: the wanted mode grants others no read.
                   {"var/lib/kelm/depot/product/run.sh", 0770, kShareGroup, kOwner},
                   {"var/lib/kelm/depot", 0755, "root", "root"},
                   {"var/lib/kelm/file.txt", 0644, "root", "root"},
                   {"var/lib/kelm/depot2/x.txt", 0644, "root", "root"}}},
      {.name = "start path with own rule; the sibling depot2 is not below it",
       .start = "/var/lib/kelm/depot/",
       .expects = {{"var/lib/kelm/depot", 02770, kShareGroup, kOwner},
                   {"var/lib/kelm/depot/product/data.txt", 0660, kShareGroup, kOwner},
                   {"var/lib/kelm/depot2", 0755, "root", "root"},
                   {"var/lib/kelm/depot2/x.txt", 0644, "root", "root"},
                   {"var/lib/kelm", 0755, "root", "root"}}},
      {.name = "a tree whose sub-trees have rules of their own",
       .start = "/var/lib/kelm",
       .expects = {{"var/lib/kelm", 0770, kTreeGroup, kOwner},
                   {"var/lib/kelm/file.txt", 0660, kTreeGroup, kOwner},
                   {"var/lib/kelm/depot2", 0770, kTreeGroup, kOwner},
                   {"var/lib/kelm/depot2/x.txt", 0660, kTreeGroup, kOwner},
                   {"var/lib/kelm/depot", 02770, kShareGroup, kOwner},
                   {"var/lib/kelm/depot/product/setup.sh", 0770, kShareGroup, kOwner},
                   {"var/lib/kelm/public", 02775, kShareGroup, kOwner},
                   {"var/lib/kelm/public/sub", 02775, kShareGroup, kOwner},
                   {"var/lib/kelm/public/pub.txt", 0664, kShareGroup, kOwner}}},
      {.name = "the root applies every rule",
       .start = "/",
       .expects = {{"var/lib/kelm/file.txt", 0660, kTreeGroup, kOwner},
                   {"var/lib/kelm/public/pub.txt", 0664, kShareGroup, kOwner},
                   {"home/.ssh", 0750, kShareGroup, kOwner},
                   {"home/.ssh/authorized_keys", 0600, kShareGroup, kOwner}}},
      {.name = "a non-recursive rule, and a file rule on a link leaving link and target alone",
       .start = "/home/.ssh",
       .expects = {{"home/.ssh", 0750, kShareGroup, kOwner}, {"home/.ssh/authorized_keys", 0600, kShareGroup, kOwner}}},
      {.name = "no rule at, below or above the start path",
       .start = "/outside",
       .expects = {{"var/lib/kelm/file.txt", 0644, "root", "root"}}},
      {.name = "without root no owner changes",
       .start = "/var/lib/kelm/depot",
       .change_owners = false,
       .expects = {{"var/lib/kelm/depot", 02770, kShareGroup, "root"},
                   {"var/lib/kelm/depot/product/data.txt", 0660, kShareGroup, "root"}}},
      {.name = "a missing group leaves groups alone",
       .start = "/var/lib/kelm/depot2",
       .tree_group = "kelm-no-such-group",
       .expects = {{"var/lib/kelm/depot2", 0770, "root", kOwner}, {"var/lib/kelm/depot2/x.txt", 0660, "root", kOwner}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new tree, since set_rights alters modes and owners that the next case
    // expects to find in their initial state.
    TempDir dir;
    build_tree(dir.path());
    // Must be in place before set_rights runs, or the rules would act on the real system paths.
    testing::ScopedSystemRoot root(dir.path().string());
    PermissionRegistry registry([&] { return fixture_rules(c.tree_group); }, c.change_owners);
    testing::LogCapture log("kelm.system.rights");
    registry.set_rights(c.start);
    std::vector<Expect> expects = c.expects;
    // Every case also checks the link targets, which a followed link would have changed.
    expects.insert(expects.end(), kUntouched.begin(), kUntouched.end());
    for (const Expect& e : expects) {
      struct stat st {};
      // lstat reports on the entry itself, so a link swapped in for a file would not pass as its
      // target.
      ASSERT_EQ(::lstat((dir.path() / e.path).c_str(), &st), 0) << e.path;
      EXPECT_EQ(st.st_mode & 07777, e.mode) << e.path;
      EXPECT_EQ(group_name(st.st_gid), e.group) << e.path;
      EXPECT_EQ(user_name(st.st_uid), e.owner) << e.path;
    }
    // Links keep their owner, whatever the rule.
    for (const char* link : {"var/lib/kelm/depot/product/secret-link", "var/lib/kelm/depot/product/dir-link",
                             "home/.ssh/id_rsa.pub"}) {
      struct stat st {};
      ASSERT_EQ(::lstat((dir.path() / link).c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 0u) << link;
      EXPECT_EQ(st.st_gid, 0u) << link;
    }
    if (c.start == "/home/.ssh") {
      // The rule's path appears as a system path, while the link target is the text stored in the
      // link and so lies under the temporary directory.
      EXPECT_TRUE(log.contains(logging::WARNING, "Not setting rights on '/home/.ssh/id_rsa.pub': it is a "
                                                 "symbolic link to '" + (dir.path() / "outside/secret").string() + "'"));
    }

    // A second call changes nothing: no entry's status changes time moves.
    std::vector<std::pair<std::string, timespec>> times;
    // chmod and chown move the status change time even when they set the values already present,
    // so needless calls show up too. The iterator lists directory links without entering them.
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
      struct stat st {};
      ::lstat(entry.path().c_str(), &st);
      times.emplace_back(entry.path().string(), st.st_ctim);
    }
    registry.set_rights(c.start);
    for (const auto& [path, before] : times) {
      struct stat st {};
      ::lstat(path.c_str(), &st);
      EXPECT_TRUE(st.st_ctim.tv_sec == before.tv_sec && st.st_ctim.tv_nsec == before.tv_nsec) << path;
    }
  }
}

TEST(SetRightsTest, LogsTheTargetsAndRecursion) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing groups to other accounts needs root";
  TempDir dir;
  build_tree(dir.path());
  testing::ScopedSystemRoot root(dir.path().string());
  PermissionRegistry registry([] { return fixture_rules(); });
  testing::LogCapture log("kelm.system.rights");
  // The path is normalised before it is logged. "product" has no rule of its own, so the recursion
  // reported below comes from the depot rule above it.
  registry.set_rights("/var/lib/kelm/depot/product/../product");
  EXPECT_TRUE(log.contains(logging::DEBUG, "Setting rights on /var/lib/kelm/depot/product"));
  EXPECT_TRUE(log.contains(logging::INFO, "Setting rights recursively on '/var/lib/kelm/depot/product'"));
  registry.set_rights("/home/.ssh");
  EXPECT_TRUE(log.contains(logging::INFO, "Setting rights on '/home/.ssh'"));
}

// The user id is looked up only if owners are to change, and before the rule touches an entry. The
// first registry therefore throws, while the second never asks for the id and sets the modes. With
// no group in the rule, this needs no root.
TEST(SetRightsTest, UnknownOwnerFailsOnlyWhenOwnersChange) {
  TempDir dir;
  build_tree(dir.path());
  testing::ScopedSystemRoot root(dir.path().string());
  auto rules = [] {
    return std::vector<PermissionRule>{
        std::make_shared<DirPermission>("/var/lib/kelm/depot2", "kelm-no-such-user", std::nullopt, 0640, 0750)};
  };
  PermissionRegistry as_root(rules, true);
  EXPECT_THROW(as_root.set_rights("/var/lib/kelm/depot2"), SystemError);
  PermissionRegistry unprivileged(rules, false);
  unprivileged.set_rights("/var/lib/kelm/depot2");
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "var/lib/kelm/depot2/x.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(PermissionRegistryTest, RegistersReplacesAndReinitialises) {
  PermissionRegistry registry([] { return fixture_rules(); }, false);
  EXPECT_EQ(registry.permissions().size(), 6u);
  EXPECT_TRUE(registry.permissions().contains("/var/lib/kelm/public"));
  registry.register_permission(std::make_shared<FilePermission>("/var/lib/kelm/depot", std::nullopt, "", 0600));
  // The cast gives null because the plain file rule has replaced the directory rule at that path.
  // permissions() returns a temporary copy, which lives until the end of the full expression, long
  // enough for the pointer.
  EXPECT_EQ(dynamic_cast<const DirPermission*>(registry.permissions().at("/var/lib/kelm/depot").get()), nullptr);
  registry.remove_permissions();
  EXPECT_TRUE(registry.permissions().empty());
  registry.reinit();
  // The default directory rule is back, so reinit() has called the defaults function again and not
  // kept the replacement.
  EXPECT_NE(dynamic_cast<const DirPermission*>(registry.permissions().at("/var/lib/kelm/depot").get()), nullptr);
}

TEST(PermissionRegistryTest, NormalisesPathsLexically) {
  EXPECT_EQ(normalize_rights_path("/var//lib/./kelm/"), "/var/lib/kelm");
  EXPECT_EQ(normalize_rights_path("/var/lib/kelm/depot/../public"), "/var/lib/kelm/public");
  EXPECT_EQ(normalize_rights_path("/../etc"), "/etc");
  // Trailing slashes are removed only while more than one character is left, so the root does not
  // become an empty path.
  EXPECT_EQ(normalize_rights_path("/"), "/");
}

}  // namespace
}  // namespace kelm::system
