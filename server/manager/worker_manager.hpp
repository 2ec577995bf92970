#pragma once
// The worker table of the manager and its supervision. Everything here runs on the manager's
// main thread; only `restart_workers` (the loop thread asks for it) and the stop event are safe
// from other threads. `worker_update_lock` guards the table during a supervision cycle, a restart
// and a change of the worker count; it is not reentrant, and no wait under it runs signal handlers.
//
// How processes are started, tested and signalled is a `WorkerProcesses` object, so tests can
// supervise stand-ins; time constants and the clock are settings for the same reason.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/system/process.hpp"
#include "server/redis/redis_access.hpp"
#include "server/worker/worker_info.hpp"

namespace vozarerid::config {
class Config;
}

namespace vozarerid::manager {

// A level-triggered event that a poll() can wait on (an eventfd).
class StopEvent {
 public:
  StopEvent();
  ~StopEvent();
  StopEvent(const StopEvent&) = delete;
  StopEvent& operator=(const StopEvent&) = delete;
  void set();
  void clear();
  bool is_set() const;
  int fd() const { return fd_; }
  // Waits until the event is set or `seconds` passed; true when set.
  bool wait(double seconds) const;

 private:
  int fd_;
};

// Starting, testing and signalling worker processes.
class WorkerProcesses {
 public:
  virtual ~WorkerProcesses() = default;
  // Starts a new process for the worker and sets its pid.
  virtual void start(worker::Worker& worker) = 0;
  // Whether the worker's process runs (reaps it when it ended).
  virtual bool alive(const worker::Worker& worker) = 0;
  // The resident set size in bytes; none when it cannot be read.
  virtual std::optional<std::uint64_t> resident_memory(const worker::Worker& worker) = 0;
  virtual void send_signal(const worker::Worker& worker, int signal_number) = 0;
  // Deletes the worker's record in Redis (the manager does so for a vanished worker).
  virtual void delete_record(const worker::Worker& worker) = 0;
};

// Processes of the daemon's executable, started with `start_server_process` and handed the
// process's options and command line.
std::unique_ptr<WorkerProcesses> make_server_processes(std::vector<std::string> args, std::string executable,
                                                       const config::Config& config, redis::RedisAccess redis);

// The resident set size of a process from "/proc/<pid>/statm" (below the fixed-path root).
std::optional<std::uint64_t> read_resident_memory(pid_t pid);

struct WorkerManagerTimes {
  double check_interval = 10.0;
  double restart_gap = 5.0;
  double startup_window = 15.0;
  double memory_interval = 3600.0;
  double stop_poll = 0.5;
  double force_signal_gap = 1.0;
  // A worker process that ends before the supervision saw it running, or within the start-up
  // window of its start, failed to start. Its
  // restart waits restart_delay, doubled with every further failure in a row, at most
  // restart_delay_max; from the critical_failures-th failure in a row on the manager logs at
  // critical level, and it keeps trying.
  double restart_delay = 2.0;
  double restart_delay_max = 60.0;
  int critical_failures = 3;
  // Seconds since the epoch.
  std::function<double()> now;
};

// Read from the options at each use, so that a reload takes effect.
struct WorkerManagerSettings {
  std::string node_name;
  int workers = 1;
  double worker_stop_timeout = 15.0;
  // Bytes; 0 switches the memory rule off.
  std::uint64_t memory_limit = 0;
};
WorkerManagerSettings worker_manager_settings_from_config(const config::Config& config);

// What the owner of a worker manager lets the supervision do; unset members do nothing special.
struct WorkerManagerHooks {
  // Waits `seconds`, ending early when the stop event is set and `stop_ends_wait`; the manager's
  // waiter also runs signal handlers meanwhile.
  std::function<void(double seconds, bool stop_ends_wait)> waiter = {};
  // Runs after every re-initialisation of logging that `run` does.
  std::function<void()> init_logging = {};
  // The application-state type a new worker records until its first state arrives; unset:
  // "startup".
  std::function<std::string()> app_state_type = {};
};

class WorkerManager {
 public:
  using Waiter = decltype(WorkerManagerHooks::waiter);

  WorkerManager(std::unique_ptr<WorkerProcesses> processes, std::function<WorkerManagerSettings()> settings,
                WorkerManagerTimes times = {}, WorkerManagerHooks hooks = {});

  // Start-up window and supervision; returns when the workers are stopped and the table is empty.
  void run();
  // Whether `run` ended because a worker died within the start-up window.
  bool start_failed() const { return start_failed_; }
  // SIGHUP to every live worker, then `adjust_worker_count`.
  void reload();
  void stop(bool force = false);
  // Without a worker: a new one numbered one above the highest in the table (1 for an empty one).
  void start_worker(std::shared_ptr<worker::Worker> worker = nullptr);
  void stop_worker(const std::vector<std::shared_ptr<worker::Worker>>& workers, bool force = false, bool wait = true,
                   bool remove_worker = true);
  void restart_worker(const std::shared_ptr<worker::Worker>& worker);
  void adjust_worker_count();
  // Asks the supervision to restart every worker in its next cycle; safe from any thread.
  void restart_workers();
  std::vector<std::shared_ptr<worker::Worker>> get_workers() const;

  // One supervision cycle's inspection at time `now` (under the lock): marks live workers running,
  // applies the memory rule, marks vanished workers (deleting their Redis records) and returns the
  // workers to restart. A worker whose process is gone is restarted whatever its state; after a
  // failed start (see WorkerManagerTimes) not before its restart delay has passed.
  std::vector<std::shared_ptr<worker::Worker>> check_workers(double now);
  // Seconds from `now` until the supervision's next cycle: the check interval, or less when a
  // delayed restart falls due earlier.
  double next_check_in(double now) const;

  StopEvent& stop_event() { return stop_event_; }

 private:
  struct Entry {
    std::shared_ptr<worker::Worker> worker;
    std::optional<double> memory_above_since;
    // When its current process was started (the clock of WorkerManagerTimes).
    double started_at = 0;
    // Failed starts in a row; a process that outlives the start-up window clears it.
    int failed_starts = 0;
    // Set while a gone worker waits for its delayed restart.
    std::optional<double> restart_due;
  };
  // A gone worker found at `now`: logs it, deletes its record and decides when it restarts.
  void worker_gone(Entry& entry, double now);
  // Under the lock.
  void adjust_locked();
  void restart_locked(const std::shared_ptr<worker::Worker>& worker);
  Entry* find(const std::string& id);
  void wait(double seconds, bool stop_ends_wait = true);
  // A wait that never runs signal handlers (under the lock, between forced signals).
  void sleep(double seconds) const;

  std::unique_ptr<WorkerProcesses> processes_;
  std::function<WorkerManagerSettings()> settings_;
  WorkerManagerTimes times_;
  Waiter waiter_;
  std::function<void()> init_logging_;
  std::function<std::string()> app_state_type_;
  std::mutex worker_update_lock_;
  // Table order: the order of first insertion.
  std::vector<std::string> order_;
  std::map<std::string, Entry> table_;
  std::atomic<bool> restart_all_{false};
  StopEvent stop_event_;
  bool lock_held_ = false;
  bool start_failed_ = false;
};

// "True" or "False", as the manager's log lines show flags.
const char* flag_text(bool value);

}  // namespace vozarerid::manager
