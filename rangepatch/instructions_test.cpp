#include "rangepatch/instructions.hpp"

#include <gtest/gtest.h>

namespace kelm::rangepatch {
namespace {

constexpr int R = SOURCE_REMOTE;

TEST(Range, SizeCountsBothEnds) { EXPECT_EQ((Range{0, 1023}.size()), 1024u); }

TEST(OptimizeInstructions, MergesCloseRemoteRanges) {
  const struct {
    std::vector<PatchInstruction> input;
    std::uint64_t gap;
    std::vector<PatchInstruction> expected;
  } cases[] = {
      // Remote 100 at 0 and 500 become one of 600; the local one between is fetched with them.
      {{{R, 500, 500, 100}, {0, 7, 200, 100}, {R, 0, 0, 100}, {0, 0, 700, 50}},
       kDefaultMinRemoteGap,
       {{R, 0, 0, 600}, {0, 0, 700, 50}}},
      // A gap equal to the minimum stays apart, one byte less merges.
      {{{R, 0, 0, 100}, {0, 0, 100, 16384}, {R, 16484, 16484, 10}},
       16384,
       {{R, 0, 0, 100}, {0, 0, 100, 16384}, {R, 16484, 16484, 10}}},
      {{{R, 0, 0, 100}, {0, 0, 100, 16383}, {R, 16483, 16483, 10}}, 16384, {{R, 0, 0, 16493}}},
      // Remote instructions come first at equal target offsets.
      {{{0, 5, 10, 20}, {R, 10, 10, 5}}, 0, {{R, 10, 10, 5}, {0, 5, 10, 20}}},
      {{}, 10, {}},
  };
  for (auto c : cases) EXPECT_EQ(optimize_instructions(c.input, c.gap), c.expected) << repr(c.expected);
}

TEST(InstructionsBySourceRange, GroupsInOrderOfFirstAppearance) {
  const std::vector<PatchInstruction> instructions{{0, 100, 0, 10}, {0, 0, 10, 10}, {0, 100, 20, 10}, {0, 5, 30, 0}};
  const auto groups = instructions_by_source_range(instructions);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].first, (Range{100, 109}));
  EXPECT_EQ(groups[0].second, (std::vector<PatchInstruction>{{0, 100, 0, 10}, {0, 100, 20, 10}}));
  EXPECT_EQ(groups[1].first, (Range{0, 9}));
}

TEST(PatchInstruction, Repr) {
  EXPECT_EQ(repr(std::vector<PatchInstruction>{{R, 1, 2, 3}, {0, 0, 0, 1}}),
            "[PatchInstruction(source=-1, source_offset=1, target_offset=2, size=3), "
            "PatchInstruction(source=0, source_offset=0, target_offset=0, size=1)]");
}

}  // namespace
}  // namespace kelm::rangepatch
