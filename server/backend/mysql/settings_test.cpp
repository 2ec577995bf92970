/*
 * Checks that each process gets its rounded-up share of the configured pool.
 */
#include "server/backend/mysql/settings.hpp"

#include <gtest/gtest.h>

namespace vozarerid::backend::mysql {
namespace {

TEST(MySQLSettingsTest, PoolIsSharedAmongTheWorkers) {
  // Overflow 10 among 4 workers is 2.5 and becomes 3; size 5 among 10 workers is 0.5 and becomes
  // 1, while an overflow of 0 stays 0.
  const struct {
    int size, overflow, workers, per_process_size, per_process_overflow;
  } cases[] = {{100, 0, 3, 34, 0}, {100, 10, 1, 100, 10}, {100, 10, 4, 25, 3}, {5, 1, 10, 1, 1}};
  for (const auto& c : cases) {
    MySQLSettings settings;
    settings.connection_pool_size = c.size;
    settings.connection_pool_max_overflow = c.overflow;
    settings.workers = c.workers;
    EXPECT_EQ(settings.pool_size_per_process(), c.per_process_size) << c.size << "/" << c.workers;
    EXPECT_EQ(settings.pool_overflow_per_process(), c.per_process_overflow) << c.overflow << "/" << c.workers;
  }
}

}  // namespace
}  // namespace vozarerid::backend::mysql
