#include "server/messagebus/websocket/connection_sweep.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/async/background_tasks.hpp"
#include "common/async/sleep.hpp"
#include "common/logging/logger.hpp"
#include "server/redis/errors.hpp"

namespace vozarerid::messagebus {
namespace {

namespace asio = boost::asio;

kelm::logging::KELMLogger& sweep_log() { return kelm::logging::get_logger("vozarerid.messagebus.websocket"); }

// Attempts at refreshing a slot in one pass before its connection ends; it then closes with "try
// again later".
constexpr int kSlotRefreshAttempts = 3;

struct SweepState {
  std::map<ConnectionSweep::Id, SweptConnection> connections;
  ConnectionSweep::Id next_id = 1;
  std::optional<Transport> transport;
  ConnectionSweepTiming timing;
  std::shared_ptr<kelm::async::BackgroundTask> task;
  // The task of the current generation is the live one; an older one ends when it wakes. A sweep
  // without connections ends its task, so that it keeps no loop alive.
  std::uint64_t generation = 0;
  bool live = false;
  // The task waits for its next pass (and may be cancelled without cutting a pass short).
  bool sleeping = false;
  bool stopped = false;
};

// Refreshes the slots of `ids`, trying the failed ones again a few times; returns those that
// failed throughout. Given up once two thirds of a slot's life have passed since its last
// refresh, so that the last attempt (which may wait for a pooled connection) ends before the slot
// goes stale.
asio::awaitable<std::vector<ConnectionSweep::Id>> refresh_slots(std::shared_ptr<SweepState> state,
                                                                std::vector<ConnectionSweep::Id> ids) {
  const auto started = std::chrono::steady_clock::now();
  const auto give_up_after = std::chrono::milliseconds(
      state->timing.slot_stale_ms * 2 / 3 - static_cast<std::int64_t>(state->timing.interval * 1000));
  for (int attempt = 1;; ++attempt) {
    std::vector<ConnectionSweep::Id> present;
    std::vector<ConnectionSlot> slots;
    for (const auto id : ids) {
      const auto it = state->connections.find(id);
      if (it == state->connections.end() || !it->second.slot) continue;
      present.push_back(id);
      slots.push_back(*it->second.slot);
    }
    if (slots.empty() || !state->transport) co_return std::vector<ConnectionSweep::Id>{};
    std::vector<bool> refreshed(slots.size(), false);
    std::string failure;
    try {
      refreshed = co_await state->transport->refresh_connection_slots(std::move(slots), state->timing.slot_stale_ms);
    } catch (const redis::RedisError& error) {
      failure = error.what();
    }
    ids.clear();
    for (std::size_t i = 0; i < present.size(); ++i) {
      if (!refreshed[i]) ids.push_back(present[i]);
    }
    if (ids.empty()) co_return ids;
    sweep_log().warning("Failed to refresh {} messagebus connection slot(s) (attempt {} of {}){}{}", ids.size(),
                        attempt, kSlotRefreshAttempts, failure.empty() ? "" : ": ", failure);
    if (attempt >= kSlotRefreshAttempts || std::chrono::steady_clock::now() - started >= give_up_after) co_return ids;
    co_await kelm::async::sleep_seconds(state->timing.retry_pause);
  }
}

asio::awaitable<void> sweep_pass(std::shared_ptr<SweepState> state) {
  std::vector<ConnectionSweep::Id> ids;
  ids.reserve(state->connections.size());
  for (const auto& [id, connection] : state->connections) ids.push_back(id);
  for (const auto id : ids) {
    const auto it = state->connections.find(id);
    if (it != state->connections.end() && it->second.keep_session) it->second.keep_session();
  }
  for (const auto id : co_await refresh_slots(state, std::move(ids))) {
    const auto it = state->connections.find(id);
    if (it != state->connections.end() && it->second.slot_lost) it->second.slot_lost();
  }
}

asio::awaitable<void> sweep_task(std::shared_ptr<SweepState> state, std::uint64_t generation) {
  const auto current = [&] { return !state->stopped && state->generation == generation; };
  while (current()) {
    state->sleeping = true;
    co_await kelm::async::sleep_seconds(state->timing.interval);
    state->sleeping = false;
    if (!current()) break;
    try {
      co_await sweep_pass(state);
    } catch (const std::exception& error) {
      // A cancelled pass belongs to a loop that ends: the condition above ends the task then.
      if (!state->stopped) sweep_log().error("Messagebus connection sweep failed: {}", error.what());
    }
  }
}

class LoopConnectionSweep final : public asio::execution_context::service, public ConnectionSweep {
 public:
  inline static asio::execution_context::id id;

  explicit LoopConnectionSweep(asio::execution_context& context)
      : service(context), state_(std::make_shared<SweepState>()) {}

  Id add(SweptConnection connection, const Transport& transport, const ConnectionSweepTiming& timing) override {
    SweepState& state = *state_;
    if (state.connections.empty()) {
      state.timing = timing;
    } else {
      state.timing.interval = std::min(state.timing.interval, timing.interval);
      state.timing.retry_pause = std::min(state.timing.retry_pause, timing.retry_pause);
      state.timing.slot_stale_ms = std::max(state.timing.slot_stale_ms, timing.slot_stale_ms);
    }
    state.transport = transport;
    const Id id = state.next_id++;
    state.connections.emplace(id, std::move(connection));
    if (!state.live && !state.stopped) {
      state.live = true;
      state.task = kelm::async::create_background_task(sweep_task(state_, ++state.generation), executor_,
                                                       "messagebus_connection_sweep");
    }
    return id;
  }

  void remove(Id id) override {
    SweepState& state = *state_;
    state.connections.erase(id);
    if (!state.connections.empty() || !state.live) return;
    state.live = false;
    ++state.generation;
    // A pass under way ends on its own once it sees the new generation.
    if (state.sleeping && state.task) state.task->cancel();
  }

 private:
  void shutdown() override {
    state_->stopped = true;
    state_->connections.clear();
    if (state_->task) state_->task->cancel();
  }

  friend class vozarerid::messagebus::ConnectionSweep;

  // The loop's executor, as its first user gave it: the pass runs there.
  asio::any_io_executor executor_;
  std::shared_ptr<SweepState> state_;
};

}  // namespace

ConnectionSweep& ConnectionSweep::of(const asio::any_io_executor& executor) {
  auto& sweep = asio::use_service<LoopConnectionSweep>(asio::query(executor, asio::execution::context));
  if (!sweep.executor_) sweep.executor_ = executor;
  return sweep;
}

}  // namespace vozarerid::messagebus
