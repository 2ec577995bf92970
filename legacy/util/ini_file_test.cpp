/*
 * Tests reading, writing and the document class behind them against exact texts and error
 * messages. Tests on the fixture write through generate_and_judge, which also saves a copy of each
 * result with the values it should hold. When the test ends, TearDown lets Python's configparser
 * read all copies at once and compares. The two IniDocument tests at the end need no file and use
 * no fixture.
 */
#include "legacy/util/ini_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/testing/scoped_state.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/types/json.hpp"
#include "legacy/util/test_support.hpp"

namespace kelm::legacy::util {
namespace {

using kelm::testing::read_file;
using kelm::testing::TempDir;
using kelm::testing::write_file;
using testing::raised_text;
using Lines = std::vector<std::string>;
using Options = IniDocument::Options;

// Sections and values as python3's configparser (interpolation off) reads each file, as JSON.
constexpr const char* kConfigParserJudge = R"(
import configparser, json, sys
results = []
for path in sys.argv[1:]:
    parser = configparser.ConfigParser(interpolation=None)
    with open(path, encoding="utf-8") as f:
        parser.read_file(f)
    results.append(sorted([s, sorted([k, v] for k, v in parser.items(s, raw=True))] for s in parser.sections()))
print(json.dumps(results))
)";

// The same form from the document, sorted as the judge sorts.
types::Value sections_of(const IniDocument& document) {
  // items includes the defaults, and generate writes those into each section as ordinary options,
  // so both sides of the comparison hold the same pairs.
  types::List sections;
  Lines names = document.sections();
  std::sort(names.begin(), names.end());
  for (const auto& section : names) {
    types::List options;
    Options items = document.items(section);
    std::sort(items.begin(), items.end());
    for (const auto& [name, value] : items) options.push_back(types::List{name, value});
    sections.push_back(types::List{section, options});
  }
  return sections;
}

// Every file that generate writes is kept and, at the end of the test, read by configparser in
// one run, which must find the document's sections and values.
class IniFileTest : public ::testing::Test {
 protected:
  std::string generate_and_judge(IniFile& file, const IniDocument& document, const IniComments* comments = nullptr) {
    file.generate(document, comments);
    const std::string written = read_file(file.getFilename());
    // A test may generate the same file several times, so each result gets a numbered copy. The
    // copies lie in the fixture's dir_, which still exists in TearDown, while a test's own TempDir
    // is destroyed when its body ends.
    const std::string copy = dir_ / ("judged-" + std::to_string(judged_paths_.size()));
    write_file(copy, written);
    judged_paths_.push_back(copy);
    // Pushed in step with judged_paths_: the judge answers in argument order, so entry i of both
    // lists must belong to the same file.
    expected_.push_back(sections_of(document));
    return written;
  }

  void TearDown() override {
    // Without Python this comparison is left out and the exact texts checked in the tests still
    // count.
    if (judged_paths_.empty() || !testing::have_python()) return;
    EXPECT_EQ(types::json_decode(testing::run_python(kConfigParserJudge, judged_paths_)), types::Value(expected_));
  }

  TempDir dir_;
  Lines judged_paths_;
  types::List expected_;
};

TEST_F(IniFileTest, ReadsSectionsAndOptions) {
  TempDir& dir = dir_;
  IniFile folding(dir / "unused");
  // The lines come from the call, so the file named "unused" need not exist. The cases cover a
  // comment cut from a value, one kept inside quotes, the first of two separators ending the name,
  // and an option with an empty value.
  IniDocument document = folding.parse({"[Info]\n", "Name = X\n", "x = a ; b\n", "y = 'a ; b'\n", "z: 1 = 2\n",
                                        "w = x : y = 2\n", "empty =\n", "# comment\n", "\n"});
  EXPECT_EQ(document.sections(), (Lines{"info"}));
  EXPECT_EQ(document.items("info"), (Options{{"name", "X"}, {"x", "a"}, {"y", "'a ; b'"}, {"z", "1 = 2"},
                                             {"w", "x : y = 2"}, {"empty", ""}}));
  EXPECT_TRUE(folding.parsed());

  IniFile keeping_case(dir / "unused", 2000, false);
  // With case folding off, section names keep their case and the blanks inside the brackets.
  // Option names are folded all the same, which is why "NAME" finds the value on the next line.
  EXPECT_EQ(keeping_case.parse({"[Info]", "Name = X", "[ spaced ]", "a=1"}).sections(), (Lines{"Info", " spaced "}));
  EXPECT_EQ(keeping_case.document()->get("Info", "NAME"), "X");
}

TEST_F(IniFileTest, DefaultSectionIsVisibleInEverySection) {
  TempDir& dir = dir_;
  // Only without case folding: folded, the header reads "[default]", an ordinary section.
  IniFile file(dir / "f", 2000, false);
  // Section a overrides "over" and inherits "shared", while b has no options of its own and takes
  // both from the defaults.
  IniDocument document = file.parse({"[DEFAULT]", "shared = 1", "over = d", "[a]", "over = a", "[b]"});
  EXPECT_EQ(document.sections(), (Lines{"a", "b"}));
  EXPECT_EQ(document.items("a"), (Options{{"over", "a"}, {"shared", "1"}}));
  EXPECT_EQ(document.get("b", "over"), "d");
  // The written text has no "[DEFAULT]" header; the inherited values appear in both sections.
  EXPECT_EQ(generate_and_judge(file, document), "[a]\nover = a\nshared = 1\n\n[b]\nover = d\nshared = 1\n\n");
}

TEST_F(IniFileTest, ParseErrorsNameTheLine) {
  TempDir& dir = dir_;
  IniFile file(dir / "f");
  const std::string prefix = "Failed to parse ini file '" + (dir / "f") + "': ";
  struct Case {
    Lines lines;
    std::string reason;
  };
  // A large section is checked for repeats through a set; a defaults section may come twice.
  Lines large = {"[a]"};
  for (int i = 0; i < 40; ++i) large.push_back("o" + std::to_string(i) + " = " + std::to_string(i));
  large.push_back("O7 = again");
  const Case cases[] = {
      {large, "line 42: option 'o7' in section 'a' already exists"},
      {{"[a]", "x = 1", "[a]"}, "line 3: section 'a' already exists"},
      {{"[a]", "x = 1", "X = 2"}, "line 3: option 'x' in section 'a' already exists"},
      {{"x = 1", "[a]"}, "line 1: option outside of a section: 'x = 1'"},
      {{"[a]", "= 1"}, "line 2: option without a name: '= 1'"},
      {{"[a]", "garbage"}, "line 2: not a section header or option: 'garbage'"},
      {{"[]"}, "line 1: not a section header or option: '[]'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(raised_text([&] { file.parse(c.lines); }), prefix + c.reason);
    // parse clears the flag at its start, so it stays false after each failure.
    EXPECT_FALSE(file.parsed());
  }
  // Calls the reader directly because the IniFile above folds case and would turn the header into
  // "[default]". The "x" in section a is not a repeat of the default; only the second "x" among
  // the defaults is, although another section lies between them.
  EXPECT_EQ(raised_text([] { IniFile::read_ini_text(Lines{"[DEFAULT]", "x = 1", "[a]", "x = 2", "[DEFAULT]", "x = 3"}); }),
            "line 6: option 'x' in section 'DEFAULT' already exists");
}

TEST_F(IniFileTest, GeneratesSortedWithSectionSequence) {
  TempDir& dir = dir_;
  IniFile file(dir / "out.ini");
  IniDocument document;
  document.addSection("b");
  document.set("b", "y", "2");
  document.addSection("a");
  document.set("a", "x", "1");
  document.addSection("c");
  document.set("c", "Z", "3");
  document.set("c", "k", "caf\xc3\xa9 = ok");
  // The named sections come first in this order, "missing" is ignored because the document lacks
  // it, and a follows as the remaining section. Inside c, "k" sorts before the folded "z", and the
  // value with its own "=" and non-ASCII text is written unchanged.
  file.setSectionSequence({"c", "b", "missing"});
  EXPECT_EQ(generate_and_judge(file, document),
            "[c]\nk = caf\xc3\xa9 = ok\nz = 3\n\n[b]\ny = 2\n\n[a]\nx = 1\n\n");
  // An empty document is still data: the earlier content is replaced by an empty file. Only having
  // no document at all is the error checked next, and that call must not create the file.
  EXPECT_EQ(generate_and_judge(file, IniDocument()), "");
  EXPECT_EQ(raised_text([&] { IniFile(dir / "none").generate(); }), "Got no data to write");
  EXPECT_FALSE(IniFile(dir / "none").exists());
}

TEST_F(IniFileTest, KeepOrderingFollowsTheExistingFile) {
  TempDir dir;
  write_file(dir / "f", "; head\n[z]\nb = 1\nA = 2\n\n[y]\nq = 1\n");
  IniFile file(dir / "f");
  IniDocument document = file.parse();
  // The file gives the order z, y and, within z, b before a. What it does not mention comes after
  // that: option c at the end of z, and the section "new" last. The head comment disappears
  // because generate gets no comments map.
  document.set("z", "c", "3");
  document.addSection("new");
  document.set("new", "n", "0");
  file.setKeepOrdering(true);
  EXPECT_EQ(generate_and_judge(file, document), "[z]\nb = 1\na = 2\nc = 3\n\n[y]\nq = 1\n\n[new]\nn = 0\n\n");
}

TEST_F(IniFileTest, CommentsAreWrittenBackOnlyWhenGiven) {
  TempDir dir;
  write_file(dir / "f", "; about a\n[a]\n# about x\nx = 1 ; trailing\ny = 2\n\n[b]\nz = 3\n");
  IniFile file(dir / "f");
  auto [document, comments] = file.parseWithComments();
  EXPECT_EQ(comments["a"]["[]"], (Lines{"; about a"}));
  EXPECT_EQ(comments["a"]["x"], (Lines{"# about x"}));
  // The comment stood behind x, whose own comments had already been claimed, so it is kept for the
  // next option and written above y.
  EXPECT_EQ(comments["a"]["y"], (Lines{"; trailing"}));
  // The blank line before "[b]" is stored as an empty string, so writing with the map puts back
  // exactly one blank line there.
  EXPECT_EQ(comments["b"]["[]"], (Lines{""}));
  EXPECT_EQ(document.get("a", "x"), "1");
  EXPECT_EQ(generate_and_judge(file, document, &comments),
            "; about a\n[a]\n# about x\nx = 1\n; trailing\ny = 2\n\n[b]\nz = 3\n");
  // Without the map the comments are gone and a blank line follows each section, the last one
  // included.
  EXPECT_EQ(generate_and_judge(file, document), "[a]\nx = 1\ny = 2\n\n[b]\nz = 3\n\n");
}

TEST(IniDocument, SectionAndOptionOperations) {
  IniDocument document;
  document.addSection("s");
  EXPECT_EQ(raised_text([&] { document.addSection("s"); }), "Section 's' already exists");
  EXPECT_EQ(raised_text([&] { document.addSection("DEFAULT"); }), "Invalid section name: 'DEFAULT'");
  EXPECT_EQ(raised_text([&] { document.get("t", "x"); }), "No section: 't'");
  EXPECT_EQ(raised_text([&] { document.get("s", "x"); }), "No option 'x' in section: 's'");
  EXPECT_EQ(raised_text([&] { document.set("t", "x", "1"); }), "No section: 't'");
  document.set("s", "Key", "v");
  EXPECT_TRUE(document.hasOption("s", "KEY"));
  // A missing section is a plain false here, whereas get and set raise an error for it.
  EXPECT_FALSE(document.hasOption("t", "key"));
  EXPECT_EQ(document.options("s"), (Lines{"key"}));
  EXPECT_TRUE(document.removeOption("s", "kEy"));
  EXPECT_FALSE(document.removeOption("s", "key"));
  EXPECT_TRUE(document.removeSection("s"));
  EXPECT_FALSE(document.removeSection("s"));
  EXPECT_FALSE(document.hasSection("s"));
}

TEST(IniDocument, InterpolatesWhenNotRaw) {
  IniDocument document(false);
  document.addSection("s");
  // The defaults can be filled without addSection, which refuses their name.
  document.set("DEFAULT", "base", "/srv");
  document.set("s", "dir", "%(base)s/data");
  document.set("s", "pct", "100%%");
  // set does not check references, so this loop and the missing name below are stored without
  // complaint and fail only when get expands them. The loop ends at the nesting limit.
  document.set("s", "loop", "%(loop)s");
  document.set("s", "bad", "%(missing)s");
  EXPECT_EQ(document.get("s", "dir"), "/srv/data");
  EXPECT_EQ(document.get("s", "pct"), "100%");
  // The stored text is still the reference, since expanding a value for get does not change it.
  EXPECT_EQ(document.raw_value("s", "dir"), "%(base)s/data");
  EXPECT_THROW(document.get("s", "loop"), IniError);
  EXPECT_THROW(document.get("s", "bad"), IniError);
}

}  // namespace
}  // namespace kelm::legacy::util
