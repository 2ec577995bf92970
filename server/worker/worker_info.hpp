#pragma once
// The identity of a worker process.
//
// The manager starts every worker as a new process of the daemon's executable with
// `kWorkerProcessMarker` among its arguments; a manager's own command line never carries it, so
// the search for the running manager tells workers apart by it.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/types/value.hpp"
#include "server/redis/redis_access.hpp"

namespace vozarerid::worker {

inline constexpr std::string_view kWorkerProcessMarker = "--vozarerid-worker-process";

// Set by the manager only; not stored in Redis.
enum class WorkerState : std::uint8_t { init, starting, running, vanished, stopping, stopped };
std::string_view worker_state_text(WorkerState state);

// The worker record in Redis expires this long after its last write or renewal.
inline constexpr int kWorkerRecordExpiry = 60;

struct WorkerInfo {
  // Option `node-name` of the manager.
  std::string node_name;
  // From 1.
  int worker_num = 0;
  // The worker process's id; 0 when there is none.
  pid_t pid = 0;
  // Seconds since the epoch when the manager created the worker; 0 when not given.
  double create_time = 0;
  WorkerState worker_state = WorkerState::init;
  // The application-state type the worker recorded last ("startup", "normal", "maintenance",
  // "shutdown"); empty when not given.
  std::string app_state;

  // "<node_name>:<worker_num>".
  std::string id() const;
  // "<redis-prefix>:state:workers:<id>".
  std::string redis_state_key(const redis::RedisAccess& redis) const;
  // The fields of the Redis hash: pid, node_name, worker_num, app_state.
  kelm::types::Map redis_record() const;
  // The form in which the manager hands the record to a new worker process, and back.
  kelm::types::Map to_map() const;
  // kelm::exceptions::ValueError for a map that lacks a field or holds one of the wrong kind.
  static WorkerInfo from_map(const kelm::types::Map& map);
  // "Worker(id='<id>' pid=<pid>)", as log lines show a worker.
  std::string to_string() const;
};

class Worker : public WorkerInfo {
 public:
  Worker() = default;
  explicit Worker(WorkerInfo info) : WorkerInfo(std::move(info)) {}
};

}  // namespace vozarerid::worker
