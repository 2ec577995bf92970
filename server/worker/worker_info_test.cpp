#include "server/worker/worker_info.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vozarerid::worker {
namespace {

TEST(WorkerInfoTest, IdAndTextForm) {
  WorkerInfo info{.node_name = "configserver", .worker_num = 2, .pid = 4711};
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

  auto worker = std::make_shared<Worker>(WorkerInfo{.node_name = "node1", .worker_num = 1, .pid = 100});
  Worker::set_instance(worker);
  EXPECT_EQ(Worker::get_instance(), worker);
  EXPECT_EQ(Worker::get_instance()->id(), "node1:1");
  Worker::set_instance(nullptr);
  EXPECT_THROW(Worker::get_instance(), std::runtime_error);
}

}  // namespace
}  // namespace vozarerid::worker
