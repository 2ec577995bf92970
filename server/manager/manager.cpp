/*
 * Runs the manager on two threads that share one Manager object. The main thread goes through
 * `run`: it opens a signal descriptor, settles the application state, starts the loop thread,
 * waits for the marked start steps and then stays in the worker supervision, whose pauses go
 * through `wait` and so take signals. The loop thread goes through `async_main`: start steps,
 * maintenance passes until `stop_flag_` is set, then end steps, with blocking work handed to
 * `loop_pool_`. Two promises report back when `async_main` and the thread's loop have ended, and
 * `stop` waits for both with a time limit. Signals are handled inside `wait`, so a second stop
 * signal can run `stop` nested within the first one.
 */
#include "server/manager/manager.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/types/json.hpp"
#include "server/appstate/operation_owner.hpp"
#include "server/backend/service_clients/service_clients.hpp"
#include "server/config/config.hpp"
#include "server/logging/init_logging.hpp"
#include "common/async/run_blocking.hpp"
#include "server/metrics/collectors.hpp"
#include "server/metrics/metrics_registry.hpp"
#include "server/messagebus/cleanup.hpp"
#include "server/redis/client.hpp"
#include "server/redis/info.hpp"
#include "server/redis/keys.hpp"
#include "server/redis/lock.hpp"
#include "server/redis/settings.hpp"
#include "server/redis/pools.hpp"
#include "server/messagebus/redis_transport.hpp"
#include "server/redis/redis_access.hpp"
#include "common/async/background_tasks.hpp"
#include "server/utils/log_config.hpp"
#include "server/zeroconf/zeroconf.hpp"

namespace vozarerid::manager {
namespace {

namespace asio = boost::asio;

kelm::logging::KELMLogger& log() { return kelm::logging::get_logger("vozarerid.manager"); }

// Wall-clock seconds, used for the `last_...` times that decide when a job is due. Waits with a
// deadline use the steady clock instead, so that a change of the system time does not lengthen or
// shorten them.
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The one set used both for blocking and for the signal descriptor. The two must agree: a signal
// that is read from the descriptor but not blocked would also be delivered in the ordinary way,
// and for SIGTERM that ends the process.
sigset_t manager_signals() {
  sigset_t set;
  ::sigemptyset(&set);
  for (int number : {SIGHUP, SIGINT, SIGTERM, SIGCHLD}) ::sigaddset(&set, number);
  return set;
}

// Redis memory use of one key type above which the maintenance pass warns.
constexpr double kRedisMemoryWarning = 10010001000.0;
// `stop` spends these two limits one after the other: first on the end of `async_main`, then on
// the end of the loop and its pool, 5 + 5 = 10 seconds at most. `run` uses their sum when the
// supervision ended without a stop.
constexpr double kAsyncMainStopWait = 5.0;
constexpr double kLoopThreadStopWait = 5.0;
// With a check every 0.1 s, the wait for the shutdown state looks about 100 times before it gives
// up.
constexpr double kShutdownStateWait = 10.0;
constexpr double kShutdownStatePoll = 0.1;

}  // namespace

// With SIGPIPE ignored, writing to a connection that the peer has closed fails with EPIPE, which
// the writer can handle, instead of ending the process.
void block_manager_signals() {
  const sigset_t set = manager_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

// The collectors of the process. The loop thread adds the depots' collectors while `stop` on the
// main thread may be stopping them all: the list is read and changed only under its mutex, and a
// collector added after the stop is stopped at once.
struct Manager::Collectors {
  // These three are set in the Manager constructor, before the loop thread exists, and are not
  // changed by the start steps. That is why they need no lock, unlike the list below.
  std::shared_ptr<const metrics::MetricsRegistry> registry;
  std::optional<backend::mysql::MySQLSettings> database;
  std::shared_ptr<metrics::NodeMetricsCollector> node;

  // The stop flag and the list are handled under the same lock, so a collector cannot slip in
  // between: either `stop_all` finds it in the list or this method sees `stopped_`. A late
  // collector is still stored, and the start step still launches its main loop, but after `stop`
  // was called on it.
  void add(std::shared_ptr<metrics::MetricsCollector> collector) {
    const std::lock_guard lock(mutex_);
    if (stopped_) collector->stop();
    all_.push_back(std::move(collector));
  }
  // Returns a copy, so the caller can go through the collectors without holding the mutex while it
  // starts their tasks.
  std::vector<std::shared_ptr<metrics::MetricsCollector>> all() const {
    const std::lock_guard lock(mutex_);
    return all_;
  }
  void stop_all() {
    const std::lock_guard lock(mutex_);
    stopped_ = true;
    for (const auto& collector : all_) collector->stop();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<metrics::MetricsCollector>> all_;
  bool stopped_ = false;
};

// Members are built in the order of their declaration: `redis_` takes over the parameter first,
// and all later members must use `redis_`, as `redis` has been moved from. The callbacks given to
// the worker manager reach into `app_state_`, which is built after it, so they may be called only
// once construction has got that far.
Manager::Manager(std::unique_ptr<WorkerProcesses> processes, config::Config& config, redis::RedisAccess redis,
                 WorkerManagerTimes times, ManagerMetrics process_metrics)
    : config_(config),
      redis_(std::move(redis)),
      worker_manager_(std::move(processes), [&config] { return worker_manager_settings_from_config(config); },
                      std::move(times),
                      {.waiter = [this](double seconds, bool stop_ends_wait) { wait(seconds, stop_ends_wait); },
                       .init_logging = [this] { logging::init_logging(config_, redis_, config_.get_string("log_mode")); },
                       .app_state_type = [this] { return std::string(app_state_.app_state()->type_text()); }}),
      app_state_(redis_, config_.get_string("node_name"), appstate::bus_event_sender(messagebus::Transport(redis_))),
      configserver_(config_.get_server_role() == "configserver"),
      async_main_stopped_future_(async_main_stopped_.get_future().share()),
      loop_ended_future_(loop_ended_.get_future().share()),
      collectors_(std::make_unique<Collectors>()) {
  collectors_->registry =
      process_metrics.registry ? std::move(process_metrics.registry) : metrics::make_metrics_registry(config_, redis_);
  if (configserver_) collectors_->database = std::move(process_metrics.database);
  collectors_->node = std::make_shared<metrics::NodeMetricsCollector>(
      metrics::CollectorSettings{redis_, collectors_->registry, config_.get_bool("collect_metrics"), configserver_},
      config_.get_string("node_name"));
  collectors_->add(collectors_->node);
  // Starting these at the present time puts the first certificate, Redis and health checks a full
  // interval after the start. `last_file_cleanup_` is left at 0, so the file store is cleaned in
  // the first maintenance pass.
  const double now = now_seconds();
  last_cert_check_ = now;
  last_redis_check_ = now;
  last_health_check_ = now;
  // The first maintenance pass cleans the bus up (after the full clean-up of the start steps).
  last_messagebus_cleanup_ = 0;
  add_default_start_steps();
  if (config_.get_server_role() == "depotserver") service_client_ = backend::get_service_client("manager");
}

Manager::~Manager() {
  // Destroying a std::thread that is still joinable ends the process through std::terminate. `run`
  // has normally joined or detached it already, so this matters when `run` was left in another
  // way.
  if (loop_thread_.joinable()) loop_thread_.detach();
  if (signal_fd_ >= 0) ::close(signal_fd_);
}

// The order of the steps counts. On a configuration server the first five come before the workers:
// the collectors step is not marked, but it stands before marked ones and so has to finish as
// well. On other roles nothing here is marked, and the workers need not wait for the collectors.
void Manager::add_default_start_steps() {
  start_steps_.push_back({"metrics collectors", [this]() -> asio::awaitable<void> {
                            auto executor = co_await asio::this_coro::executor;
                            if (collectors_->database) collectors_->node->read_database(*collectors_->database, loop_pool_);
                            // A configuration server collects for each depot it knows now; depots added
                            // later get theirs at the next start.
                            if (configserver_ && depot_ids) {
                              try {
                                // The copy is moved into the pool call, which leaves `depot_ids`
                                // itself intact.
                                std::function<std::vector<std::string>()> read = depot_ids;
                                const auto ids = co_await kelm::async::run_blocking(loop_pool_, std::move(read));
                                for (const auto& id : ids) {
                                  collectors_->add(std::make_shared<metrics::DepotMetricsCollector>(
                                      metrics::CollectorSettings{redis_, collectors_->registry, config_.get_bool("collect_metrics"), configserver_}, id));
                                }
                              } catch (const std::exception& error) {
                                log().error("Failed to get depot ids: {}", error.what());
                              }
                            }
                            // The task name is a key: at the end of `async_main` the tasks are
                            // picked out by "metrics_collector" to be cancelled. A task under
                            // another name would go on running and keep the event loop from
                            // ending.
                            for (const auto& collector : collectors_->all()) {
                              kelm::async::create_background_task(collector->main_loop(), executor, "metrics_collector");
                            }
                          }});
  if (!configserver_) return;
  start_steps_.push_back({"delete check-cache locks", [this]() -> asio::awaitable<void> {
                            std::vector<std::string> names{"check-cache"};
                            co_await redis::async_delete_locks(redis_, std::move(names));
                          }, true});
  start_steps_.push_back({"clear rpc cache", [this]() -> asio::awaitable<void> {
                            std::string key = redis_.key("rpccache");
                            auto client = co_await redis_.async_client();
                            co_await redis::async_delete_recursively(client, std::move(key));
                          }, true});
  start_steps_.push_back({"messagebus cleanup", [this]() -> asio::awaitable<void> {
                            messagebus::HostIdsFunction ids = bus_host_ids();
                            co_await messagebus::messagebus_cleanup(messagebus::Transport(redis::RedisAccess(*redis::redis_settings())), true, std::move(ids));
                          }, true});
  start_steps_.push_back({"reset redis statistics", [this]() -> asio::awaitable<void> {
                            auto client = co_await redis_.async_client();
                            co_await client.command("CONFIG", "RESETSTAT");
                          }, true});
  start_steps_.push_back({"app state manager", [this]() -> asio::awaitable<void> {
                            auto executor = co_await asio::this_coro::executor;
                            // The executor must be set before the task below is created.
                            // `loop_pool_` has no value until the loop thread sets it, so this
                            // cannot be done in the constructor. The task is not awaited: the step
                            // ends at once and the next one follows while the task runs on.
                            app_state_.blocking_executor = loop_pool_;
                            std::vector<application::AppState> initial{initial_app_state()};
                            kelm::async::create_background_task(
                                app_state_.app_state_manager_task(true, std::move(initial)), executor,
                                "app_state_manager");
                          }});
  if (!config_.get_bool("zeroconf")) return;
  // A failing announcement is no reason to hold up the start or the stop.
  start_steps_.push_back({"zeroconf", [this]() -> asio::awaitable<void> {
                            try {
                              co_await zeroconf::register_kelm_services(
                                  zeroconf::AnnouncementSettings::from_config(config_), loop_pool_);
                            } catch (const std::exception& error) {
                              log().log_exception(kelm::logging::ERROR, std::current_exception(),
                                                  "Failed to register KELM service via zeroconf: {}", error.what());
                            }
                          }});
  // End steps run while the pool still exists, since `run_loop_thread` joins it after the loop has
  // returned.
  end_steps_.push_back({"zeroconf", [this]() -> asio::awaitable<void> {
                          try {
                            co_await zeroconf::unregister_kelm_services(loop_pool_);
                          } catch (const std::exception& error) {
                            log().log_exception(kelm::logging::ERROR, std::current_exception(),
                                                "Failed to unregister KELM service via zeroconf: {}", error.what());
                          }
                        }});
}

// Anything but a list, such as false, gives the normal state. A list gives maintenance mode with
// those addresses exempt, plus the IPv4 and IPv6 loopback: one configured address makes three
// exceptions, and an empty list makes two, so local access still works.
application::AppState Manager::initial_app_state() const {
  // Option maintenance: false when not given, else its list of addresses (possibly empty).
  const kelm::types::Value maintenance = config_.get("maintenance");
  if (!maintenance.is_list()) return application::AppState::normal();
  kelm::types::List exceptions = maintenance.as_list();
  exceptions.emplace_back("127.0.0.1/32");
  exceptions.emplace_back("::1/128");
  return application::AppState::maintenance(application::kDefaultRetryAfter,
                                            std::string(application::kDefaultMaintenanceMessage),
                                            kelm::types::Value(std::move(exceptions)));
}

void Manager::dispatch_signals() {
  signalfd_siginfo info{};
  // The descriptor does not block, so the loop empties it and ends when a read brings no full
  // record. A handler may itself call `wait` and so come back here; the nested call then reads the
  // signals that are still queued.
  while (::read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    const int number = static_cast<int>(info.ssi_signo);
    // SIGCHLD only wakes the wait; the supervision tests liveness itself.
    if (number != SIGCHLD) signal_handler(number);
  }
}

// Sleeps for `seconds` while handling signals as they arrive; a handled signal does not end the
// wait, which goes on for the time that is left. With `stop_ends_wait` the stop event ends it
// early.
void Manager::wait(double seconds, bool stop_ends_wait) {
  StopEvent& stop = worker_manager_.stop_event();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    if (stop_ends_wait && stop.is_set()) return;
    const auto remaining = std::chrono::duration<double, std::milli>(deadline - std::chrono::steady_clock::now()).count();
    if (remaining <= 0) return;
    pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
    // Without `stop_ends_wait` the stop descriptor is left out. Once set it stays readable, poll
    // would return at once each time, and the loop would spin until the deadline.
    const nfds_t count = stop_ends_wait ? 2 : 1;
    // Adding 0.999 rounds up to whole milliseconds: 0.2 ms left becomes 1, while 100 stays 100.
    // Cutting the fraction off would give 0 and a busy loop in the last millisecond. Without a
    // signal descriptor the count is 0 and poll merely sleeps.
    const int rc = ::poll(fds, signal_fd_ >= 0 ? count : 0, static_cast<int>(remaining + 0.999));
    if (rc > 0 && (fds[0].revents & POLLIN) != 0) dispatch_signals();
  }
}

void Manager::signal_handler(int signal_number) {
  log().info("Manager process {} received signal {}", pid_, signal_number);
  if (signal_number == SIGHUP) {
    // `last_reload_` holds whole seconds. After a reload at 100.9 it is 100, so with a gap of 2.0
    // a SIGHUP at 101.8 is dropped and one at 102.1 is taken.
    if (now_seconds() - static_cast<double>(last_reload_) > reload_gap) reload();
    return;
  }
  if (signal_number == SIGINT || signal_number == SIGTERM) {
    // The first signal finds `stop_under_way_` false and asks for an orderly stop; the second
    // finds it true and forces it. After that further signals change nothing.
    if (force_stop_) return;
    stop(stop_under_way_);
  }
}

void Manager::reload() {
  // Taken before the work starts, so the time that the reload needs counts towards the gap. The
  // options must be read again before logging is set up, as `log_mode` comes from them.
  last_reload_ = static_cast<std::int64_t>(now_seconds());
  log().notice("Manager process {} reloading", pid_);
  config_.reload();
  logging::init_logging(config_, redis_, config_.get_string("log_mode"));
  utils::log_config(config_);
  worker_manager_.reload();
}

void Manager::run() {
  log().info("Manager starting");
  stop_flag_ = false;
  pid_ = ::getpid();
  last_reload_ = static_cast<std::int64_t>(now_seconds());
  // A signal descriptor delivers only what is blocked. Doing this before the loop thread starts
  // lets that thread inherit the mask, so the signals are left to the descriptor.
  const sigset_t set = manager_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Non-blocking because `dispatch_signals` reads until nothing is left; otherwise its last read
  // would hang the main thread. Close-on-exec keeps the descriptor out of programs started by the
  // manager.
  signal_fd_ = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signal_fd_ < 0) {
    log().error("Failed to create the signal descriptor");
    return;
  }
  if (service_client_) {
    kelm::client::Messagebus& messagebus = service_client_->messagebus();
    // The listener is registered before the connection is made, so it is in place when the first
    // message arrives.
    messagebus_listener_ = std::make_shared<DepotserverManagerMessagebusListener>(&messagebus);
    messagebus.register_messagebus_listener(messagebus_listener_);
    service_client_->connect_messagebus();
  }
  settle_initial_app_state();
  // `get_future` throws when called twice on one promise, so `run` can get past this point once
  // per object.
  std::future<void> workers_may_start = workers_may_start_.get_future();
  loop_thread_ = std::thread([this] { run_loop_thread(); });
  // A step that hangs does not keep the workers from starting for good.
  workers_may_start.wait_for(std::chrono::seconds(60));
  try {
    worker_manager_.run();
  } catch (const std::exception& error) {
    log().exception("Manager supervision failed: {}", error.what());
    stop(true);
  }
  // A failed start-up window stops the workers but not the manager: end the loop thread too.
  if (!stop_under_way_) {
    stop_flag_ = true;
    collectors_->stop_all();
    loop_ended_future_.wait_for(std::chrono::duration<double>(kAsyncMainStopWait + kLoopThreadStopWait));
  }
  if (loop_thread_.joinable()) {
    // The future is tested without waiting. When it is ready, the loop and the pool are gone and
    // the join returns almost at once; a thread that is still busy is detached, so that it cannot
    // hold up the end of the process.
    if (loop_ended_future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      loop_thread_.join();
    } else {
      loop_thread_.detach();
    }
  }
}

// Runs on the main thread before the loop thread and the workers start. Only a lock time-out leads
// to another try, and only before the deadline; any other error is logged and the start goes on
// without the state having been stored.
void Manager::settle_initial_app_state() {
  if (!configserver_) return;
  // A backup or restore killed on the way left its lock and perhaps its maintenance mode.
  try {
    appstate::end_orphaned_operations(app_state_.redis());
  } catch (const std::exception& error) {
    log().error("Failed to end the operations of processes that are gone: {}", error.what());
  }
  // A lock left by a process that died expires after its time-out: until then the store is tried
  // again, each try waiting for the lock itself.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(
                                                              application::kAppStateLockTimeout +
                                                              application::kAppStateLockAcquireTimeout);
  for (;;) {
    try {
      const auto state = app_state_.store_initial_app_state({initial_app_state()});
      log().info("Initial app state: {}", state.to_string());
      return;
    } catch (const kelm::exceptions::LockTimeoutError& error) {
      if (std::chrono::steady_clock::now() < deadline) continue;
      log().error("Failed to set the initial app state: {}", error.what());
      return;
    } catch (const std::exception& error) {
      log().error("Failed to set the initial app state: {}", error.what());
      return;
    }
  }
}

void Manager::stop(bool force) {
  // Remembers whether this call is nested in an earlier one. Example on a configuration server:
  // the first SIGTERM runs `stop(false)` and waits for the shutdown state; a second one arrives in
  // that wait and runs `stop(true)`, which stops everything and returns. The outer call then finds
  // `force_stop_` set and skips to the waits.
  const bool already = stop_under_way_;
  stop_under_way_ = true;
  if (configserver_ && !already && !force) {
    try {
      app_state_.set_app_state(application::AppState::shutdown(), std::nullopt);
      wait_for_shutdown_state();
    } catch (const application::AppStateTimeoutError& error) {
      log().error("Timeout while setting app state to shutdown: {}", error.what());
    } catch (const kelm::exceptions::LockTimeoutError& error) {
      log().error("Timeout while setting app state to shutdown: {}", error.what());
    } catch (const std::exception& error) {
      log().log_exception(kelm::logging::ERROR, std::current_exception(), "Failed to set app state to shutdown: {}",
                          error.what());
    }
  }
  // A second signal while waiting for the shutdown state has forced the stop meanwhile: only the
  // waits for the loop thread are left.
  const bool forced_meanwhile = force_stop_ && !force;
  if (!forced_meanwhile) {
    // The shutdown state is set through Redis, so it has to come before the waits for connections
    // are ended here. The flag goes first, so that `async_main` starts no further pass while the
    // workers are being stopped.
    stop_flag_ = true;
    if (force) force_stop_ = true;
    log().notice("Manager stopping force={}", flag_text(force));
    // Nothing of a stopping manager waits for a Redis that does not come.
    redis::stop_connection_waits();
    collectors_->stop_all();
    worker_manager_.stop(force);
    if (service_client_) service_client_->disconnect();
  }
  // The outermost call does the waiting. A nested one would otherwise add up to 10 seconds before
  // the outer call could continue.
  if (already) return;
  const auto main_wait = std::chrono::duration<double>(kAsyncMainStopWait);
  // An idle `async_main` sees the flag within about a second, but a maintenance job already
  // running has to finish first, and that can use up this limit.
  if (async_main_stopped_future_.wait_for(main_wait) != std::future_status::ready) {
    log().warning("Timed out waiting for the manager's event loop to stop");
  }
  loop_ended_future_.wait_for(std::chrono::duration<double>(kLoopThreadStopWait));
}

void Manager::wait_for_shutdown_state() {
  const auto start = std::chrono::steady_clock::now();
  // Signals are taken meanwhile, so that a second one forces the stop at once.
  while (!force_stop_) {
    const auto current = app_state_.app_state();
    // Both parts are needed: the state can already read shutdown while the change is not yet
    // accomplished.
    if (current->type == application::AppStateType::shutdown && current->accomplished) return;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (elapsed >= kShutdownStateWait) {
      throw application::AppStateTimeoutError(fmt::format(
          "Timed out after {:.2f} seconds while waiting for app state 'shutdown' to be accomplished", elapsed));
    }
    // Passing false matters: a stop event that is already set would end each wait at once and turn
    // this poll into a busy loop.
    wait(kShutdownStatePoll, false);
  }
}

// Linux limits thread names to 15 characters, which is why the last letter is missing; a longer
// name would be refused and not set. The inner block destroys the loop and the pool before the
// promise is fulfilled, so `loop_ended_` means that both are gone.
void Manager::run_loop_thread() {
  ::pthread_setname_np(::pthread_self(), "ManagerAsyncLoo");
  {
    asio::io_context loop(1);
    asio::thread_pool pool(8);
    asio::co_spawn(loop, async_main(), [](std::exception_ptr error) {
      if (!error) return;
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        log().error("Manager event loop failed: {}", e.what());
      }
    });
    // `co_spawn` has only queued `async_main`; it first runs inside `loop.run()`. Setting the pool
    // in between is therefore early enough for the first step, and it must not move below the run.
    loop_pool_ = pool.get_executor();
    loop.run();
    pool.join();
  }
  loop_ended_.set_value();
}

asio::awaitable<void> Manager::async_main() {
  // Becomes the index after the last marked step, or 0 when none is marked. With the default steps
  // of a configuration server the marked ones are 1 to 4, which gives 5: the workers are released
  // after step 4 and before the application-state task starts.
  std::size_t before_workers = 0;
  for (std::size_t i = 0; i < start_steps_.size(); ++i) {
    if (start_steps_[i].before_workers) before_workers = i + 1;
  }
  // Runs one round past the last step, so the promise is also fulfilled when the very last step is
  // a marked one.
  for (std::size_t i = 0; i <= start_steps_.size(); ++i) {
    if (i == before_workers) workers_may_start_.set_value();
    if (i == start_steps_.size()) break;
    // A reference into the vector, held across the suspension, and the running coroutine uses the
    // captures stored in the step. Adding steps while this loop runs could move them away, which
    // is why the list must be complete before `run`.
    const LoopStep& step = start_steps_[i];
    try {
      co_await step.run();
    } catch (const std::exception& error) {
      log().error("Manager start step '{}' failed: {}", step.name, error.what());
    }
  }
  if (remove_unfinished_uploads) {
    auto removal = remove_unfinished_uploads;
    try {
      co_await kelm::async::run_blocking(loop_pool_, removal);
    } catch (const std::exception& error) {
      log().error("Failed to remove unfinished uploads: {}", error.what());
    }
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!stop_flag_) {
    try {
      co_await maintenance_pass();
    } catch (const std::exception& error) {
      log().exception("Maintenance pass failed: {}", error.what());
    }
    // The pause is cut into one-second waits so that a stop is noticed quickly. Fractions are
    // dropped: 2.7 pauses for 2 seconds, and a value below 1 does not pause at all.
    for (int i = 0; i < static_cast<int>(maintenance_times.pass_pause) && !stop_flag_; ++i) {
      timer.expires_after(std::chrono::seconds(1));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  app_state_.stop_app_state_manager_task(false);
  for (const auto& step : end_steps_) {
    try {
      co_await step.run();
    } catch (const std::exception& error) {
      log().error("Manager end step '{}' failed: {}", step.name, error.what());
    }
  }
  // The event loop returns once no work is left, so the collectors' tasks have to be cancelled for
  // the thread to end.
  for (const auto& task : kelm::async::background_tasks()) {
    if (task->name() == "metrics_collector") task->cancel();
  }
  async_main_stopped_.set_value();
}

messagebus::HostIdsFunction Manager::bus_host_ids() {
  if (!host_ids) return {};
  return [this]() -> asio::awaitable<std::vector<std::string>> {
    std::function<std::vector<std::string>()> read = host_ids;
    co_return co_await kelm::async::run_blocking(loop_pool_, std::move(read));
  };
}

// `now` is read once, and each job compares it with its own last time. The orphan, certificate and
// file jobs catch their errors here. An error in a later job leaves the pass and is logged by
// `async_main`; as its last time was not moved on, the job is due again in the next pass.
asio::awaitable<void> Manager::maintenance_pass() {
  const auto& config = config_;
  const double now = now_seconds();
  if (configserver_) {
    // A backup or restore killed on the way would keep its lock and maintenance mode until the
    // lock expires, half a day later: each pass ends those of owners that are gone.
    auto end_orphans = [redis = app_state_.redis()] { (void)appstate::end_orphaned_operations(redis); };
    try {
      co_await kelm::async::run_blocking(loop_pool_, std::move(end_orphans));
    } catch (const std::exception& error) {
      log().error("Failed to end the operations of processes that are gone: {}", error.what());
    }
  }
  if (now - last_cert_check_ > config.get_double("ssl_server_cert_check_interval")) {
    // A failed pass is tried again at the next check; the workers keep their certificate.
    try {
      if (setup_ssl) {
        auto pass = setup_ssl;
        if (co_await kelm::async::run_blocking(loop_pool_, std::move(pass))) {
          log().notice("Server certificate changed, restarting all workers");
          worker_manager_.restart_workers();
        }
      }
    } catch (const std::exception& error) {
      log().error("Failed to setup SSL: {}", error.what());
    }
    last_cert_check_ = now_seconds();
  }
  if (now - last_file_cleanup_ > maintenance_times.file_storage_cleanup) {
    // A store that cannot be cleaned is tried again in an hour; the rest of the pass goes on.
    std::exception_ptr failure;
    if (cleanup_file_storage) {
      auto cleanup = cleanup_file_storage;
      try {
        co_await kelm::async::run_blocking(loop_pool_, cleanup);
      } catch (...) {
        failure = std::current_exception();
      }
    }
    if (failure) log().log_exception(kelm::logging::ERROR, failure, "File storage cleanup failed");
    last_file_cleanup_ = now;
  }
  if (now - last_redis_check_ > maintenance_times.redis_check) {
    auto client = co_await redis_.async_client();
    const auto info = co_await redis::async_get_redis_info(client);
    // A reply without this map, or an entry without a numeric memory value, is passed over without
    // a warning.
    if (const auto* key_info = info.find("key_info"); key_info && key_info->is_map()) {
      for (const auto& [type, entry] : key_info->as_map()) {
        const auto* memory = entry.find("memory");
        if (memory && memory->is_number() && memory->as_double() > kRedisMemoryWarning) {
          log().warning("High redis memory usage for '{}': {}", type, kelm::types::repr(entry));
        }
      }
    }
    last_redis_check_ = now_seconds();
  }
  if (now - last_health_check_ > config.get_double("health_check_interval")) {
    auto run_checks = [this] {
      log().notice("Running scheduled health check");
      // Only the cache is refreshed; the results are not needed here.
      if (health_check) health_check();
    };
    co_await kelm::async::run_blocking(loop_pool_, run_checks);
    // Uses the time at the start of the pass, so the run time of the health check counts towards
    // the next interval.
    last_health_check_ = now;
  }
  if (configserver_ && now - last_messagebus_cleanup_ > maintenance_times.messagebus_cleanup) {
    messagebus::HostIdsFunction ids = bus_host_ids();
    // The flag is false here and true in the start step: the full clean-up belongs to the time
    // before the workers start, as they are using the bus by now.
    co_await messagebus::messagebus_cleanup(messagebus::Transport(redis::RedisAccess(*redis::redis_settings())), false, std::move(ids));
    last_messagebus_cleanup_ = now_seconds();
  }
}

}  // namespace vozarerid::manager
