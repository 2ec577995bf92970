/*
 * Checks the text forms of a worker and that a record survives the trip through to_map() and
 * from_map().
 */
#include "server/worker/worker_info.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "common/exceptions/errors.hpp"

namespace vozarerid::worker {
namespace {

TEST(WorkerInfoTest, IdAndTextForm) {
  WorkerInfo info;
  info.node_name = "configserver";
  info.worker_num = 2;
  info.pid = 4711;
  EXPECT_EQ(info.id(), "configserver:2");
  EXPECT_EQ(info.to_string(), "Worker(id='configserver:2' pid=4711)");
}

TEST(WorkerInfoTest, RecordAndStartForm) {
  WorkerInfo info;
  info.node_name = "node1";
  info.worker_num = 2;
  info.pid = 4711;
  // A fraction that a double holds exactly, so the comparison for equality after the round trip is
  // sound.
  info.create_time = 1700000000.5;
  info.app_state = "normal";
  // Numbers become text in the Redis hash, and `create_time` is not part of it.
  EXPECT_EQ(info.redis_record(),
            (kelm::types::Map{{"pid", "4711"}, {"node_name", "node1"}, {"worker_num", "2"}, {"app_state", "normal"}}));
  // The record's key follows the prefix of the process's Redis handle.
  redis::RedisSettings settings;
  settings.prefix = "site1";
  EXPECT_EQ(info.redis_state_key(redis::RedisAccess(settings)), "site1:state:workers:node1:2");
  const WorkerInfo back = WorkerInfo::from_map(info.to_map());
  EXPECT_EQ(back.to_string(), info.to_string());
  EXPECT_EQ(back.create_time, info.create_time);
  EXPECT_EQ(back.app_state, "normal");
  // One field alone is not enough: the missing worker number makes from_map() fail.
  EXPECT_THROW(WorkerInfo::from_map(kelm::types::Map{{"node_name", "node1"}}), kelm::exceptions::ValueError);
}

}  // namespace
}  // namespace vozarerid::worker
