/*
 * Pins down the version key part by part, then the order that follows from it, and finally the
 * comparison with its conditions, errors and log lines. The key tables are the reference for the
 * rest: when an ordering test fails, comparing the two keys shows which part decided. Texts that
 * the comparison refuses are still valid input for the key and the version class, so those tests
 * use odd texts on purpose.
 */
#include "common/utils/version.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/exceptions/errors.hpp"
#include "common/testing/log_capture.hpp"

namespace kelm::utils {
namespace {

using kelm::testing::LogCapture;

using Key = std::vector<std::string>;

// In "1.0.dev4" the zero is first stored as "00000000" and removed when "*@" arrives, since a part
// with a star ends the numeric series. In "1.0-" the "*final-" stays, because the closing "*final"
// is not less than "*final" and so does not count as a pre-release tag.
TEST(LegacyVersionKey, Algorithm) {
  struct Case {
    const char* text;
    Key key;
  } cases[] = {
      {"", {"*final"}},
      {"1.0", {"00000001", "*final"}},
      {"1.0.0", {"00000001", "*final"}},
      {"1.10", {"00000001", "00000010", "*final"}},
      {"123456789", {"123456789", "*final"}},
      {"1.0-2", {"00000001", "*final-", "00000002", "*final"}},
      {"1.0a1", {"00000001", "*a", "00000001", "*final"}},
      {"1.0RC1", {"00000001", "*c", "00000001", "*final"}},
      {"1.0-rc1", {"00000001", "*c", "00000001", "*final"}},
      {"2.0pre", {"00000002", "*c", "*final"}},
      {"2.0preview3", {"00000002", "*c", "00000003", "*final"}},
      {"1.0.dev4", {"00000001", "*@", "00000004", "*final"}},
      {"1.0_beta", {"00000001", "*_", "*beta", "*final"}},
      {"1.0.post1", {"00000001", "*post", "00000001", "*final"}},
      {"1..2", {"00000001", "00000002", "*final"}},
      {"x+~y", {"*x", "*+~", "*y", "*final"}},
      {"1.0-", {"00000001", "*final-", "*final"}},
  };
  for (const auto& c : cases) EXPECT_EQ(legacy_version_key(c.text), c.key) << c.text;
}

// "1.0" is below "1.0.1" because "*final" meets "00000000" at the second place and the star sorts
// before digits; that zero is kept, as a number follows it. In the last pair the tilde is an
// ordinary character, since the version class does not cut there: "*a" is below "*~".
TEST(LegacyVersion, OrderAndEquality) {
  struct Case {
    const char* lower;
    const char* higher;
  } ordered[] = {
      {"1.9", "1.10"},     {"1.0a1", "1.0"},     {"1.0rc1", "1.0"},   {"1.0-1", "1.0-2"},
      {"1.0.dev1", "1.0a1"}, {"1.0a1", "1.0b1"}, {"1.0b1", "1.0rc1"}, {"1.0", "1.0-1"},
      {"1.0", "1.0.1"},    {"1.0", "1.0.post1"}, {"4.2.0", "4.10"},   {"1.0a", "1.0~a"},
  };
  for (const auto& c : ordered) {
    const LegacyVersion lower(c.lower), higher(c.higher);
    EXPECT_LT(lower, higher) << c.lower << " < " << c.higher;
    EXPECT_GT(higher, lower) << c.higher << " > " << c.lower;
    EXPECT_FALSE(lower == higher);
  }
  EXPECT_EQ(LegacyVersion("1.0"), LegacyVersion("1.0.0"));
  EXPECT_EQ(LegacyVersion("1.0RC1"), LegacyVersion("1.0-rc1"));
  EXPECT_LE(LegacyVersion("1.0"), LegacyVersion("1.0.0"));
  EXPECT_GE(LegacyVersion("1.0"), LegacyVersion("1.0.0"));
  EXPECT_EQ(LegacyVersion("1.0.0").text(), "1.0.0");
}

// The two bytes above 127 sort after "weird text!" because the parts compare as unsigned bytes; a
// signed comparison would put them first.
TEST(LegacyVersion, AcceptsAnyTextAndSorts) {
  std::vector<LegacyVersion> versions;
  for (const char* text : {"1.10", "1.0", "weird text!", "1.0rc1", "1.9-3", "1.9-10", "\xff\xfe", "0.9"}) {
    versions.emplace_back(text);
  }
  std::sort(versions.begin(), versions.end());
  std::vector<std::string> texts;
  for (const auto& v : versions) texts.push_back(v.text());
  // Parts that are not numbers sort below numbers in the key ("*" < "0"), so texts that begin
  // with no digit come first.
  EXPECT_EQ(texts, (std::vector<std::string>{"weird text!", "\xff\xfe", "0.9", "1.0rc1", "1.0", "1.9-3", "1.9-10",
                                             "1.10"}));
}

// In "1.0-1~x-y-z" the cut at the tilde comes before the dashes are counted, so the later dashes
// do no harm.
TEST(CompareVersions, Conditions) {
  struct Case {
    const char* v1;
    const char* condition;
    const char* v2;
    bool expected;
  } cases[] = {
      {"1.0", "==", "1.0.0", true},
      {"1.0~rc1", "==", "1.0", true},
      {"1.0-1~x-y-z", "==", "1.0-1", true},
      {"1.0-1", "<", "1.0-2", true},
      {"1.0a1", "<", "1.0", true},
      {"1.9", "<", "1.10", true},
      {"1.0", "=", "1.0.0", true},
      {"1.0", "", "1.0.0", true},
      {"1.0", "", "1.1", false},
      {"1.0", "<=", "1.0", true},
      {"1.1", "<=", "1.0", false},
      {"2.0", ">", "1.99", true},
      {"2.0", ">", "2.0", false},
      {"2.0", ">=", "2.0", true},
      {"2.0-1", ">=", "2.0-2", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_versions(c.v1, c.condition, c.v2), c.expected) << c.v1 << " " << c.condition << " " << c.v2;
  }
}

TEST(CompareVersions, Errors) {
  // Texts on both sides of the length limits: 32 characters pass as a product version and 33 do
  // not, and further down a package version passes with 16 and fails with 17.
  const std::string product32(32, '1'), product33(33, '1');
  struct Case {
    std::string v1;
    std::string condition;
    std::string v2;
    // The message quotes the version after the cut, which is why "~1.0" is reported as an empty
    // text.
    std::string error;  // empty: no error
  } cases[] = {
      {"1.0-1-2", "==", "1.0", "Bad package version provided: '1.0-1-2'"},
      {"1.0", "==", "1.0-1-2", "Bad package version provided: '1.0-1-2'"},
      {"1.0", "!=", "1.0", "Bad condition != provided to compare_versions"},
      {"1.0", "~=", "1.0", "Bad condition ~= provided to compare_versions"},
      // Both versions are checked before the condition.
      {"1.0", "!=", "1.0 beta", "Bad package version provided: '1.0 beta'"},
      {"", "==", "1.0", "Bad package version provided: ''"},
      {"~1.0", "==", "1.0", "Bad package version provided: ''"},
      {"1.0-", "==", "1.0", "Bad package version provided: '1.0-'"},
      {"-1", "==", "1.0", "Bad package version provided: '-1'"},
      {"1.0_1", "==", "1.0", "Bad package version provided: '1.0_1'"},
      {product33, "==", "1.0", "Bad package version provided: '" + product33 + "'"},
      {product32, "==", product32, ""},
      {"1.0-1234567890123456", "==", "1.0-1234567890123456", ""},
      {"1.0-12345678901234567", "==", "1.0", "Bad package version provided: '1.0-12345678901234567'"},
  };
  for (const auto& c : cases) {
    if (c.error.empty()) {
      EXPECT_NO_THROW(compare_versions(c.v1, c.condition, c.v2)) << c.v1;
      continue;
    }
    // Another exception type is not caught here and fails the test. A missing error is recorded
    // without leaving the loop, so the remaining cases still run.
    try {
      compare_versions(c.v1, c.condition, c.v2);
      ADD_FAILURE() << "no error for " << c.v1 << " " << c.condition << " " << c.v2;
    } catch (const exceptions::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

// The capture must exist before the calls whose messages it is asked for. The first expected line
// keeps "~rc1", which shows that the uncut text is logged; the second shows that a false result is
// logged as well.
TEST(CompareVersions, LogsTheOutcome) {
  LogCapture log;
  compare_versions("1.0~rc1", "==", "1.0");
  compare_versions("1.0", "<", "0.9");
  EXPECT_TRUE(log.contains(logging::DEBUG, "Fullfilled condition: 1.0~rc1 == 1.0"));
  EXPECT_TRUE(log.contains(logging::DEBUG, "Unfulfilled condition: 1.0 < 0.9"));
}

// The joined text has the single dash at which the comparison splits product from package.
TEST(CombineVersions, JoinsWithDash) { EXPECT_EQ(combine_versions("1.0", "3"), "1.0-3"); }

}  // namespace
}  // namespace kelm::utils
