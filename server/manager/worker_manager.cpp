/*
 * Keeps a set of worker processes running: it starts the configured number, watches them through a
 * start-up window, then inspects them in cycles and restarts those that died or stayed too large.
 * The table maps a worker's id to its entry, while a separate list keeps insertion order; the two
 * change together. A check decides and the restart acts, linked by the timestamps and failure
 * count in the entry. Restarts and count changes hold a non-reentrant lock and set a flag that
 * keeps the owner's waiter, which may run signal handlers, out of their waits. Stopping sets an
 * event that ends the supervision loops.
 */
#include "server/manager/worker_manager.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <fstream>
#include <set>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/logging/logger.hpp"
#include "common/utils/fixed_paths.hpp"
#include "server/config/config.hpp"
#include "server/http/shared_address_counts.hpp"
#include "server/http/shared_ticket_keys.hpp"
#include "server/logging/init_logging.hpp"
#include "server/redis/client.hpp"
#include "server/redis/pools.hpp"
#include "server/worker/worker_process.hpp"

namespace vozarerid::manager {
namespace {

using worker::Worker;
using worker::WorkerState;
using WorkerPtr = std::shared_ptr<Worker>;

kelm::logging::KELMLogger& manager_log() { return kelm::logging::get_logger("vozarerid.manager"); }

double epoch_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// How long the supervision waits for Redis when it deletes a record.
constexpr double kRedisTimeout = 5.0;

// The real process backend. The two shared objects are created once, before the first start, and
// kept here so that a restarted worker is handed the same ones as its siblings. If creating one
// fails, its pointer stays null, start() passes that null on, and the manager carries on with the
// reduced behaviour named in the warning.
class ServerProcesses : public WorkerProcesses {
 public:
  ServerProcesses(std::vector<std::string> args, std::string executable, const config::Config& config,
                  redis::RedisAccess redis)
      : args_(std::move(args)), executable_(std::move(executable)), config_(config), redis_(std::move(redis)) {
    try {
      address_counts_ = http::SharedAddressCounts::create();
    } catch (const std::exception& error) {
      manager_log().warning("{}: each worker caps the connections per address by itself", error.what());
    }
    try {
      ticket_keys_ = http::SharedTicketKeys::create();
    } catch (const std::exception& error) {
      manager_log().warning("{}: a TLS session resumes only on the worker that began it", error.what());
    }
  }

  void start(Worker& worker) override {
    auto process = worker::start_server_process(worker, args_, config_.items(), executable_, address_counts_.get(),
                                                 ticket_keys_.get());
    // A restarted worker keeps its id, so this replaces the handle of its previous process;
    // alive() and send_signal() then refer to the new one.
    processes_.insert_or_assign(worker.id(), std::move(process));
  }

  // An id that was never started counts as not alive. Otherwise poll() yields an exit status once
  // the process has ended, and no value while it still runs.
  bool alive(const Worker& worker) override {
    auto it = processes_.find(worker.id());
    if (it == processes_.end()) return false;
    return !it->second.poll().has_value();
  }

  std::optional<std::uint64_t> resident_memory(const Worker& worker) override {
    return read_resident_memory(worker.pid);
  }

  void send_signal(const Worker& worker, int signal_number) override {
    auto it = processes_.find(worker.id());
    if (it != processes_.end()) it->second.send_signal(signal_number);
  }

  // Errors are logged and go no further, so an unreachable Redis cannot keep a vanished worker
  // from being restarted. check_workers gets here with the table lock held, which is why the wait
  // for Redis has a bound.
  void delete_record(const Worker& worker) override {
    try {
      redis_.client(kRedisTimeout).command("DEL", worker.redis_state_key(redis_));
    } catch (const std::exception& error) {
      manager_log().error("Failed to delete the record of {}: {}", worker.to_string(), error.what());
    }
  }

 private:
  std::vector<std::string> args_;
  std::string executable_;
  // Held by reference, so the configuration must outlive this object. start() calls items() each
  // time, so a worker gets the options as they are at its own start.
  const config::Config& config_;
  redis::RedisAccess redis_;
  // The connections per address of all workers, for the daemon-wide cap.
  std::shared_ptr<http::SharedAddressCounts> address_counts_;
  // The TLS session ticket keys of all workers, so that a session resumes on any of them.
  std::shared_ptr<http::SharedTicketKeys> ticket_keys_;
  std::map<std::string, kelm::system::Popen> processes_;
};

}  // namespace

const char* flag_text(bool value) { return value ? "True" : "False"; }

// EFD_NONBLOCK lets clear() return at once when nothing is set, instead of blocking in read().
// EFD_CLOEXEC keeps the descriptor out of programs started with exec.
StopEvent::StopEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) throw std::runtime_error("Failed to create an event descriptor");
}

StopEvent::~StopEvent() { ::close(fd_); }

// Each write adds one to the eventfd counter, and the descriptor stays readable while the counter
// is above zero. Setting the event twice therefore leaves it just as set as setting it once.
void StopEvent::set() {
  const std::uint64_t one = 1;
  ssize_t ignored = ::write(fd_, &one, sizeof one);
  (void)ignored;
}

// One read takes the whole counter back to zero, however many times set() ran before.
void StopEvent::clear() {
  std::uint64_t value;
  ssize_t ignored = ::read(fd_, &value, sizeof value);
  (void)ignored;
}

// Polling with a zero timeout looks at the event without consuming it, so other waiters still see
// it as set.
bool StopEvent::is_set() const {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// The deadline is fixed on the steady clock up front, so a wait interrupted by a signal resumes
// with the time that is left rather than starting over.
bool StopEvent::wait(double seconds) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    const auto remaining = std::chrono::duration<double, std::milli>(deadline - std::chrono::steady_clock::now()).count();
    pollfd p{fd_, POLLIN, 0};
    // poll() takes whole milliseconds, so the rest is rounded up: 0.4 ms becomes 1 ms. Truncating
    // it to 0 would end the wait slightly early.
    const int rc = ::poll(&p, 1, std::max(0, static_cast<int>(remaining + 0.999)));
    if (rc == 1) return true;
    if (rc < 0 && errno == EINTR) continue;
    if (remaining <= 0 || rc == 0) return is_set();
  }
}

std::unique_ptr<WorkerProcesses> make_server_processes(std::vector<std::string> args, std::string executable,
                                                       const config::Config& config, redis::RedisAccess redis) {
  return std::make_unique<ServerProcesses>(std::move(args), std::move(executable), config, std::move(redis));
}

// The first two fields of statm are the total and the resident size, both in pages. With 4096-byte
// pages, "1000 250 ..." gives 250 * 4096 = 1024000 bytes. If the file is missing, as for a process
// that is gone, the extraction fails and the result is empty.
std::optional<std::uint64_t> read_resident_memory(pid_t pid) {
  std::ifstream statm(kelm::utils::fixed_path(fmt::format("/proc/{}/statm", pid)));
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
  if (!(statm >> size >> resident)) return std::nullopt;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

WorkerManagerSettings worker_manager_settings_from_config(const config::Config& config) {
  WorkerManagerSettings settings;
  settings.node_name = config.get_string("node_name");
  settings.workers = static_cast<int>(config.get_int("workers"));
  settings.worker_stop_timeout = config.get_double("worker_stop_timeout");
  // The option counts in units of 1000000 bytes, so 500 becomes 500000000. A negative value is
  // raised to 0, which switches the rule off; cast directly to unsigned it would become a huge
  // limit.
  settings.memory_limit = static_cast<std::uint64_t>(std::max<std::int64_t>(config.get_int("restart_worker_mem"), 0)) * 1000000;
  return settings;
}

WorkerManager::WorkerManager(std::unique_ptr<WorkerProcesses> processes, std::function<WorkerManagerSettings()> settings,
                             WorkerManagerTimes times, WorkerManagerHooks hooks)
    : processes_(std::move(processes)),
      settings_(std::move(settings)),
      times_(std::move(times)),
      waiter_(std::move(hooks.waiter)),
      init_logging_(std::move(hooks.init_logging)),
      app_state_type_(std::move(hooks.app_state_type)) {
  if (!times_.now) times_.now = epoch_seconds;
}

// Under the lock the owner's waiter is bypassed, because a signal handler run by it could ask for
// the same lock and block forever. The plain waits used instead still honour stop_ends_wait.
void WorkerManager::wait(double seconds, bool stop_ends_wait) {
  if (waiter_ && !lock_held_) {
    waiter_(seconds, stop_ends_wait);
  } else if (stop_ends_wait) {
    stop_event_.wait(seconds);
  } else {
    sleep(seconds);
  }
}

void WorkerManager::sleep(double seconds) const {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// The pointer stays valid while other entries come and go, as std::map does not move its nodes;
// erasing this entry ends it.
WorkerManager::Entry* WorkerManager::find(const std::string& id) {
  auto it = table_.find(id);
  return it == table_.end() ? nullptr : &it->second;
}

// Returns a snapshot of shared pointers in insertion order, so callers can remove entries from the
// table while they walk through the result.
std::vector<WorkerPtr> WorkerManager::get_workers() const {
  std::vector<WorkerPtr> workers;
  for (const auto& id : order_) {
    if (auto it = table_.find(id); it != table_.end()) workers.push_back(it->second.worker);
  }
  return workers;
}

// Serves both new workers and restarts. A restarted worker keeps its id, its place in the order
// and its failed_starts count, which is what lets the restart delay grow from one attempt to the
// next.
void WorkerManager::start_worker(WorkerPtr worker) {
  if (!worker) {
    int number = 0;
    for (const auto& [id, entry] : table_) number = std::max(number, entry.worker->worker_num);
    worker = std::make_shared<Worker>();
    worker->node_name = settings_().node_name;
    // Gaps are not filled: with workers 1 and 3 in the table, the next one is 4. Once the highest
    // worker is removed, its number is free again.
    worker->worker_num = number + 1;
    worker->create_time = times_.now();
    // What the worker records until its first state arrives; a restarted worker keeps its own.
    worker->app_state = app_state_type_ ? app_state_type_() : std::string("startup");
  }
  const std::string id = worker->id();
  if (!table_.contains(id)) order_.push_back(id);
  // The entry is complete before the process is started. If the start throws, the worker remains
  // in the table as "starting" without a live process, and a later check_workers counts that as a
  // failed start and schedules another try.
  Entry& entry = table_[id];
  entry.worker = worker;
  entry.memory_above_since.reset();
  entry.restart_due.reset();
  entry.started_at = times_.now();
  worker->worker_state = WorkerState::starting;
  processes_->start(*worker);
  manager_log().info("New {} started", worker->to_string());
}

// All workers are signalled before any is waited for, so they shut down side by side and share one
// timeout, which begins after the last signal. With remove_worker false the table entry survives,
// as a restart needs.
void WorkerManager::stop_worker(const std::vector<WorkerPtr>& workers, bool force, bool wait_for_end, bool remove_worker) {
  for (const auto& worker : workers) {
    worker->worker_state = WorkerState::stopping;
    if (processes_->alive(*worker)) {
      manager_log().notice("Stopping {} (force={})", worker->to_string(), flag_text(force));
      processes_->send_signal(*worker, SIGTERM);
      if (force) {
        sleep(times_.force_signal_gap);
        processes_->send_signal(*worker, SIGTERM);
      }
    }
  }
  if (wait_for_end) {
    const double timeout = settings_().worker_stop_timeout;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      bool any_alive = false;
      bool killed = false;
      for (const auto& worker : workers) {
        if (!processes_->alive(*worker)) {
          if (worker->pid != 0) worker->worker_state = WorkerState::stopped;
          worker->pid = 0;
          continue;
        }
        any_alive = true;
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The flag is reset on each pass, so one pass sends at most one SIGKILL. Two workers that
        // both hang past the timeout are killed on successive passes, one stop_poll apart.
        if (!killed && elapsed >= timeout) {
          manager_log().warning("Timed out after {} seconds while waiting for worker {} to stop, stopping worker process (SIGKILL)",
                        static_cast<int>(elapsed), worker->pid);
          processes_->send_signal(*worker, SIGKILL);
          killed = true;
        }
      }
      if (!any_alive) break;
      // The stop event is set while stopping: these waits run their full time.
      wait(times_.stop_poll, false);
    }
  }
  if (remove_worker) {
    for (const auto& worker : workers) {
      const std::string id = worker->id();
      table_.erase(id);
      std::erase(order_, id);
    }
  }
}

// A worker that is already gone skips the stopping and goes straight to its new start. Stopping
// does not remove the entry, so number, order and failure count carry over.
void WorkerManager::restart_locked(const WorkerPtr& worker) {
  manager_log().notice("Restarting {}", worker->to_string());
  if (processes_->alive(*worker)) stop_worker({worker}, false, true, false);
  if (processes_->alive(*worker)) stop_worker({worker}, true, true, false);
  start_worker(worker);
}

void WorkerManager::restart_worker(const WorkerPtr& worker) {
  std::lock_guard lock(worker_update_lock_);
  lock_held_ = true;
  try {
    restart_locked(worker);
  } catch (...) {
    // The flag must be cleared on the error path too: run() catches a failed restart and goes on,
    // and with the flag left set its later waits would no longer reach the owner's waiter.
    lock_held_ = false;
    throw;
  }
  lock_held_ = false;
}

void WorkerManager::adjust_locked() {
  const int wanted = std::max(settings_().workers, 0);
  while (static_cast<int>(table_.size()) < wanted) start_worker();
  // Workers leave in reverse order of insertion, and each has ended before the next is signalled.
  // Going from three to one stops the third, then the second.
  while (static_cast<int>(table_.size()) > wanted) {
    auto last = get_workers().back();
    stop_worker({last}, false, true, true);
  }
}

void WorkerManager::adjust_worker_count() {
  std::lock_guard lock(worker_update_lock_);
  lock_held_ = true;
  try {
    adjust_locked();
  } catch (...) {
    lock_held_ = false;
    throw;
  }
  lock_held_ = false;
}

void WorkerManager::restart_workers() {
  std::vector<pid_t> pids;
  for (const auto& worker : get_workers()) pids.push_back(worker->pid);
  // Doubled braces are literal in a format string, so the inner pair takes the list and the output
  // reads like "{100, 101}".
  manager_log().info("Restarting all workers (PIDs: {{{}}})", fmt::join(pids, ", "));
  // Nothing is restarted here; the next check_workers consumes the flag and marks the workers.
  restart_all_ = true;
}

// The signal goes out before the count is adjusted, so workers added by this reload do not receive
// a SIGHUP, while those about to be removed still do.
void WorkerManager::reload() {
  for (const auto& worker : get_workers()) {
    if (processes_->alive(*worker)) {
      manager_log().info("Sending SIGHUP to {}", worker->to_string());
      processes_->send_signal(*worker, SIGHUP);
    }
  }
  adjust_worker_count();
}

void WorkerManager::stop(bool force) {
  // Set first, so that the supervision loop starts no further restarts while the workers are going
  // down.
  stop_event_.set();
  manager_log().notice("Stopping all workers (force={})", flag_text(force));
  stop_worker(get_workers(), force, true, true);
  if (!force) manager_log().notice("All workers stopped");
}

// Decides without restarting: the caller passes the returned workers to restart_worker, which
// takes the same lock itself. `now` must come from the clock that filled started_at, as the two
// are subtracted.
std::vector<WorkerPtr> WorkerManager::check_workers(double now) {
  // Reading and clearing in one step means that a request arriving later in this cycle is kept for
  // the next one. A marked worker is restarted without regard to a pending restart delay.
  const bool restart_all = restart_all_.exchange(false);
  std::vector<WorkerPtr> restart;
  std::lock_guard lock(worker_update_lock_);
  const auto settings = settings_();
  for (const auto& worker : get_workers()) {
    Entry& entry = *find(worker->id());
    if (restart_all) {
      manager_log().info("All workers should be restarted, marking for restart: {}", worker->to_string());
      restart.push_back(worker);
    } else if (processes_->alive(*worker)) {
      worker->worker_state = WorkerState::running;
      // Surviving the start-up window ends a run of failures, so the next failed start begins
      // again at the shortest delay.
      if (now - entry.started_at >= times_.startup_window) entry.failed_starts = 0;
      if (settings.memory_limit == 0) continue;
      const auto memory = processes_->resident_memory(*worker);
      // Reaching the limit exactly counts as above it. The excess must last without a break: with
      // an interval of 3600, a worker first seen above at 1000 is restarted by a check at 4600,
      // not at 4599. A reading below the limit, or none at all, starts the count anew.
      if (memory && *memory >= settings.memory_limit) {
        if (!entry.memory_above_since) entry.memory_above_since = now;
        const double above = now - *entry.memory_above_since;
        if (above >= times_.memory_interval) {
          manager_log().notice("{} is using more than {:.2f} MB of memory (currently {:.2f} MB) since {} seconds",
                       worker->to_string(), static_cast<double>(settings.memory_limit) / 1000000,
                       static_cast<double>(*memory) / 1000000, static_cast<std::int64_t>(above));
          restart.push_back(worker);
        }
      } else {
        entry.memory_above_since.reset();
      }
    } else {
      // Gone, whatever its state: a worker that died before the supervision saw it running would
      // otherwise stay "starting" for good, and with it the node without a server.
      if (!entry.restart_due) worker_gone(entry, now);
      // After a normal death the due time equals `now`, so the worker is returned in the same
      // cycle that found it gone.
      if (entry.restart_due && now >= *entry.restart_due) restart.push_back(worker);
    }
  }
  // With the due time cleared, a worker whose restart fails is treated as newly gone in a later
  // cycle, and its next delay is longer.
  for (const auto& worker : restart) {
    Entry& entry = *find(worker->id());
    entry.memory_above_since.reset();
    entry.restart_due.reset();
  }
  return restart;
}

void WorkerManager::worker_gone(Entry& entry, double now) {
  const WorkerPtr& worker = entry.worker;
  manager_log().warning("{} vanished", worker->to_string());
  processes_->delete_record(*worker);
  // Never seen running, or gone within the start-up window of its start: a failed start.
  const bool failed = worker->worker_state != WorkerState::running || now - entry.started_at < times_.startup_window;
  // Must follow the computation of `failed`, which depends on the state before this change.
  worker->worker_state = WorkerState::vanished;
  if (!failed) {
    entry.failed_starts = 0;
    entry.restart_due = now;
    return;
  }
  ++entry.failed_starts;
  // With a delay of 2 and a maximum of 60, failures in a row wait 2, 4, 8, 16, 32 and then 60
  // seconds.
  const double delay =
      std::min(times_.restart_delay * std::pow(2.0, entry.failed_starts - 1), times_.restart_delay_max);
  entry.restart_due = now + delay;
  if (entry.failed_starts >= times_.critical_failures) {
    manager_log().critical("{} failed to start {} times in a row, restarting it in {:.0f} seconds", worker->to_string(),
                           entry.failed_starts, delay);
  } else {
    manager_log().warning("{} failed to start, restarting it in {:.0f} seconds", worker->to_string(), delay);
  }
}

double WorkerManager::next_check_in(double now) const {
  double wait = times_.check_interval;
  for (const auto& [id, entry] : table_) {
    // An overdue restart gives 0 rather than a negative wait. With a check interval of 10 and a
    // restart due in 2 seconds, the result is 2.
    if (entry.restart_due) wait = std::min(wait, std::max(*entry.restart_due - now, 0.0));
  }
  return wait;
}

// Two phases with different rules: a death seen during the start-up window stops the whole server,
// while a later one leads to a restart. After supervision ends, it returns once the table is
// empty, so a stop() running on another thread can finish removing the workers.
void WorkerManager::run() {
  manager_log().notice("Starting server");
  if (init_logging_) init_logging_();
  adjust_worker_count();
  const auto window_end = std::chrono::steady_clock::now() + std::chrono::duration<double>(times_.startup_window);
  for (;;) {
    std::vector<WorkerPtr> dead;
    {
      // The scope ends before the wait below, since that wait may run signal handlers and one that
      // changes the worker count needs this lock.
      std::lock_guard lock(worker_update_lock_);
      for (const auto& worker : get_workers()) {
        if (processes_->alive(*worker)) {
          worker->worker_state = WorkerState::running;
        } else {
          dead.push_back(worker);
        }
      }
    }
    if (!dead.empty()) {
      std::vector<std::string> texts;
      for (const auto& worker : dead) texts.push_back(worker->to_string());
      manager_log().critical("Failed to start workers: [{}]", fmt::join(texts, ", "));
      start_failed_ = true;
      stop(true);
      return;
    }
    if (std::chrono::steady_clock::now() >= window_end) {
      manager_log().info("Startup completed, all workers running");
      break;
    }
    wait(1.0);
    if (stop_event_.is_set()) break;
  }
  while (!stop_event_.is_set()) {
    for (const auto& worker : check_workers(times_.now())) {
      // Tested before each restart, because the stop event may have been set during the gap after
      // the previous one.
      if (stop_event_.is_set()) break;
      try {
        restart_worker(worker);
      } catch (const std::exception& error) {
        // The next cycle finds the worker gone and retries after its delay.
        manager_log().log_exception(kelm::logging::ERROR, std::current_exception(), "Failed to restart {}: {}",
                                    worker->to_string(), error.what());
      }
      // Spaces the restarts out, so that with several workers marked the others keep running while
      // one is replaced.
      wait(times_.restart_gap);
    }
    if (stop_event_.is_set()) break;
    wait(next_check_in(times_.now()));
  }
  while (!table_.empty()) sleep(0.1);
}

}  // namespace vozarerid::manager
