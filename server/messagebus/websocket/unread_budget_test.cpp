#include "server/messagebus/websocket/unread_budget.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

namespace vozarerid::messagebus {
namespace {

// A channel's first message pays for its stream; later ones their bytes and the entry overhead;
// a message whose channel had a reader is given back, stream and all.
TEST(UnreadBudgetTest, ChargesPerMessageAndPerNewChannel) {
  constexpr std::size_t kMessage = UnreadBudget::kMessageOverhead;
  constexpr std::size_t kChannel = UnreadBudget::kChannelOverhead;
  UnreadBudget budget(1 << 20);
  struct Step {
    std::string channel;
    std::size_t size;
    std::size_t charged;
    bool read;  // the channel turned out to have a reader
    std::size_t used_after;
  };
  const std::vector<Step> steps = {
      {"session:a", 100, 100 + kMessage + kChannel, false, 100 + kMessage + kChannel},
      {"session:a", 10, 10 + kMessage, false, 110 + 2 * kMessage + kChannel},
      {"session:b", 0, kMessage + kChannel, true, 110 + 2 * kMessage + kChannel},
      // Given back with its stream: the next message into it pays for the stream again.
      {"session:b", 5, 5 + kMessage + kChannel, false, 115 + 3 * kMessage + 2 * kChannel},
  };
  for (const Step& step : steps) {
    const UnreadBudget::Charge charge = budget.cost(step.channel, step.size);
    EXPECT_EQ(charge.bytes, step.charged) << step.channel << " " << step.size;
    budget.take(step.channel, charge);
    if (step.read) budget.give_back(step.channel, charge);
    EXPECT_EQ(budget.used(), step.used_after) << step.channel << " " << step.size;
  }
}

TEST(UnreadBudgetTest, FitsUpToTheLimitExactly) {
  UnreadBudget budget(10000);
  const UnreadBudget::Charge first = budget.cost("session:a", 10000 - UnreadBudget::kMessageOverhead - UnreadBudget::kChannelOverhead);
  EXPECT_TRUE(budget.fits(first));
  budget.take("session:a", first);
  EXPECT_FALSE(budget.fits(budget.cost("session:a", 0)));
  EXPECT_FALSE(UnreadBudget(100).fits(UnreadBudget(100).cost("session:x", 0)));
}

// Tiny messages into new channels: what the budget lets through holds no more of Redis than the
// limit. Measured on Redis 7.0, each such stream held 4 398 bytes; counted by payload alone, the
// 16 MiB budget let 20 000 of them through (88 MB).
TEST(UnreadBudgetTest, TinyMessagesIntoNewChannelsStayWithinTheLimitOfRedisMemory) {
  constexpr std::size_t kLimit = std::size_t{16} << 20;
  constexpr std::size_t kMeasuredStream = 4398;
  UnreadBudget budget(kLimit);
  std::size_t accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string channel = fmt::format("session:00000000-0000-4000-8000-{:012}", i);
    const UnreadBudget::Charge charge = budget.cost(channel, 200);
    if (!budget.fits(charge)) continue;
    budget.take(channel, charge);
    ++accepted;
  }
  EXPECT_GT(accepted, 0u);
  EXPECT_LE(accepted * kMeasuredStream, kLimit);
}

}  // namespace
}  // namespace vozarerid::messagebus
