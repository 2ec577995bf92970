#pragma once
// The application-state manager of one process (worker, manager, a process that only sets the
// state): keeps `app_state()` in line with the state stored in Redis and calls the registered
// handlers on a change. In manager mode it also marks pending states accomplished once every
// worker record shows them, and announces each change with the event "app_state_changed".
//
// The process builds it once and hands in its collaborators: its Redis handle (keys behind the
// handle's prefix), its node name (the sender "service_node:<node>") and where events go.
// `app_state()`, `wait_for_app_state`, `set_app_state` and `stop_app_state_manager_task` may be
// called from any thread; the rest runs on the state manager's event loop.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/messagebus/message.hpp"
#include "server/application/app_state.hpp"
#include "server/messagebus/redis_transport.hpp"
#include "server/redis/redis_access.hpp"

namespace vozarerid::appstate {

using application::AppState;
using AppStateHandler = std::function<boost::asio::awaitable<void>(const AppState&)>;
using BlockingAppStateHandler = std::function<void(const AppState&)>;
// Where the state manager's events go; `bus_event_sender` is the message bus.
using EventSender = std::function<boost::asio::awaitable<void>(kelm::messagebus::Message)>;

// Sends each event to its channel on the message bus.
EventSender bus_event_sender(messagebus::Transport bus);

// "<redis-prefix>:state:application:app_state".
std::string app_state_key(const redis::RedisAccess& redis);
// "<redis-prefix>:state:workers:".
std::string worker_state_key_prefix(const redis::RedisAccess& redis);

// SET of the stored form (MessagePack map), no expiry; the caller holds the lock "app-state".
void store_app_state_in_redis(const redis::RedisAccess& redis, const AppState& state);
boost::asio::awaitable<void> async_store_app_state_in_redis(redis::RedisAccess redis, AppState state);
// The stored state, or none (nothing stored, or undecodable: logged). With `update_accomplished`
// under the lock, a pending state that every worker record under the prefix shows (or that no
// record contradicts because there is none) is marked accomplished and stored.
boost::asio::awaitable<std::optional<AppState>> load_app_state_from_redis(redis::RedisAccess redis,
                                                                          bool update_accomplished = false);
// The event "app_state_changed" on "event:app_state_changed", sent by "service_node:<node>".
kelm::messagebus::Message app_state_changed_event(const AppState& old_state, const AppState& state,
                                                  std::string_view node_name);

class AppStateManager {
 public:
  // std::invalid_argument for an empty node name or a missing event sender.
  AppStateManager(redis::RedisAccess redis, std::string node_name, EventSender send_event);
  AppStateManager(const AppStateManager&) = delete;
  AppStateManager& operator=(const AppStateManager&) = delete;

  const redis::RedisAccess& redis() const { return redis_; }
  const std::string& node_name() const { return node_name_; }

  // This process's application state: StartupState (pending) until the state manager loads one.
  std::shared_ptr<const AppState> app_state() const { return app_state_.load(); }
  // Handlers get every new state, one after the other, on the state manager's loop; blocking ones
  // run on `blocking_executor` (inline when it is unset). Register before the state manager runs.
  void register_app_state_handler(AppStateHandler handler);
  void register_blocking_app_state_handler(BlockingAppStateHandler handler);
  boost::asio::any_io_executor blocking_executor;

  // Stores the state pending under the lock "app-state" (redis::LockTimeoutError "Failed to
  // acquire app-state lock in 2.00 seconds"), has this process's state manager take it up at once
  // rather than after its interval and, with a positive wait, waits for it to be accomplished.
  // The blocking form is for threads without an event loop; on a loop use the coroutine.
  void set_app_state(AppState state, std::optional<double> wait_accomplished = 30.0) const;
  boost::asio::awaitable<void> async_set_app_state(AppState state, std::optional<double> wait_accomplished = 30.0) const;
  // Returns once this process's current state has the type of `state` and is accomplished, told
  // by the state manager when its state changes; AppStateTimeoutError after `timeout` seconds (0:
  // no limit). Needs this process's state manager running.
  void wait_for_app_state(const AppState& state, double timeout = 0) const;
  boost::asio::awaitable<void> async_wait_for_app_state(AppState state, double timeout = 0) const;

  // Follows the stored state every `app_state_interval` until stopped (or the stored state is
  // shutdown and accomplished). In manager mode it first makes one of `init_app_states` the
  // stored state (the first one unless the stored type is among them), marks pending states
  // accomplished once every worker record shows them, announces each change, and stores the
  // current state again when the stored one has vanished. `initialized`
  // is called whenever a stored state was loaded. A cycle that fails is logged; the last known
  // state stays.
  boost::asio::awaitable<void> app_state_manager_task(bool manager_mode = false,
                                                      std::vector<AppState> init_app_states = {},
                                                      std::function<void()> initialized = {});
  // Step one of the manager-mode state manager on its own, blocking, for a manager that must
  // settle the state before its workers start (they would otherwise act on what an earlier run
  // left): under the lock, keeps the stored state when its type is among `init_app_states`, else
  // stores the first of them; that state becomes the current one and is returned. The lock's
  // LockTimeoutError and Redis errors pass on. Not while the state manager runs.
  AppState store_initial_app_state(const std::vector<AppState>& init_app_states);
  // Any thread: asks the state manager to stop; with `wait` waits up to 5 s for it.
  void stop_app_state_manager_task(bool wait = false);
  std::chrono::milliseconds app_state_interval{3000};

 private:
  boost::asio::awaitable<void> call_app_state_handlers(const AppState& state);
  // Stores `state` again when no state is stored (Redis lost its data), under the lock.
  boost::asio::awaitable<void> restore_app_state(AppState state);
  // Any thread: the state manager's next cycle runs now (its sleep is cut short).
  void wake_state_manager() const;
  // Makes `state` this process's current state and tells the waiters.
  void make_current(const AppState& state);

  redis::RedisAccess redis_;
  std::string node_name_;
  EventSender send_event_;
  std::atomic<std::shared_ptr<const AppState>> app_state_;
  std::vector<std::variant<AppStateHandler, BlockingAppStateHandler>> app_state_handlers_;
  std::atomic<bool> state_manager_stop_{false};
  mutable std::mutex state_manager_mutex_;
  std::condition_variable state_manager_stopped_cv_;
  bool state_manager_stopped_ = true;
  // Signalled (under state_manager_mutex_) whenever the current state changes.
  mutable std::condition_variable state_changed_cv_;
  // Set while the state manager runs: cuts its sleep short. `woken_` keeps a wake that comes
  // during a cycle for the sleep after it.
  std::function<void()> wake_;
  mutable std::atomic<bool> woken_{false};
};

}  // namespace vozarerid::appstate
