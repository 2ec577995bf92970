#include "legacy/util/chunk.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kelm::legacy::util {
namespace {

TEST(Chunk, GroupsWithAShortLastOne) {
  std::vector<int> seven = {1, 2, 3, 4, 5, 6, 7};
  auto chunks = chunk(seven, 3);
  EXPECT_EQ(chunks.next(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(chunks.next(), (std::vector<int>{4, 5, 6}));
  EXPECT_EQ(chunks.next(), (std::vector<int>{7}));
  EXPECT_EQ(chunks.next(), std::nullopt);
  EXPECT_EQ(chunk(seven, 0).next(), std::nullopt);
  std::vector<int> none;
  EXPECT_EQ(chunk(none, 2).next(), std::nullopt);
}

}  // namespace
}  // namespace kelm::legacy::util
