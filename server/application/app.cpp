#include "server/application/app.hpp"

#include <algorithm>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/logging/logger.hpp"
#include "common/async/run_blocking.hpp"
#include "server/redis/errors.hpp"
#include "server/redis/lock.hpp"
#include "server/redis/settings.hpp"

namespace vozarerid::application {

namespace asio = boost::asio;

namespace {

kelm::logging::KELMLogger& app_log() { return kelm::logging::get_logger("vozarerid.application"); }

constexpr auto kAppStateWaitStep = std::chrono::seconds(1);
constexpr auto kStateManagerStopWait = std::chrono::seconds(5);
// The state manager's sleep is cut into steps so that a stop takes effect soon.
constexpr auto kStateManagerSleepStep = std::chrono::milliseconds(100);

bool reached(const AppState& current, const AppState& wanted) {
  return current.type == wanted.type && current.accomplished;
}

[[noreturn]] void throw_wait_timeout(double elapsed, const AppState& state) {
  throw AppStateTimeoutError(fmt::format("Timed out after {:.2f} seconds while waiting for app state {} to be accomplished",
                                         elapsed, kelm::types::quote(state.type_text())));
}

}  // namespace

VozareridApp::VozareridApp() : app_state_(std::make_shared<const AppState>(AppState::startup())) {}

bool Route::matches_path(std::string_view request_path) const {
  if (kind != RouteKind::mount) return request_path == path;
  if (!request_path.starts_with(path)) return false;
  return request_path.size() == path.size() || path.ends_with('/') || request_path[path.size()] == '/';
}

void VozareridApp::add_route(std::string path, Endpoint handler, std::vector<std::string> methods) {
  routes.push_back(Route{RouteKind::http, std::move(path), std::move(methods), std::move(handler), {}});
}

WebSocketEndpoint accept_websocket_with(WebSocketHandler handler) {
  return [handler = std::move(handler)](Request& request, Responder& responder) -> boost::asio::awaitable<void> {
    auto websocket = co_await responder.accept_websocket();
    co_await handler(request, std::move(websocket));
  };
}

void VozareridApp::add_websocket_route(std::string path, WebSocketEndpoint endpoint) {
  routes.push_back(Route{RouteKind::websocket, std::move(path), {}, {}, std::move(endpoint)});
}

void VozareridApp::mount(std::string path, Endpoint handler) {
  routes.push_back(Route{RouteKind::mount, std::move(path), {}, std::move(handler), {}});
}

void VozareridApp::include_router(const Router& router, std::string_view prefix) {
  for (Route route : router.routes) {
    route.path = std::string(prefix) + route.path;
    routes.push_back(std::move(route));
  }
}

void VozareridApp::add_middleware(std::string name, Middleware middleware) {
  middlewares.push_back(NamedMiddleware{std::move(name), std::move(middleware)});
}

boost::asio::awaitable<void> VozareridApp::handle(Request& request, Responder& responder) const {
  co_await call_middleware(0, request, responder);
}

boost::asio::awaitable<void> VozareridApp::call_middleware(std::size_t index, Request& request,
                                                           Responder& responder) const {
  if (index >= middlewares.size()) {
    co_await dispatch(request, responder);
    co_return;
  }
  const Endpoint next = [this, index](Request& r, Responder& s) { return call_middleware(index + 1, r, s); };
  co_await middlewares[index].run(request, responder, next);
}

boost::asio::awaitable<void> VozareridApp::dispatch(Request& request, Responder& responder) const {
  for (const Route& route : routes) {
    if (!route.matches_path(request.path)) continue;
    if (route.kind == RouteKind::websocket) {
      // A plain request to a WebSocket path finds no HTTP route there.
      if (!request.websocket) continue;
      co_await route.websocket(request, responder);
      co_return;
    }
    if (request.websocket) continue;
    if (!route.methods.empty() &&
        std::find(route.methods.begin(), route.methods.end(), request.method) == route.methods.end()) {
      Response not_allowed = text_response(405, "Method Not Allowed");
      co_await responder.send(std::move(not_allowed));
      co_return;
    }
    co_await route.handler(request, responder);
    co_return;
  }
  // Named: g++ 12 destroys some temporaries of a co_await expression twice.
  Response not_found = text_response(404, "Not Found");
  co_await responder.send(std::move(not_found));
}

void VozareridApp::register_app_state_handler(AppStateHandler handler) {
  app_state_handlers_.emplace_back(std::move(handler));
}

void VozareridApp::register_blocking_app_state_handler(BlockingAppStateHandler handler) {
  app_state_handlers_.emplace_back(std::move(handler));
}

void VozareridApp::set_app_state(AppState state, std::optional<double> wait_accomplished) {
  state.accomplished = false;
  {
    redis::RedisLock lock(redis::RedisAccess(*redis::redis_settings()), std::string(kAppStateLockName),
                          kAppStateLockAcquireTimeout, kAppStateLockTimeout);
    store_app_state_in_redis(state);
  }
  if (wait_accomplished && *wait_accomplished > 0) wait_for_app_state(state, *wait_accomplished);
}

asio::awaitable<void> VozareridApp::async_set_app_state(AppState state, std::optional<double> wait_accomplished) {
  state.accomplished = false;
  auto store = [&state](const std::string&) -> asio::awaitable<void> { co_await async_store_app_state_in_redis(state); };
  std::string lock_name(kAppStateLockName);
  co_await redis::async_redis_lock(redis::RedisAccess(*redis::redis_settings()), std::move(lock_name),
                                   kAppStateLockAcquireTimeout, kAppStateLockTimeout, store);
  if (wait_accomplished && *wait_accomplished > 0) co_await async_wait_for_app_state(state, *wait_accomplished);
}

void VozareridApp::wait_for_app_state(const AppState& state, double timeout) const {
  const auto start = std::chrono::steady_clock::now();
  while (!reached(*app_state(), state)) {
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (timeout > 0 && elapsed >= timeout) throw_wait_timeout(elapsed, state);
    std::this_thread::sleep_for(kAppStateWaitStep);
  }
}

asio::awaitable<void> VozareridApp::async_wait_for_app_state(AppState state, double timeout) const {
  const auto start = std::chrono::steady_clock::now();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!reached(*app_state(), state)) {
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (timeout > 0 && elapsed >= timeout) throw_wait_timeout(elapsed, state);
    timer.expires_after(kAppStateWaitStep);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> VozareridApp::call_app_state_handlers(const AppState& state) {
  for (auto& handler : app_state_handlers_) {
    try {
      if (auto* async_handler = std::get_if<AppStateHandler>(&handler)) {
        co_await (*async_handler)(state);
        continue;
      }
      auto& blocking = std::get<BlockingAppStateHandler>(handler);
      app_log().debug("Calling app state handler: {}", state.to_string());
      if (blocking_executor) {
        auto job = [&blocking, &state] { blocking(state); };
        co_await kelm::async::run_blocking(blocking_executor, job);
      } else {
        blocking(state);
      }
    } catch (const std::exception& error) {
      app_log().exception("App state handler failed for {}: {}", state.to_string(), error.what());
    }
  }
}

asio::awaitable<void> VozareridApp::app_state_manager_task(bool manager_mode, std::vector<AppState> init_app_states,
                                                           std::function<void()> initialized) {
  {
    std::lock_guard lock(state_manager_mutex_);
    state_manager_stopped_ = false;
  }
  state_manager_stop_ = false;
  const auto executor = co_await asio::this_coro::executor;

  if (manager_mode && !init_app_states.empty()) {
    auto choose = [&init_app_states](const std::string&) -> asio::awaitable<AppState> {
      const std::optional<AppState> stored = co_await load_app_state_from_redis(false);
      if (stored) {
        for (const auto& candidate : init_app_states) {
          if (candidate.type == stored->type) co_return *stored;
        }
      }
      AppState first = init_app_states.front();
      co_await async_store_app_state_in_redis(first);
      co_return first;
    };
    try {
      std::string lock_name(kAppStateLockName);
      const AppState initial =
          co_await redis::async_redis_lock(redis::RedisAccess(*redis::redis_settings()), std::move(lock_name),
                                           kAppStateLockAcquireTimeout, kAppStateLockTimeout, choose);
      app_state_.store(std::make_shared<const AppState>(initial));
    } catch (const std::exception& error) {
      app_log().error("Failed to set the initial app state: {}", error.what());
    }
  }

  asio::steady_timer timer(executor);
  while (!state_manager_stop_) {
    try {
      const auto previous = app_state();
      const std::optional<AppState> loaded = co_await load_app_state_from_redis(manager_mode);
      if (loaded) {
        if (initialized) initialized();
        if (*loaded != *previous) {
          app_log().info("App state is now: {}", loaded->to_string());
          // Announced before it becomes current: a failed announcement is retried next cycle.
          if (manager_mode) co_await send_app_state_changed_event(*previous, *loaded, node_name);
          app_state_.store(std::make_shared<const AppState>(*loaded));
          co_await call_app_state_handlers(*loaded);
        }
      }
      const auto current = app_state();
      if (current->type == AppStateType::shutdown && current->accomplished) state_manager_stop_ = true;
    } catch (const std::exception& error) {
      // Redis away, the lock busy: the last known state stays until a cycle succeeds.
      app_log().error("App state manager cycle failed: {}", error.what());
    }
    for (auto slept = std::chrono::milliseconds(0); slept < app_state_interval && !state_manager_stop_;
         slept += kStateManagerSleepStep) {
      timer.expires_after(std::min<std::chrono::milliseconds>(kStateManagerSleepStep, app_state_interval - slept));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  {
    std::lock_guard lock(state_manager_mutex_);
    state_manager_stopped_ = true;
  }
  state_manager_stopped_cv_.notify_all();
}

void VozareridApp::stop_app_state_manager_task(bool wait) {
  state_manager_stop_ = true;
  if (!wait) return;
  std::unique_lock lock(state_manager_mutex_);
  state_manager_stopped_cv_.wait_for(lock, kStateManagerStopWait, [this] { return state_manager_stopped_; });
}

boost::asio::awaitable<void> VozareridApp::startup() const {
  for (const auto& step : startup_steps) co_await step();
}

boost::asio::awaitable<void> VozareridApp::shutdown() const {
  for (const auto& step : shutdown_steps) co_await step();
}

}  // namespace vozarerid::application
