/*
 * Checks which addresses and host names are accepted as names, how templates expand, and what
 * making a link does to entries that already exist. The name tests run over tables of input and
 * expected result; the path and link tests work in temporary directories.
 */
#include "server/logging/log_file_names.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>

#include "common/testing/temp_dir.hpp"
#include "common/utils/fixed_paths.hpp"

namespace vozarerid::logging {
namespace {

namespace fs = std::filesystem;
using kelm::testing::read_file;
using kelm::testing::TempDir;
using kelm::testing::write_file;

// Different spellings of an address must meet in one form, and text that merely starts with an
// address is refused. So are an octet with a leading zero and a zone that holds path characters.
TEST(LogFileAddress, OnlyNormalisedIpAddresses) {
  const struct {
    const char* input;
    std::optional<std::string> expected;
  } cases[] = {
      {"192.168.20.101", "192.168.20.101"},
      {"FE80:0:0::1", "fe80::1"},
      {"fe80::1%eth0", "fe80::1"},
      {"::ffff:192.168.1.2", "192.168.1.2"},
      {"2001:db8:0:0:0:0:0:1", "2001:db8::1"},
      {"", std::nullopt},
      {"../../etc/passwd", std::nullopt},
      {"192.168.20.101/../../x", std::nullopt},
      {"client.example.org", std::nullopt},
      {"192.168.020.101", std::nullopt},
      {"fe80::1%../x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(log_file_address(c.input), c.expected);
  }
}

// Upper case and the final dot are normalised away, while blanks, a leading hyphen, slashes and
// double dots lead to no name at all.
TEST(LogLinkHostName, OnlyNamesThatPassTheHostNameRules) {
  const struct {
    const char* input;
    std::optional<std::string> expected;
  } cases[] = {
      {"client1.example.org", "client1.example.org"},
      {"Client1.Example.ORG.", "client1.example.org"},
      {"client1", "client1"},
      {"", std::nullopt},
      {"..", std::nullopt},
      {"../../etc/passwd", std::nullopt},
      {"a/b.example.org", std::nullopt},
      {"client..example.org", std::nullopt},
      {"-client", std::nullopt},
      {"client name.example.org", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(log_link_host_name(c.input), c.expected);
  }
}

TEST(LogFilePath, ReplacesEveryPlaceholderBelowTheFixedRoot) {
  TempDir root;
  kelm::utils::set_fixed_path_root(root.path().string());
  EXPECT_EQ(log_file_path("/var/log/kelm/vozarerid/%m.log", "192.168.20.101"),
            root.path() / "var/log/kelm/vozarerid/192.168.20.101.log");
  EXPECT_EQ(log_file_path("/var/log/%m/%m.log", "vozarerid"), root.path() / "var/log/vozarerid/vozarerid.log");
  EXPECT_EQ(log_file_path("/var/log/all.log", "10.0.0.1"), root.path() / "var/log/all.log");
  // A relative template ignores the fixed root and is resolved against the current directory.
  EXPECT_EQ(log_file_path("rel/%m.log", "x"), fs::current_path() / "rel/x.log");
  // The root is process-wide and would otherwise still point into this test's directory.
  kelm::utils::set_fixed_path_root("/");
}

TEST(MakeLogLink, CreatesReplacesAndLeavesAlone) {
  TempDir dir;
  const fs::path target = dir / "192.0.2.10.log";
  write_file(target, "client log\n");
  const fs::path link = dir / "client1.example.org.log";

  EXPECT_EQ(make_log_link(link, target), LinkResult::created);
  EXPECT_TRUE(fs::is_symlink(link));
  // The link holds only the base name, so it is resolved in its own directory.
  EXPECT_EQ(fs::read_symlink(link), fs::path("192.0.2.10.log"));
  EXPECT_EQ(read_file(link), "client log\n");
  // The same call again finds the link already right and must not replace it.
  EXPECT_EQ(make_log_link(link, target), LinkResult::unchanged);

  // A file of that name is never touched.
  const fs::path taken = dir / "taken.example.org.log";
  write_file(taken, "own content");
  EXPECT_EQ(make_log_link(taken, target), LinkResult::left_alone);
  EXPECT_FALSE(fs::is_symlink(taken));
  EXPECT_EQ(read_file(taken), "own content");

  // The link itself is replaced, never what it points at.
  const fs::path outside = dir / "outside.txt";
  write_file(outside, "must stay");
  const fs::path planted = dir / "planted.example.org.log";
  fs::create_symlink(outside, planted);
  EXPECT_EQ(make_log_link(planted, target), LinkResult::replaced);
  EXPECT_EQ(fs::read_symlink(planted), fs::path("192.0.2.10.log"));
  EXPECT_EQ(read_file(outside), "must stay");

  // The file itself (a template without "%m") needs no link.
  EXPECT_EQ(make_log_link(target, target), LinkResult::unchanged);

  // No temporary names are left behind.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++entries;
  // The log file, its link, the taken file, the outside file and the replaced link make five; a
  // forgotten temporary link would be a sixth.
  EXPECT_EQ(entries, 5u);
}

}  // namespace
}  // namespace vozarerid::logging
