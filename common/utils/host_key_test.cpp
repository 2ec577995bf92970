/*
 * Draws 100 keys, checks the form of each and collects them in a set, where a repeated key would
 * leave fewer than 100 entries.
 */
#include "common/utils/host_key.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "common/testing/full_match.hpp"

namespace kelm::utils {
namespace {

TEST(HostKey, ThirtyTwoLowerCaseHexDigitsAndNeverRepeated) {
  const char* form = "[0-9a-f]{32}";
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string key = generate_kelm_host_key();
    EXPECT_TRUE(kelm::testing::full_match(key, form)) << key;
    seen.insert(key);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace kelm::utils
