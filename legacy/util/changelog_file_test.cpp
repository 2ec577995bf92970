#include "legacy/util/changelog_file.hpp"

#include <gtest/gtest.h>

#include "common/testing/temp_dir.hpp"
#include "legacy/util/test_support.hpp"
#include "legacy/util/text_encoding.hpp"

namespace kelm::legacy::util {
namespace {

using kelm::testing::read_file;
using kelm::testing::TempDir;
using kelm::testing::write_file;
using testing::outside_program;
using testing::raised_text;
using testing::testdata;
using types::List;
using types::Map;

TEST(ChangelogFile, ReadsEntriesAndWritesThemInTheDebianLayout) {
  TempDir dir;
  ChangelogFile file(testdata("changelog").string());
  const auto& entries = file.getEntries();
  ASSERT_EQ(entries.size(), 2u);
  // Blank lines next to the release line and the trailer are dropped, those between changes kept;
  // the blank line before the next release line ends the earlier entry.
  EXPECT_EQ(entries[0].asMap(), (Map{{"package", "kelm-client"},
                                     {"version", "4.2.0.1-2"},
                                     {"release", "stable"},
                                     {"urgency", "medium"},
                                     {"changelog", List{"  * Fix the service start.", "", "  * Second change.", ""}},
                                     {"maintainerName", "Jane Doe"},
                                     {"maintainerEmail", "jane@example.org"},
                                     {"date", "2026-12-15 10:00:00"}}));
  EXPECT_EQ(entries[1].asMap().at("release"), types::Value("experimental unstable"));
  EXPECT_EQ(entries[1].asMap().at("maintainerEmail"), types::Value("john@example.org"));
  EXPECT_EQ(entries[1].asMap().at("date"), types::Value("2026-06-01 08:05:09"));

  ChangelogFile written(dir / "changelog");
  std::vector<Map> maps;
  for (const auto& entry : entries) maps.push_back(entry.asMap());
  written.setEntries(maps);
  written.generate();
  EXPECT_EQ(read_file(dir / "changelog"), read_file(testdata("changelog.expected")));

  const auto judge = outside_program("dpkg-parsechangelog");
  if (!judge) GTEST_SKIP() << "dpkg-parsechangelog is not installed (package dpkg-dev)";
  const std::string fields =
      system::execute({*judge, "-l", dir / "changelog", "--format", "rfc822", "--all"}).standard_output;
  std::string summary;
  for (const std::string& line : split_lines(fields)) {
    for (const char* key : {"Version: ", "Distribution: ", "Urgency: ", "Maintainer: ", "Date: "}) {
      if (line.starts_with(key)) summary += line;
    }
  }
  EXPECT_EQ(summary,
            "Version: 4.2.0.1-2\nDistribution: stable\nUrgency: medium\nMaintainer: Jane Doe <jane@example.org>\n"
            "Date: Tue, 15 Dec 2026 10:00:00 +0000\n"
            "Version: 4.2.0.1-1\nDistribution: experimental unstable\nUrgency: low\n"
            "Maintainer: John Smith <john@example.org>\nDate: Mon, 01 Jun 2026 08:05:09 +0000\n");
}

TEST(ChangelogFile, RefusesMalformedChangelogs) {
  const std::string release = "p (1.0-1) stable; urgency=low\n";
  const std::string trailer = " -- A <a@example.org>  Tue, 15 Dec 2026 10:00:00 +0000\n";
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"\n  * change\n" + release, "Parse error in line 1: text not in release"},
      {release + trailer + trailer, "Parse error in line 2: found trailer out of release"},
      {trailer, "Parse error in line 0: found trailer out of release"},
      {release + " -- A <a@example.org> Tue, 15 Dec 2026 10:00:00 +0000\n",
       "Parse error in line 1: maintainer must be separated from date using two spaces"},
      {release + " -- A <a@example.org>  Tue, 15 Dec 2026 10:00:00 -0500\n",
       "Parse error in line 1: time data 'Tue, 15 Dec 2026 10:00:00 -0500' does not match the date form"},
      {release + " -- A <a@example.org>  Tue, 31 Feb 2026 10:00:00\n",
       "Parse error in line 1: time data 'Tue, 31 Feb 2026 10:00:00' does not match the date form"},
      {release + " -- A <not an address>  Tue, 15 Dec 2026 10:00:00\n" + release,
       "Parse error in line 2: Bad email address: 'not an address'"},
      {release + "  * no trailer\n", "Bad email address: ''"},
  };
  for (const auto& c : cases) {
    ChangelogFile file(std::string("/nonexistent/changelog"));
    EXPECT_EQ(raised_text([&] { file.parse(split_lines(c.text)); }), c.error) << c.text;
    EXPECT_FALSE(file.parsed());
  }
}

TEST(ChangelogFile, WritesAnEntryWithoutChangesAndChecksNewEntries) {
  TempDir dir;
  ChangelogFile file(dir / "changelog");
  EXPECT_EQ(raised_text([&] { file.generate(); }), "No entries to write");
  Map entry{{"package", "P"},         {"version", "1.0-1"},        {"release", "stable"},
            {"urgency", "low"},       {"changelog", List{}},       {"maintainerName", "A"},
            {"maintainerEmail", "a@example.org"}, {"date", "2026-12-15 10:00:00"}};
  file.addEntry(entry);
  file.generate();
  EXPECT_EQ(read_file(dir / "changelog"),
            "p (1.0-1) stable; urgency=low\n\n -- A <a@example.org>  Tue, 15 Dec 2026 10:00:00 +0000\n\n");
  Map missing = entry;
  missing.erase("urgency");
  EXPECT_TRUE(raised_text([&] { file.addEntry(missing); }).starts_with("Missing key 'urgency' in entry {"));
  Map bad = entry;
  bad.insert_or_assign("maintainerEmail", "nobody");
  EXPECT_EQ(raised_text([&] { file.addEntry(bad); }), "Bad email address: 'nobody'");
  EXPECT_EQ(file.getEntries().size(), 1u);
}

}  // namespace
}  // namespace kelm::legacy::util
