/*
 * Keeps the application state of this process in step with the one stored in redis. Setters write
 * the wanted state under a redis lock and wake the manager task; the task loads the key, makes the
 * result current and calls the handlers. In manager mode it also chooses the initial state, marks
 * a state accomplished once the workers show it, announces changes and restores a lost key.
 * Waiters look at the state held in this process, so they depend on the task running.
 * `state_manager_mutex_` guards the wake function and the stopped flag, and changes of the current
 * state are made under it.
 */
#include "server/appstate/app_state_manager.hpp"

#include <algorithm>
#include <stdexcept>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/async/run_blocking.hpp"
#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/utils/msgpack.hpp"
#include "server/messagebus/identities.hpp"
#include "server/messagebus/redis_transport.hpp"
#include "server/redis/client.hpp"
#include "server/redis/lock.hpp"
#include "server/redis/operations.hpp"

namespace vozarerid::appstate {

namespace asio = boost::asio;
using application::AppStateTimeoutError;
using application::AppStateType;
using application::kAppStateLockAcquireTimeout;
using application::kAppStateLockName;
using application::kAppStateLockTimeout;
using kelm::exceptions::ValueError;
using kelm::types::Map;
using kelm::types::Value;

namespace {

kelm::logging::KELMLogger& state_log() { return kelm::logging::get_logger("vozarerid.application"); }

// Waiters on a loop look at the current state this often; blocking waiters are told of changes.
constexpr auto kAppStateWaitStep = std::chrono::milliseconds(20);
constexpr auto kStateManagerStopWait = std::chrono::seconds(5);
// The state manager's sleep is cut into steps so that a stop takes effect soon.
constexpr auto kStateManagerSleepStep = std::chrono::milliseconds(100);

// Compares the type alone and takes `accomplished` from the current state. The flag in `wanted` is
// ignored, as the setters clear it before they wait.
bool reached(const AppState& current, const AppState& wanted) {
  return current.type == wanted.type && current.accomplished;
}

// Reports the time really waited, which can exceed the time-out by up to one waiting step.
[[noreturn]] void throw_wait_timeout(double elapsed, const AppState& state) {
  throw AppStateTimeoutError(fmt::format("Timed out after {:.2f} seconds while waiting for app state {} to be accomplished",
                                         elapsed, kelm::types::quote(state.type_text())));
}

// The counterpart of `stored_state_of`: a msgpack map made from the state's dictionary.
std::string encoded(const AppState& state) { return kelm::utils::msgpack_encode(Value(state.to_dict())); }

// The state of the reply to a GET of the key; none for no value or an undecodable one (logged).
std::optional<AppState> stored_state_of(const redis::Reply& reply) {
  if (!reply.is_string()) return std::nullopt;
  try {
    const Value value = kelm::utils::msgpack_decode(reply.str);
    if (!value.is_map()) throw ValueError("Stored app state is no map");
    return AppState::from_dict(value.as_map());
  } catch (const std::exception& error) {
    // An undecodable value counts as a missing one from here on, so a task in manager mode may
    // overwrite it through `restore_app_state`.
    state_log().exception("Failed to read app state from redis: {}", error.what());
  }
  return std::nullopt;
}

// Holds `redis` by reference across its suspensions, so callers must await it while their own copy
// is alive.
asio::awaitable<std::optional<AppState>> load_stored_state(const redis::RedisAccess& redis) {
  auto client = co_await redis.async_client();
  redis::Command get("GET", app_state_key(redis));
  const redis::Reply reply = co_await client.call(std::move(get));
  co_return stored_state_of(reply);
}

// The initial state of a manager: the stored one when its type is among the initial ones, else
// the first initial state, which then has to be stored.
std::pair<AppState, bool> initial_state(const std::optional<AppState>& stored, const std::vector<AppState>& initial) {
  if (stored) {
    for (const auto& candidate : initial) {
      // Keeps the stored state whole, including its `accomplished` flag; the candidate only
      // supplies the type to compare.
      if (candidate.type == stored->type) return {*stored, false};
    }
  }
  // `initial` must not be empty. Both callers check that beforehand.
  return {initial.front(), true};
}

// Whether every worker record under the prefix shows the state's type (also when there is none).
asio::awaitable<bool> workers_show(const redis::RedisAccess& redis, const AppState& state) {
  auto client = co_await redis.async_client();
  // The prefix is escaped so that special characters in it match literally; only the final "*" is
  // a wildcard.
  std::string match = redis::escape_glob(worker_state_key_prefix(redis)) + "*";
  const std::vector<std::string> keys = co_await client.scan_keys(std::move(match), 1000);
  for (const auto& key : keys) {
    redis::Command read("HGET", key, "app_state");
    const redis::Reply recorded = co_await client.call(std::move(read));
    // A record without the field, or one gone since the scan, counts as not showing the state. One
    // such worker is enough to answer no.
    if (!recorded.is_string() || recorded.str != state.type_text()) co_return false;
  }
  co_return true;
}

}  // namespace

EventSender bus_event_sender(messagebus::Transport bus) {
  // The sender owns the bus, and the coroutine reaches it through the lambda. The sender must
  // therefore outlive a send in progress.
  return [bus = std::move(bus)](kelm::messagebus::Message message) -> asio::awaitable<void> {
    co_await bus.send_message(std::move(message));
  };
}

std::string app_state_key(const redis::RedisAccess& redis) { return redis.key("state") + ":application:app_state"; }

std::string worker_state_key_prefix(const redis::RedisAccess& redis) { return redis.key("state") + ":workers:"; }

// Takes no lock itself; `set_app_state` and `store_initial_app_state` hold the app state lock
// around it.
void store_app_state_in_redis(const redis::RedisAccess& redis, const AppState& state) {
  state_log().debug("Store app state: {}", state.to_string());
  redis.client().command("SET", app_state_key(redis), encoded(state));
}

asio::awaitable<void> async_store_app_state_in_redis(redis::RedisAccess redis, AppState state) {
  state_log().debug("Store app state: {}", state.to_string());
  redis::Command set("SET", app_state_key(redis), encoded(state));
  auto client = co_await redis.async_client();
  co_await client.call(std::move(set));
}

asio::awaitable<std::optional<AppState>> load_app_state_from_redis(redis::RedisAccess redis, bool update_accomplished) {
  // The plain read takes no lock, which lets `choose` and `restore` below call it while they
  // already hold the app state lock.
  if (!update_accomplished) co_return co_await load_stored_state(redis);
  auto scope = [&redis](const std::string&) -> asio::awaitable<std::optional<AppState>> {
    auto state = co_await load_stored_state(redis);
    if (!state || state->accomplished) co_return state;
    // The check and the write share one lock with the load. Otherwise a state set in between would
    // be overwritten by the older one now marked accomplished.
    const bool everywhere = co_await workers_show(redis, *state);
    if (everywhere) {
      state->accomplished = true;
      co_await async_store_app_state_in_redis(redis, *state);
    }
    co_return state;
  };
  std::string lock_name(kAppStateLockName);
  co_return co_await redis::async_redis_lock(redis, std::move(lock_name), kAppStateLockAcquireTimeout,
                                             kAppStateLockTimeout, scope);
}

kelm::messagebus::Message app_state_changed_event(const AppState& old_state, const AppState& state,
                                                  std::string_view node_name) {
  // Carries the old and the new state, so that receivers can judge the change without reading
  // redis.
  return kelm::messagebus::Message::create(
      kelm::messagebus::MessageType::EVENT,
      Map{{"sender", messagebus::get_user_id_for_service_node(node_name)},
          {"channel", "event:app_state_changed"},
          {"event", "app_state_changed"},
          {"data", Map{{"old_state", old_state.to_dict()}, {"state", state.to_dict()}}}});
}

AppStateManager::AppStateManager(redis::RedisAccess redis, std::string node_name, EventSender send_event)
    : redis_(std::move(redis)),
      node_name_(std::move(node_name)),
      send_event_(std::move(send_event)),
      app_state_(std::make_shared<const AppState>(AppState::startup())) {
  // Tests the members, since the parameters have been moved from by now.
  if (node_name_.empty()) throw std::invalid_argument("The app state manager needs the node name");
  if (!send_event_) throw std::invalid_argument("The app state manager needs an event sender");
}

// Handlers are called in the order of registration, both kinds in one list. The manager task walks
// that list without a lock, so register before starting it.
void AppStateManager::register_app_state_handler(AppStateHandler handler) {
  app_state_handlers_.emplace_back(std::move(handler));
}

void AppStateManager::register_blocking_app_state_handler(BlockingAppStateHandler handler) {
  app_state_handlers_.emplace_back(std::move(handler));
}

void AppStateManager::set_app_state(AppState state, std::optional<double> wait_accomplished) const {
  // A newly set state starts as not accomplished, whatever the caller passed; the task in manager
  // mode sets the flag later.
  state.accomplished = false;
  {
    // The block ends the lock before the wake and the wait. The manager needs the same lock to
    // mark the state accomplished, so waiting while holding it would stand in its way.
    redis::RedisLock lock(redis_, std::string(kAppStateLockName), kAppStateLockAcquireTimeout, kAppStateLockTimeout);
    store_app_state_in_redis(redis_, state);
  }
  wake_state_manager();
  // No value, zero or a negative one returns without waiting. The wait blocks the thread, so it
  // must not be the one that runs the manager task.
  if (wait_accomplished && *wait_accomplished > 0) wait_for_app_state(state, *wait_accomplished);
}

asio::awaitable<void> AppStateManager::async_set_app_state(AppState state, std::optional<double> wait_accomplished) const {
  state.accomplished = false;
  // Captures `state` by reference, which holds because this coroutine keeps it in its frame until
  // the lock call has finished.
  auto store = [this, &state](const std::string&) -> asio::awaitable<void> {
    co_await async_store_app_state_in_redis(redis_, state);
  };
  std::string lock_name(kAppStateLockName);
  co_await redis::async_redis_lock(redis_, std::move(lock_name), kAppStateLockAcquireTimeout, kAppStateLockTimeout,
                                   store);
  wake_state_manager();
  if (wait_accomplished && *wait_accomplished > 0) co_await async_wait_for_app_state(state, *wait_accomplished);
}

// A `timeout` of zero or less waits without limit here, whereas the setters do not call this
// function at all in that case.
void AppStateManager::wait_for_app_state(const AppState& state, double timeout) const {
  const auto start = std::chrono::steady_clock::now();
  // Held from the check to the wait. As `make_current` swaps the state under the same mutex, a
  // change cannot slip in between and go unnoticed.
  std::unique_lock lock(state_manager_mutex_);
  while (!reached(*app_state(), state)) {
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (timeout > 0 && elapsed >= timeout) throw_wait_timeout(elapsed, state);
    // Bounded, so that the time-out is checked while nothing changes.
    state_changed_cv_.wait_for(lock, std::chrono::seconds(1));
  }
}

void AppStateManager::wake_state_manager() const {
  // The flag covers a wake that comes while the task is busy: cancelling a timer nobody waits on
  // has no effect, but the flag makes the task skip its next sleep.
  woken_ = true;
  std::lock_guard lock(state_manager_mutex_);
  // Empty before the task starts and after it has ended.
  if (wake_) wake_();
}

void AppStateManager::make_current(const AppState& state) {
  {
    std::lock_guard lock(state_manager_mutex_);
    app_state_.store(std::make_shared<const AppState>(state));
  }
  // Notified after the mutex is released, so that woken waiters can take it at once.
  state_changed_cv_.notify_all();
}

// Polls with a timer, because waiting on the condition variable would block the event loop and
// everything else running on it.
asio::awaitable<void> AppStateManager::async_wait_for_app_state(AppState state, double timeout) const {
  const auto start = std::chrono::steady_clock::now();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!reached(*app_state(), state)) {
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (timeout > 0 && elapsed >= timeout) throw_wait_timeout(elapsed, state);
    timer.expires_after(kAppStateWaitStep);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> AppStateManager::call_app_state_handlers(const AppState& state) {
  for (auto& handler : app_state_handlers_) {
    // One try per handler: a failing one is logged and the next ones still run.
    try {
      if (auto* async_handler = std::get_if<AppStateHandler>(&handler)) {
        co_await (*async_handler)(state);
        continue;
      }
      auto& blocking = std::get<BlockingAppStateHandler>(handler);
      state_log().debug("Calling app state handler: {}", state.to_string());
      if (blocking_executor) {
        // The references stay valid because this coroutine is suspended until the job is done.
        auto job = [&blocking, &state] { blocking(state); };
        co_await kelm::async::run_blocking(blocking_executor, job);
      } else {
        // Without an executor the handler runs on the event loop and holds it up until it returns.
        blocking(state);
      }
    } catch (const std::exception& error) {
      state_log().exception("App state handler failed for {}: {}", state.to_string(), error.what());
    }
  }
}

asio::awaitable<void> AppStateManager::app_state_manager_task(bool manager_mode, std::vector<AppState> init_app_states,
                                                              std::function<void()> initialized) {
  const auto executor = co_await asio::this_coro::executor;
  // Shared with the wake, which may be posted to the loop after this task has ended.
  const auto timer = std::make_shared<asio::steady_timer>(executor);
  {
    std::lock_guard lock(state_manager_mutex_);
    state_manager_stopped_ = false;
    // A wake may come from another thread, and a timer must not be used from several threads at
    // once, so the cancel is posted to the task's own executor.
    wake_ = [executor, weak = std::weak_ptr<asio::steady_timer>(timer)] {
      asio::post(executor, [weak] {
        if (const auto sleeping = weak.lock()) sleeping->cancel();
      });
    };
  }
  // Cleared at the start so that the task can be run again after a stop.
  state_manager_stop_ = false;

  if (manager_mode && !init_app_states.empty()) {
    // Reading and storing under one lock makes managers that start together agree: the second
    // finds what the first stored.
    auto choose = [this, &init_app_states](const std::string&) -> asio::awaitable<AppState> {
      const std::optional<AppState> stored = co_await load_app_state_from_redis(redis_, false);
      auto [state, store] = initial_state(stored, init_app_states);
      if (store) co_await async_store_app_state_in_redis(redis_, state);
      co_return state;
    };
    try {
      std::string lock_name(kAppStateLockName);
      const AppState initial =
          co_await redis::async_redis_lock(redis_, std::move(lock_name), kAppStateLockAcquireTimeout,
                                           kAppStateLockTimeout, choose);
      // Made current before the first cycle, which then finds no difference and neither announces
      // it nor calls handlers, unless the stored state has changed meanwhile.
      make_current(initial);
    } catch (const std::exception& error) {
      state_log().error("Failed to set the initial app state: {}", error.what());
    }
  }

  while (!state_manager_stop_) {
    // Cleared before the load, not after it: a wake during the cycle stays set and leads straight
    // to another cycle.
    woken_ = false;
    try {
      const auto previous = app_state();
      const std::optional<AppState> loaded = co_await load_app_state_from_redis(redis_, manager_mode);
      // `startup` is what the constructor sets, so at that point there is no known state worth
      // restoring. After a restore `loaded` is still empty, and the next cycle reads the key
      // again.
      if (!loaded && manager_mode && previous->type != AppStateType::startup) co_await restore_app_state(*previous);
      if (loaded) {
        // Called in each cycle that finds a state, not just in the first, so the callback must
        // bear repetition.
        if (initialized) initialized();
        if (*loaded != *previous) {
          state_log().info("App state is now: {}", loaded->to_string());
          // Announced before it becomes current: a failed announcement is retried next cycle.
          if (manager_mode) co_await send_event_(app_state_changed_event(*previous, *loaded, node_name_));
          make_current(*loaded);
          // Runs after the state has become current, so handlers see the new one, and waiters may
          // go on before the handlers are through.
          co_await call_app_state_handlers(*loaded);
        }
      }
      const auto current = app_state();
      // The type alone does not end the task: in manager mode it still has to run the cycles that
      // find the shutdown accomplished.
      if (current->type == AppStateType::shutdown && current->accomplished) state_manager_stop_ = true;
    } catch (const std::exception& error) {
      // Redis away, the lock busy: the last known state stays until a cycle succeeds.
      state_log().error("App state manager cycle failed: {}", error.what());
    }
    for (auto slept = std::chrono::milliseconds(0); slept < app_state_interval && !state_manager_stop_ && !woken_;
         slept += kStateManagerSleepStep) {
      // The last step is cut to what remains: an interval of 250 ms is slept as 100, 100 and 50.
      timer->expires_after(std::min<std::chrono::milliseconds>(kStateManagerSleepStep, app_state_interval - slept));
      boost::system::error_code cut_short;
      // A wake cancels the timer. The redirected error keeps that from throwing, and the loop
      // condition decides what follows.
      co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, cut_short));
    }
  }
  {
    std::lock_guard lock(state_manager_mutex_);
    state_manager_stopped_ = true;
    // Dropped under the mutex, so a later `wake_state_manager` finds no function to call.
    wake_ = nullptr;
  }
  state_manager_stopped_cv_.notify_all();
}

// The blocking form of the initial step in the task. Here a failure reaches the caller instead of
// being logged, and the lock spans the read, the store and the change of the current state.
AppState AppStateManager::store_initial_app_state(const std::vector<AppState>& init_app_states) {
  if (init_app_states.empty()) throw std::invalid_argument("No initial app state given");
  redis::RedisLock lock(redis_, std::string(kAppStateLockName), kAppStateLockAcquireTimeout, kAppStateLockTimeout);
  const std::optional<AppState> stored = stored_state_of(redis_.client().command("GET", app_state_key(redis_)));
  auto [state, store] = initial_state(stored, init_app_states);
  if (store) store_app_state_in_redis(redis_, state);
  make_current(state);
  return state;
}

asio::awaitable<void> AppStateManager::restore_app_state(AppState state) {
  auto restore = [this, &state](const std::string&) -> asio::awaitable<void> {
    // Under the lock: a state set meanwhile by someone else wins.
    const std::optional<AppState> stored = co_await load_app_state_from_redis(redis_, false);
    if (stored) co_return;
    state_log().warning("App state missing in redis, storing {} again", state.to_string());
    co_await async_store_app_state_in_redis(redis_, state);
  };
  std::string lock_name(kAppStateLockName);
  co_await redis::async_redis_lock(redis_, std::move(lock_name), kAppStateLockAcquireTimeout, kAppStateLockTimeout,
                                   restore);
}

void AppStateManager::stop_app_state_manager_task(bool wait) {
  // Set before the wake, so that the task finds it when its sleep is cut short.
  state_manager_stop_ = true;
  wake_state_manager();
  if (!wait) return;
  std::unique_lock lock(state_manager_mutex_);
  // Waits at most five seconds and returns either way, without telling whether the task has ended.
  // Called on the loop's only thread, it would keep the task from finishing.
  state_manager_stopped_cv_.wait_for(lock, kStateManagerStopWait, [this] { return state_manager_stopped_; });
}

}  // namespace vozarerid::appstate
