/*
 * Checks the INI editor by giving it a text, reading or editing it, and comparing the complete
 * resulting text, so that a lost comment, blank line or line end fails a test as surely as a wrong
 * value. The edits run as a table of small functions, each applied to a fresh editor. A false
 * second argument makes the constructor accept a repeated section, and a third one selects another
 * dialect of delimiters and indentation.
 */
#include "common/config/ini_editor.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelm::config {
namespace {

using ::testing::ElementsAre;

TEST(IniEditor, ReadsSectionsOptionsAndContinuations) {
  const IniEditor ini(
      "; leading comment\n"
      "app_mode = production\n"
      "[server]\n"
      "# comment\n"
      "Protocol = http\n"
      "http_port: 3000\n"
      "root_url =\n"
      "domain = a\n"
      "domain = b\n"
      "[paths]\n"
      "data = /var/lib/grafana\n"
      "  /second/line\n"
      "no delimiter here\n"
      "[]\n");
  // Options ahead of the first header belong to the section "", and the closing "[]" adds no entry
  // of its own.
  EXPECT_THAT(ini.sections(), ElementsAre("", "server", "paths"));
  EXPECT_EQ(ini.get("", "app_mode"), "production");
  // Option names match without regard to case; section names do not, as the failed lookup of
  // "Paths" below shows.
  EXPECT_EQ(ini.get("server", "protocol"), "http");
  EXPECT_EQ(ini.get("server", "http_port"), "3000");
  // A name with nothing behind the delimiter has the empty value, which differs from std::nullopt
  // for a missing option.
  EXPECT_EQ(ini.get("server", "root_url"), "");
  // A repeated option counts with its last value.
  EXPECT_EQ(ini.get("server", "domain"), "b");
  // The indented line joins the value with a line feed and without its indentation; the unindented
  // line without a delimiter does not.
  EXPECT_EQ(ini.get("paths", "data"), "/var/lib/grafana\n/second/line");
  EXPECT_EQ(ini.get("paths", "missing"), std::nullopt);
  EXPECT_EQ(ini.get("missing", "data"), std::nullopt);
  EXPECT_TRUE(ini.has_section("paths"));
  EXPECT_FALSE(ini.has_section("Paths"));
}

TEST(IniEditor, EditsKeepTheRestOfTheFile) {
  struct Case {
    std::string what;
    std::string before;
    // Returns true when the edit reported what the case expects, so the cases where nothing
    // changes negate the result of set or remove.
    std::function<bool(IniEditor&)> edit;
    std::string after;
  };
  // A new option goes right behind the section's last one, not at the section's end: after "port =
  // 1" and before the blank line and the commented sample. Where an indented line would follow, as
  // "  [s]" does, an empty line is added, since the line would otherwise read as a continuation of
  // the new value.
  const std::vector<Case> cases = {
      {"a value changed in place", "# c\n[server]\n;root_url = x\nroot_url = old # not a comment\nport = 1\n",
       [](IniEditor& ini) { return ini.set("server", "root_url", "new"); },
       "# c\n[server]\n;root_url = x\nroot_url = new\nport = 1\n"},
      {"a new key behind the section's last option", "[server]\nport = 1\n\n; sample\n;x = y\n[other]\na = b\n",
       [](IniEditor& ini) { return ini.set("server", "root_url", "u"); },
       "[server]\nport = 1\nroot_url = u\n\n; sample\n;x = y\n[other]\na = b\n"},
      {"a new key as the section's first line", "[server]\nport = 1\n",
       [](IniEditor& ini) { return ini.set_first("server", "root_url", "u"); }, "[server]\nroot_url = u\nport = 1\n"},
      {"a missing section at the end", "[a]\nx = 1", [](IniEditor& ini) { return ini.set("server", "k", "v"); },
       "[a]\nx = 1\n[server]\nk = v\n"},
      {"a key before the first section", "[a]\nx = 1\n", [](IniEditor& ini) { return ini.set("", "k", "v"); },
       "k = v\n[a]\nx = 1\n"},
      {"an indented line after a new option stays apart", "[s]\nplain\n  [s]\n",
       [](IniEditor& ini) { return ini.set("s", "k", "v"); }, "[s]\nplain\nk = v\n\n  [s]\n"},
      {"windows line ends", "[a]\r\nx = 1\r\n", [](IniEditor& ini) { return ini.set("a", "y", "2"); },
       "[a]\r\nx = 1\r\ny = 2\r\n"},
      {"every line of a repeated key removed", "[a]\nk = 1\nj = 2\nK = 3\n  more\n[b]\nk = 4\n",
       [](IniEditor& ini) { return ini.remove("a", "k"); }, "[a]\nj = 2\n[b]\nk = 4\n"},
      {"a continued value replaced by one line", "[a]\nk = 1\n  2\nj = 3\n",
       [](IniEditor& ini) { return ini.set("a", "k", "x"); }, "[a]\nk = x\nj = 3\n"},
      {"the same value changes nothing", "[a]\nk =  v \n", [](IniEditor& ini) { return !ini.set("a", "k", "v"); },
       "[a]\nk =  v \n"},
      {"a missing key is not removed", "[a]\nk = v\n", [](IniEditor& ini) { return !ini.remove("a", "x"); },
       "[a]\nk = v\n"},
  };
  for (const Case& c : cases) {
    IniEditor ini(c.before, false);
    EXPECT_TRUE(c.edit(ini)) << c.what;
    EXPECT_EQ(ini.text(), c.after) << c.what;
    // A second run of the same edit changes nothing more.
    IniEditor again(ini.text(), false);
    (void)c.edit(again);
    EXPECT_EQ(again.text(), c.after) << c.what;
  }
}

TEST(IniEditor, ARepeatedSectionFailsAStrictReading) {
  try {
    IniEditor("[server]\na = 1\n[server]\nb = 2\n");
    FAIL() << "no error";
  } catch (const IniDuplicateSectionError& error) {
    EXPECT_EQ(error.section(), "server");
  }
  IniEditor lenient("[server]\na = 1\n[server]\nb = 2\n", false);
  EXPECT_EQ(lenient.get("server", "b"), "2");
  // Removes the first of the two blocks: "a = 1" goes with its header, "b = 2" stays, and with one
  // header left the strict reading below succeeds.
  EXPECT_TRUE(lenient.remove_section("server"));
  EXPECT_EQ(lenient.text(), "[server]\nb = 2\n");
  EXPECT_NO_THROW(IniEditor(lenient.text()));
  EXPECT_EQ(IniEditor(lenient.text()).get("server", "a"), std::nullopt);
}

// A dialect whose options are indented and whose values may hold ":": indented lines are options
// of their own, only "=" ends a name, added options carry the indentation, and a new section
// follows a blank line.
TEST(IniEditor, IndentedDialectWithOneDelimiter) {
  const IniSyntax syntax{.delimiters = "=", .indented_continuations = false, .option_indent = "   "};
  IniEditor ini("[global]\n   workgroup = W\n   log file = /var/log/x:%m\n   bare: word\n", true, syntax);
  EXPECT_EQ(ini.get("global", "workgroup"), "W");
  EXPECT_EQ(ini.get("global", "Log File"), "/var/log/x:%m");
  // With "=" as the sole delimiter this line is no option, yet it stays in the text, and "path" is
  // later added behind it.
  EXPECT_EQ(ini.get("global", "bare"), std::nullopt);
  EXPECT_TRUE(ini.set("global", "path", "/srv"));
  EXPECT_TRUE(ini.add_section("share"));
  EXPECT_FALSE(ini.add_section("share"));
  EXPECT_TRUE(ini.set("share", "comment", "a: b"));
  EXPECT_EQ(ini.text(),
            "[global]\n   workgroup = W\n   log file = /var/log/x:%m\n   bare: word\n   path = /srv\n\n[share]\n"
            "   comment = a: b\n");
  EXPECT_EQ(ini.get("share", "comment"), "a: b");
}

}  // namespace
}  // namespace kelm::config
