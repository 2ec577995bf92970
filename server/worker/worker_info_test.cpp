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

TEST(WorkerInfoTest, InstanceOnlyInsideAWorkerProcess) {
  Worker::set_instance(nullptr);
  try {
    Worker::get_instance();
    FAIL() << "expected an error outside a worker";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Failed to get worker instance");
  }

  auto worker = std::make_shared<Worker>();
  worker->node_name = "node1";
  worker->worker_num = 1;
  worker->pid = 100;
  Worker::set_instance(worker);
  EXPECT_EQ(Worker::get_instance(), worker);
  EXPECT_EQ(Worker::get_instance()->id(), "node1:1");
  Worker::set_instance(nullptr);
  EXPECT_THROW(Worker::get_instance(), std::runtime_error);
}

TEST(WorkerInfoTest, RecordAndStartForm) {
  WorkerInfo info;
  info.node_name = "node1";
  info.worker_num = 2;
  info.pid = 4711;
  info.create_time = 1700000000.5;
  info.app_state = "normal";
  EXPECT_EQ(info.redis_record(),
            (kelm::types::Map{{"pid", "4711"}, {"node_name", "node1"}, {"worker_num", "2"}, {"app_state", "normal"}}));
  const WorkerInfo back = WorkerInfo::from_map(info.to_map());
  EXPECT_EQ(back.to_string(), info.to_string());
  EXPECT_EQ(back.create_time, info.create_time);
  EXPECT_EQ(back.app_state, "normal");
  EXPECT_THROW(WorkerInfo::from_map(kelm::types::Map{{"node_name", "node1"}}), kelm::exceptions::ValueError);
}

}  // namespace
}  // namespace vozarerid::worker
