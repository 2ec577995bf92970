#include "server/worker/worker_info.hpp"

#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

namespace vozarerid::worker {
namespace {

std::mutex instance_mutex;
std::shared_ptr<Worker> current_worker;

}  // namespace

std::string WorkerInfo::id() const { return fmt::format("{}:{}", node_name, worker_num); }

std::string WorkerInfo::to_string() const { return fmt::format("Worker(id='{}' pid={})", id(), pid); }

std::shared_ptr<Worker> Worker::get_instance() {
  std::lock_guard lock(instance_mutex);
  if (!current_worker) throw std::runtime_error("Failed to get worker instance");
  return current_worker;
}

void Worker::set_instance(std::shared_ptr<Worker> worker) {
  std::lock_guard lock(instance_mutex);
  current_worker = std::move(worker);
}

}  // namespace vozarerid::worker
