#pragma once
// The identity of a worker process and the worker of the running process.
//
// The manager starts every worker as a new process of the daemon's executable with
// `kWorkerProcessMarker` among its arguments; a manager's own command line never carries it, so
// the search for the running manager tells workers apart by it.

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

namespace vozarerid::worker {

inline constexpr std::string_view kWorkerProcessMarker = "--vozarerid-worker-process";

struct WorkerInfo {
  // Option `node-name` of the manager.
  std::string node_name;
  // From 1.
  int worker_num = 0;
  // The worker process's id; 0 when there is none.
  pid_t pid = 0;

  // "<node_name>:<worker_num>".
  std::string id() const;
  // "Worker(id='<id>' pid=<pid>)", as log lines show a worker.
  std::string to_string() const;
};

class Worker : public WorkerInfo {
 public:
  Worker() = default;
  explicit Worker(WorkerInfo info) : WorkerInfo(std::move(info)) {}

  // The worker of the running process; std::runtime_error "Failed to get worker instance" in any
  // other process (the manager, the command-line front ends). Safe from any thread.
  static std::shared_ptr<Worker> get_instance();
  // Set once by the worker process's start-up; null clears it.
  static void set_instance(std::shared_ptr<Worker> worker);
};

}  // namespace vozarerid::worker
