#pragma once
// The manager process: what the daemon's main process becomes once its start is over. It serves
// no request. Its main thread supervises the workers (WorkerManager) and handles SIGHUP (reload),
// SIGINT and SIGTERM (stop; a second one forces the stop, further ones are ignored). The thread
// "ManagerAsyncLoop" runs an event loop of its own with a pool of 8 threads: the ordered start
// steps (metrics collectors, then on a configuration server the Redis clean-ups; later parts add
// theirs to the list), then a maintenance pass every minute until the stop.
//
// Signals reach the main thread through a signal descriptor: `block_manager_signals` must run
// before the process starts any thread, and the handlers then run only between two steps of the
// supervision, never while it holds `worker_update_lock`. The loop thread and the main thread
// share only the stop flag, the restart-all request and the stop of the async main.

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/client/service_client.hpp"
#include "server/application/app_state.hpp"
#include "server/backend/mysql/settings.hpp"
#include "server/appstate/app_state_manager.hpp"
#include "server/manager/depotserver_listener.hpp"
#include "server/manager/worker_manager.hpp"
#include "server/messagebus/cleanup.hpp"
#include "server/redis/redis_access.hpp"

namespace vozarerid::config {
class Config;
}
namespace vozarerid::metrics {
class MetricsRegistry;
}

namespace vozarerid::manager {

// Blocks SIGHUP, SIGINT, SIGTERM and SIGCHLD in the calling thread (and every thread it starts
// later) and ignores SIGPIPE. Child processes start with an empty signal mask.
void block_manager_signals();

// A start step of the loop thread; a failing step is logged and the next one follows.
struct LoopStep {
  std::string name;
  std::function<boost::asio::awaitable<void>()> run;
  // The workers start once every step so marked has run: the clean-up of the Redis state that they
  // read (bus channels, locks, caches) must not run under their feet.
  bool before_workers = false;
};

// Maintenance intervals in seconds.
struct MaintenanceTimes {
  double pass_pause = 60.0;
  double file_storage_cleanup = 3600.0;
  double redis_check = 300.0;
  double messagebus_cleanup = 180.0;
};

// The metrics of the manager process, handed in by the composition root.
struct ManagerMetrics {
  // The process's registry; none: one built from the options.
  std::shared_ptr<const metrics::MetricsRegistry> registry;
  // On a configuration server its database, whose process and query figures the node collector
  // reads; none: they are not read.
  std::optional<backend::mysql::MySQLSettings> database;
};

// On a depot server the manager keeps the pooled service connection "manager" to its
// configuration server (made, and connected to the bus, at construction; a failure there reaches
// the caller), answers trace requests there and disconnects it at the stop.
class Manager {
 public:
  // `config` is the process's options (a reload re-reads them), `redis` its internal Redis.
  Manager(std::unique_ptr<WorkerProcesses> processes, config::Config& config, redis::RedisAccess redis,
          WorkerManagerTimes times = {}, ManagerMetrics process_metrics = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Blocks until the manager has stopped. An error that escapes the supervision is logged.
  void run();
  // Whether the run ended because a worker died within the start-up window: the daemon did not
  // start, and its exit code says so to whoever supervises it.
  bool start_failed() const { return worker_manager_.start_failed(); }
  // Returns once the workers are gone and the loop thread has ended, or 5 s + 5 s have passed.
  void stop(bool force = false);
  // Re-reads the options and passes the reload on to the workers.
  void reload();
  void signal_handler(int signal_number);

  // The loop thread's start steps, run in this order; add before `run`.
  std::vector<LoopStep>& start_steps() { return start_steps_; }
  // Run when the maintenance passes have ended, before the loop thread ends.
  std::vector<LoopStep>& end_steps() { return end_steps_; }
  WorkerManager& worker_manager() { return worker_manager_; }
  // The depot server's connection to its configuration server; null on other roles.
  const std::shared_ptr<kelm::client::ServiceClient>& service_client() const { return service_client_; }
  // The application-state manager of this process.
  appstate::AppStateManager& app_state() { return app_state_; }
  // The ids of all hosts for the message-bus clean-up, handed in by the composition; it blocks and
  // runs on the loop thread's pool. Unset keeps every host channel whose name is valid.
  std::function<std::vector<std::string>()> host_ids;
  // The ids of the depot servers, for their metrics collectors on a configuration server; blocks
  // and runs on the loop thread's pool. Unset: no depot collectors.
  std::function<std::vector<std::string>()> depot_ids;
  // The health-check run, handed in by the composition: it refreshes the cached results, blocks
  // (under the Redis lock "check-cache") and runs on the loop thread's pool. Unset: no scheduled
  // health check.
  std::function<void()> health_check;
  // The hourly clean-up of the file-transfer store, handed in by the composition; it blocks and
  // runs on the loop thread's pool. Unset: no clean-up.
  std::function<void()> cleanup_file_storage;
  // The removal of what transfers of an earlier run left unfinished (the file-transfer store's
  // partial entries, WebDAV's hidden upload files), handed in by the composition; it blocks and runs
  // once on the loop thread's pool after the start steps. Unset: nothing is removed.
  std::function<void()> remove_unfinished_uploads;
  // The TLS pass (CA and server certificate), handed in by the composition and run every
  // ssl-server-cert-check-interval seconds on the loop thread's pool; true restarts all workers.
  // Unset: no certificate check.
  std::function<bool()> setup_ssl;
  MaintenanceTimes maintenance_times;
  // Time a SIGHUP must keep from the last reload (or the start) to be taken.
  double reload_gap = 2.0;

 private:
  void wait(double seconds, bool stop_ends_wait);
  void dispatch_signals();
  void run_loop_thread();
  // Until the shutdown state is accomplished or a forced stop ran; AppStateTimeoutError after 10 s.
  void wait_for_shutdown_state();
  boost::asio::awaitable<void> async_main();
  boost::asio::awaitable<void> maintenance_pass();
  // `host_ids` for the clean-up, run on the loop thread's pool; none when unset.
  messagebus::HostIdsFunction bus_host_ids();
  void add_default_start_steps();
  application::AppState initial_app_state() const;
  // On a configuration server, stores the initial state (or keeps a stored one of its type)
  // before any worker starts: no worker acts on the state that an earlier run left.
  void settle_initial_app_state();

  config::Config& config_;
  redis::RedisAccess redis_;
  WorkerManager worker_manager_;
  appstate::AppStateManager app_state_;
  bool configserver_;
  std::shared_ptr<kelm::client::ServiceClient> service_client_;
  std::shared_ptr<DepotserverManagerMessagebusListener> messagebus_listener_;
  int signal_fd_ = -1;
  pid_t pid_ = 0;
  std::int64_t last_reload_ = 0;
  bool stop_under_way_ = false;
  bool force_stop_ = false;
  std::atomic<bool> stop_flag_{false};
  std::vector<LoopStep> start_steps_;
  std::vector<LoopStep> end_steps_;
  std::thread loop_thread_;
  std::promise<void> async_main_stopped_;
  std::shared_future<void> async_main_stopped_future_;
  std::promise<void> loop_ended_;
  std::shared_future<void> loop_ended_future_;
  std::promise<void> workers_may_start_;
  struct Collectors;
  std::unique_ptr<Collectors> collectors_;
  double last_cert_check_ = 0;
  double last_file_cleanup_ = 0;
  double last_redis_check_ = 0;
  double last_health_check_ = 0;
  double last_messagebus_cleanup_ = 0;
  // The loop thread's pool for blocking work; set by the loop thread before its first step.
  boost::asio::any_io_executor loop_pool_;
};

}  // namespace vozarerid::manager
