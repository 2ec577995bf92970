#include "common/utils/allocation_trace.hpp"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace kelm::utils::allocation_trace {
namespace {

using ::testing::HasSubstr;

// The tracer is fed by hand here (test programs have no hooks): blocks reported from two calling
// addresses, some freed again, some from other threads.
TEST(AllocationTraceTest, GroupsTheLiveBlocksByTheirCaller) {
  start();
  EXPECT_TRUE(running());
  alignas(16) static char blocks[6][16];
  const void* in_libc = reinterpret_cast<const void*>(&::getpid);
  const void* here = reinterpret_cast<const void*>(&blocks);
  allocated(blocks[0], 100, in_libc);
  allocated(blocks[1], 50, in_libc);
  allocated(blocks[2], 10, here);
  std::thread([&] {
    allocated(blocks[3], 1000, here);
    allocated(blocks[4], 7, here);
    freed(blocks[4]);
  }).join();
  freed(blocks[5]);  // never reported: nothing changes
  allocated(blocks[1], 30, in_libc);  // the address reused for a new block
  const auto statistics = snapshot();
  ASSERT_EQ(statistics.size(), 2u);
  EXPECT_EQ(statistics[0].count, 2);
  EXPECT_EQ(statistics[0].size, 1010);
  EXPECT_EQ(statistics[1].count, 2);
  EXPECT_EQ(statistics[1].size, 130);
  EXPECT_THAT(statistics[1].source, HasSubstr("getpid"));
  EXPECT_NE(statistics[0].source, statistics[1].source);

  for (int i = 0; i < 4; ++i) freed(blocks[i]);
  EXPECT_TRUE(snapshot().empty());
}

}  // namespace
}  // namespace kelm::utils::allocation_trace
