/*
 * Tests the platform queries against made-up system files. A test writes os-release or lsb-release
 * text into a temporary directory, makes that directory the system root for one scope, and then
 * asks the same functions that normally look at the real machine. The order matters, since the
 * facts are read once and kept until the root changes: the file has to exist before the first
 * query under a root.
 */
#include "common/system/platform.hpp"

#include <gtest/gtest.h>

#include "common/system/errors.hpp"
#include "common/system/paths.hpp"
#include "common/testing/scoped_state.hpp"
#include "common/testing/temp_dir.hpp"

namespace kelm::system {
namespace {

using testing::ScopedSystemRoot;
using testing::TempDir;
using testing::write_file;

TEST(Platform, IsLinux) {
  EXPECT_EQ(platform_name(), "linux");
  EXPECT_TRUE(is_linux() && is_unix() && is_posix());
  EXPECT_FALSE(is_windows() || is_macos());
}

struct DistroCase {
  std::string os_release;
  // Expected words: the ID itself plus each word of ID_LIKE, compared as a set, so their order in
  // the file does not count.
  std::set<std::string> id_like;
  bool deb;
  bool rpm;
  bool pacman;
};

TEST(Platform, DistributionFamilies) {
  const DistroCase cases[] = {
      {"ID=debian\nVERSION_ID=\"12\"\n", {"debian"}, true, false, false},
      {"ID=ubuntu\nID_LIKE=debian\n", {"ubuntu", "debian"}, true, false, false},
      {"ID=linuxmint\nID_LIKE=\"ubuntu debian\"\n", {"linuxmint", "ubuntu", "debian"}, true, false, false},
      {"ID=\"rocky\"\nID_LIKE=\"rhel centos fedora\"\n", {"rocky", "rhel", "centos", "fedora"}, false, true, false},
      {"ID=\"opensuse-leap\"\nID_LIKE=\"suse opensuse\"\n", {"opensuse-leap", "suse", "opensuse"}, false, true, false},
      {"ID=arch\n", {"arch"}, false, false, true},
      {"ID=endeavouros\nID_LIKE=arch\n", {"endeavouros", "arch"}, false, false, true},
      {"ID=gentoo\n", {"gentoo"}, false, false, false},
  };
  // Each case gets its own directory and root, so no facts carry over from the previous
  // distribution.
  for (const auto& c : cases) {
    // Prints the file text with a failure, as the expectations below are the same lines for all
    // cases.
    SCOPED_TRACE(c.os_release);
    TempDir dir;
    write_file(dir / "etc/os-release", c.os_release);
    ScopedSystemRoot root(dir.path());
    EXPECT_EQ(linux_distro_id_like(), c.id_like);
    EXPECT_EQ(is_deb_based(), c.deb);
    EXPECT_EQ(is_rpm_based(), c.rpm);
    EXPECT_EQ(is_pacman_based(), c.pacman);
  }
}

TEST(Platform, IdLikeContainsSearchesSubstrings) {
  TempDir dir;
  write_file(dir / "etc/os-release", "ID=opensuse-leap\n");
  ScopedSystemRoot root(dir.path());
  EXPECT_TRUE(linux_distro_id_like_contains("suse"));
  // One hit in the list is enough: "debian" misses, "leap" is found inside "opensuse-leap".
  EXPECT_TRUE(linux_distro_id_like_contains({"debian", "leap"}));
  EXPECT_TRUE(linux_distro_id_like_contains(std::vector<std::string>{"x", "open"}));
  EXPECT_FALSE(linux_distro_id_like_contains({"debian", "ubuntu"}));
}

TEST(Platform, FieldsAndQuoting) {
  TempDir dir;
  write_file(dir / "usr/lib/os-release",
             "# comment\n\nNAME=\"Debian GNU/Linux\"\nID=debian\nVERSION='12 (bookworm)'\n"
             "VERSION_ID=\"12\"\nPRETTY_NAME=\"Say \\\"hi\\\" \\$HOME\"\n");
  ScopedSystemRoot root(dir.path());
  // "/etc/os-release" is missing: the second file serves.
  EXPECT_EQ(linux_distro_id(), "debian");
  // The single quotes are removed, while the space and the parentheses inside them stay.
  EXPECT_EQ(linux_distro_version(), "12 (bookworm)");
  EXPECT_EQ(linux_distro_version_id(), "12");
  auto fields = parse_os_release(testing::read_file(dir / "usr/lib/os-release"));
  // In the file the value reads Say \"hi\" \$HOME. The parser drops the backslashes and leaves
  // $HOME as text instead of expanding it.
  EXPECT_EQ(fields.at("PRETTY_NAME"), "Say \"hi\" $HOME");
  EXPECT_EQ(fields.count("# comment"), 0u);
}

TEST(Platform, MissingFileOrFieldIsAnError) {
  TempDir dir;
  {
    // This root ends with the inner block, before the file is created, so the second half starts
    // from a newly set one.
    ScopedSystemRoot root(dir.path());
    EXPECT_THROW(linux_distro_id(), SystemError);
  }
  write_file(dir / "etc/os-release", "ID=debian\n");
  ScopedSystemRoot root(dir.path());
  try {
    linux_distro_version();
    ADD_FAILURE() << "no error";
  } catch (const SystemError& error) {
    // The message names the path as seen from inside the root, without the temporary directory.
    EXPECT_EQ(std::string(error.what()), "Field 'VERSION' missing in '/etc/os-release'");
  }
}

TEST(Platform, FactsFollowTheRoot) {
  TempDir first;
  TempDir second;
  write_file(first / "etc/os-release", "ID=debian\n");
  write_file(second / "etc/os-release", "ID=rocky\n");
  {
    // The block limits the first root, so that the second one is set after it has gone.
    ScopedSystemRoot root(first.path());
    EXPECT_EQ(linux_distro_id(), "debian");
    // Read once: a change of the file is not seen...
    write_file(first / "etc/os-release", "ID=arch\n");
    EXPECT_EQ(linux_distro_id(), "debian");
  }
  // ...but a change of the root is.
  ScopedSystemRoot root(second.path());
  EXPECT_EQ(linux_distro_id(), "rocky");
}

TEST(Platform, IsUcs) {
  struct Case {
    // No value means that the file is not created at all, which has to give false rather than an
    // error.
    std::optional<std::string> lsb_release;
    bool ucs;
  };
  const Case cases[] = {
      {"DISTRIB_ID=Univention\nDISTRIB_RELEASE=\"5.0-6 errata\"\n", true},
      {"DISTRIB_ID=Ubuntu\n", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.lsb_release) write_file(dir / "etc/lsb-release", *c.lsb_release);
    ScopedSystemRoot root(dir.path());
    EXPECT_EQ(is_ucs(), c.ucs);
  }
}

}  // namespace
}  // namespace kelm::system
