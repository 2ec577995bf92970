/*
 * Turns a worker's identity into its Redis key, its Redis hash, its start data and its log text.
 * id() is the part shared by the key and the log text. to_map() and from_map() are a pair and must
 * agree on field names and types.
 */
#include "server/worker/worker_info.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"

namespace vozarerid::worker {
std::string_view worker_state_text(WorkerState state) {
  switch (state) {
    case WorkerState::init: return "init";
    case WorkerState::starting: return "starting";
    case WorkerState::running: return "running";
    case WorkerState::vanished: return "vanished";
    case WorkerState::stopping: return "stopping";
    case WorkerState::stopped: return "stopped";
  }
  // Reached for a value outside the enumerators; the enum's underlying integer type allows such
  // values.
  return "init";
}

std::string WorkerInfo::redis_state_key(const redis::RedisAccess& redis) const {
  return redis.key("state") + ":workers:" + id();
}

// The values are text, as the writer of the hash reads them with as_string(); `create_time` is
// left out.
kelm::types::Map WorkerInfo::redis_record() const {
  return kelm::types::Map{{"pid", std::to_string(pid)},
                          {"node_name", node_name},
                          {"worker_num", std::to_string(worker_num)},
                          {"app_state", app_state}};
}

kelm::types::Map WorkerInfo::to_map() const {
  return kelm::types::Map{{"node_name", node_name},
                          {"worker_num", worker_num},
                          {"pid", static_cast<std::int64_t>(pid)},
                          {"create_time", create_time},
                          {"app_state", app_state}};
}

WorkerInfo WorkerInfo::from_map(const kelm::types::Map& map) {
  try {
    // A missing field or a wrong type throws in here and leaves as one ValueError, so callers get
    // no half-filled record.
    WorkerInfo info;
    info.node_name = map.at("node_name").as_string();
    info.worker_num = static_cast<int>(map.at("worker_num").as_int());
    info.pid = static_cast<pid_t>(map.at("pid").as_int());
    info.create_time = map.at("create_time").as_double();
    info.app_state = map.at("app_state").as_string();
    return info;
  } catch (const std::exception& error) {
    throw kelm::exceptions::ValueError(fmt::format("Invalid worker record: {}", error.what()));
  }
}

std::string WorkerInfo::id() const { return fmt::format("{}:{}", node_name, worker_num); }

std::string WorkerInfo::to_string() const { return fmt::format("Worker(id='{}' pid={})", id(), pid); }

}  // namespace vozarerid::worker
