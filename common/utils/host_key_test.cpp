#include "common/utils/host_key.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace kelm::utils {
namespace {

TEST(HostKey, ThirtyTwoLowerCaseHexDigitsAndNeverRepeated) {
  const std::regex form("[0-9a-f]{32}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string key = generate_kelm_host_key();
    EXPECT_TRUE(std::regex_match(key, form)) << key;
    seen.insert(key);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace kelm::utils
