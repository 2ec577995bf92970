/*
 * Checks the level table against the lookups that turn a level into its name and its kelm number
 * and back. A level has an internal value from 10 to 100 and a kelm number from 9 down to 0, tied
 * by one formula, and the tests walk the table in both directions. The rest covers second names,
 * numbers outside the table and terminal colours.
 */
#include "common/logging/levels.hpp"

#include <gtest/gtest.h>

namespace kelm::logging {
namespace {

TEST(LevelsTest, EachLevelHasItsNameAndBothNumbers) {
  const struct {
    int level;
    const char* name;
    int kelm;
  } cases[] = {
      {SECRET, "SECRET", 9},     {TRACE, "TRACE", 8},       {DEBUG, "DEBUG", 7}, {INFO, "INFO", 6},
      {NOTICE, "NOTICE", 5},     {WARNING, "WARNING", 4},   {ERROR, "ERROR", 3}, {CRITICAL, "CRITICAL", 2},
      {ESSENTIAL, "ESSENTIAL", 1}, {NONE, "NONE", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SECRET with kelm number 9 gives 100 - 90 = 10, and NONE with 0 gives 100, so a more severe
    // level has the higher internal value.
    EXPECT_EQ(c.level, 100 - 10 * c.kelm);
    EXPECT_EQ(level_name(c.level), c.name);
    EXPECT_EQ(level_from_name(c.name), c.level);
    EXPECT_EQ(kelm_level(c.level), c.kelm);
    EXPECT_EQ(level_from_kelm_level(c.kelm), c.level);
    // A setting may use either scale, because the kelm numbers 0 to 9 never meet the internal
    // values 10 to 100.
    EXPECT_EQ(level_from_setting(c.kelm), c.level);
    EXPECT_EQ(level_from_setting(c.level), c.level);
  }
}

TEST(LevelsTest, SecondNamesAreTheSameLevels) {
  EXPECT_EQ(CONFIDENTIAL, SECRET);
  EXPECT_EQ(DEBUG2, TRACE);
  EXPECT_EQ(WARN, WARNING);
  EXPECT_EQ(DEVEL, ESSENTIAL);
  EXPECT_EQ(COMMENT, ESSENTIAL);
  EXPECT_EQ(LOG_CONFIDENTIAL, 9);
  EXPECT_EQ(LOG_DEBUG2, 8);
  EXPECT_EQ(LOG_WARN, 4);
  EXPECT_EQ(LOG_DEVEL, 1);
  EXPECT_EQ(LOG_COMMENT, 1);
  EXPECT_EQ(LOG_NOTSET, 0);
  // The table of names knows the ten names only.
  EXPECT_EQ(level_from_name("WARN"), std::nullopt);
  EXPECT_EQ(level_from_name("warning"), std::nullopt);
}

TEST(LevelsTest, LevelsOutsideTheTableKeepTheirNumber) {
  EXPECT_EQ(level_name(NOTSET), "NOTSET");
  EXPECT_EQ(level_name(15), "Level 15");
  EXPECT_EQ(kelm_level(15), 15);
  EXPECT_EQ(kelm_level(NOTSET), NOTSET);
  EXPECT_EQ(level_from_kelm_level(12), 12);
}

TEST(LevelsTest, ColoursAreSgrSequencesOfAttributeAndColour) {
  ASSERT_EQ(LOG_COLORS.size(), 9u);
  const struct {
    const char* level;
    const char* name;
    const char* sgr;
  } cases[] = {
      {"SECRET", "thin_yellow", "\x1b[2;33m"}, {"TRACE", "thin_white", "\x1b[2;37m"}, {"DEBUG", "white", "\x1b[37m"},
      {"INFO", "bold_white", "\x1b[1;37m"},    {"NOTICE", "bold_green", "\x1b[1;32m"}, {"WARNING", "bold_yellow", "\x1b[1;33m"},
      {"ERROR", "red", "\x1b[31m"},            {"CRITICAL", "bold_red", "\x1b[1;31m"}, {"ESSENTIAL", "bold_cyan", "\x1b[1;36m"},
  };
  // The tables are compared by position, so the size must have been asserted before this loop;
  // NONE has no colour entry.
  for (std::size_t i = 0; i < LOG_COLORS.size(); ++i) {
    SCOPED_TRACE(cases[i].level);
    EXPECT_EQ(LOG_COLORS[i].first, cases[i].level);
    EXPECT_EQ(LOG_COLORS[i].second.name(), cases[i].name);
    EXPECT_EQ(LOG_COLORS[i].second.sgr_sequence(), cases[i].sgr);
  }
  EXPECT_EQ(kColorReset, "\x1b[0m");
}

}  // namespace
}  // namespace kelm::logging
