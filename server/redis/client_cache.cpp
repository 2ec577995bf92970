/*
 * Keeps Redis values in process memory, and runs the coroutine that holds them in step with the
 * server. The tracking task registers for invalidations and feeds what arrives into a shared
 * state, which erases the named values and marks the reads under way for them. Callers look values
 * up in that state, and on a miss begin a fill before they ask Redis and complete it with the
 * answer. The cache object, the task and open fills share ownership of the state, so it outlives
 * whichever goes first; it has no lock.
 */
#include "server/redis/client_cache.hpp"

#include <functional>
#include <unordered_map>
#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/redis/command.hpp"
#include "server/redis/connection.hpp"
#include "server/redis/errors.hpp"
#include "server/redis/reply.hpp"
#include "server/redis/settings.hpp"

namespace vozarerid::redis {

namespace asio = boost::asio;

namespace {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

// The transparent hash and `std::equal_to<>` together let `find` take a string_view without
// building a string.
template <class T>
using TextMap = std::unordered_map<std::string, T, TextHash, std::equal_to<>>;

bool is_subscribed_reply(const Reply& reply) {
  return reply.is_array() && reply.elements.size() == 3 && reply.elements[0].is_string() &&
         reply.elements[0].str == "subscribe" && reply.elements[1].is_string() &&
         reply.elements[1].str == kInvalidationChannel;
}

}  // namespace

struct ClientCache::State {
  State(std::shared_ptr<const ConnectionParams> params_, ClientCacheSettings settings_)
      : params(std::move(params_)), settings(std::move(settings_)) {}

  // An entry exists only while a fill of its key is open, so the map grows with the reads under
  // way, not with the keys seen.
  struct Pending {
    std::size_t fills = 0;
    // The `sequence` of the key's last invalidation; fills begun before it keep nothing.
    std::uint64_t invalidated = 0;
  };

  std::shared_ptr<const ConnectionParams> params;
  ClientCacheSettings settings;
  TextMap<std::string> values;
  TextMap<Pending> pending;
  // Counts fills and invalidations, to order them.
  std::uint64_t sequence = 0;
  // Changes whenever tracking starts, ends or every value is dropped; 0: never tracked.
  std::uint64_t epoch = 0;
  bool up = false;
  bool stopped = false;
  std::int64_t id = 0;
  // Both live in the tracking task's frame, which clears them when it ends or is destroyed with
  // its loop.
  Connection* connection = nullptr;
  asio::steady_timer* retry_timer = nullptr;

  // `up` changes only when the task gets to run, so the connection itself is asked too: a closed
  // socket or a waiting invalidation counts before the loop has handled it.
  bool tracking() const {
    return up && connection != nullptr && connection->is_connected() && !connection->input_pending();
  }

  // Example: a fill takes sequence 5 and this then sets `invalidated` to 6, so the fill is
  // rejected because 6 < 5 is false. The next fill takes 7 and passes.
  void invalidate(std::string_view key) {
    if (const auto it = values.find(key); it != values.end()) values.erase(it);
    if (const auto it = pending.find(key); it != pending.end()) it->second.invalidated = ++sequence;
  }

  // Pending entries stay, because open fills still have to release them; the new epoch is what
  // makes those fills keep nothing.
  void flush() {
    values.clear();
    ++epoch;
  }

  void begin_tracking(std::int64_t client_id) {
    flush();
    id = client_id;
    up = true;
  }

  // May run several times for one loss (from `stop`, the task's loop and its exit); a repeat only
  // moves the epoch on.
  void end_tracking() {
    up = false;
    id = 0;
    flush();
  }

  // One message of the subscription: a list of invalidated keys, or none for "every key" (the
  // server's database was flushed, or it ran out of memory for tracking).
  void apply(const Reply& reply) {
    if (!reply.is_array() || reply.elements.size() != 3 || !reply.elements[0].is_string() ||
        reply.elements[0].str != "message") {
      return;
    }
    const Reply& keys = reply.elements[2];
    if (keys.is_array()) {
      for (const Reply& key : keys.elements) {
        if (key.is_string()) invalidate(key.str);
      }
    } else {
      flush();
    }
  }
};

ClientCache::ClientCache(std::shared_ptr<const ConnectionParams> params, ClientCacheSettings settings)
    : state_(std::make_shared<State>(std::move(params), std::move(settings))) {}

ClientCache::~ClientCache() { stop(); }

// Not a coroutine itself: `state_` is copied into the frame of `track` at the call, so the task
// never uses `this`.
asio::awaitable<void> ClientCache::run() { return track(state_); }

asio::awaitable<void> ClientCache::track(std::shared_ptr<State> state) {
  const auto executor = co_await asio::this_coro::executor;
  // Its destructor also runs when the suspended frame is destroyed, where the cleanup after the
  // catch block is never reached.
  struct Detach {
    State& state;
    ~Detach() {
      state.connection = nullptr;
      state.retry_timer = nullptr;
      state.end_tracking();
    }
  } detach{*state};
  bool reported = false;
  while (!state->stopped) {
    auto connection = std::make_shared<Connection>(executor, state->params);
    // Set before connecting, so that `stop` can cancel a connect under way.
    state->connection = connection.get();
    bool refused = false;
    try {
      co_await connection->connect();
      std::vector<Reply> replies;
      std::string request;
      // Only the reply to CLIENT ID is used. The id is needed to write REDIRECT below, hence two
      // exchanges.
      Command("CLIENT", "SETNAME", state->settings.client_name).append_to(request);
      Command("CLIENT", "ID").append_to(request);
      co_await connection->exchange(request, 2, replies);
      const std::int64_t id = replies.at(1).as_int();
      Command tracking("CLIENT", "TRACKING", "on", "REDIRECT", id, "BCAST");
      for (const std::string& prefix : state->settings.prefixes) tracking.arg("PREFIX").arg(prefix);
      request.clear();
      replies.clear();
      tracking.append_to(request);
      // Must follow CLIENT TRACKING: a subscribed RESP2 connection accepts only a few commands.
      Command("SUBSCRIBE", kInvalidationChannel).append_to(request);
      co_await connection->exchange(request, 2, replies);
      if (replies.at(0).is_error()) {
        // Tells the handler below that the server said no, which ends the task, while other errors
        // lead to a retry.
        refused = true;
        throw_response_error(replies[0].str);
      }
      if (!is_subscribed_reply(replies.at(1))) throw ProtocolError("Unexpected reply to SUBSCRIBE");
      state->begin_tracking(id);
      redis_logger().debug("Tracking keys for the process's cache on {}", state->params->display);
      reported = false;
      while (!state->stopped) {
        replies.clear();
        co_await connection->receive(replies);
        // There is no suspension between receiving a batch and applying it, so no other coroutine
        // on the loop sees it half done.
        for (const Reply& reply : replies) state->apply(reply);
      }
    } catch (const std::exception& error) {
      if (refused) {
        redis_logger().warning("Redis at {} refuses key tracking ({}): cached values are read from Redis every time",
                               state->params->display, error.what());
      } else if (!state->stopped && !reported) {
        // Reported once per outage: the retries go on quietly.
        redis_logger().warning("Key tracking on {} lost, reading from Redis until it is back: {}",
                               state->params->display, error.what());
        reported = true;
      }
    }
    // Done before the pause, so that nothing is answered or filled while there is no connection.
    state->end_tracking();
    state->connection = nullptr;
    connection->close();
    if (refused || state->stopped) break;
    asio::steady_timer timer(executor, state->settings.retry_interval);
    state->retry_timer = &timer;
    boost::system::error_code ignored;
    // A cancelled wait just returns, and the loop condition then sees `stopped`.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    state->retry_timer = nullptr;
  }
}

void ClientCache::stop() {
  State& state = *state_;
  // Set before the cancels, so the task finds it when it resumes and neither warns nor reconnects.
  state.stopped = true;
  if (state.connection) state.connection->cancel();
  if (state.retry_timer != nullptr) state.retry_timer->cancel();
  state.end_tracking();
}

bool ClientCache::tracking() const { return state_->tracking(); }

const std::string* ClientCache::find(std::string_view key) const {
  const auto it = state_->values.find(key);
  // The map is asked first, so a miss never queries the connection. A value still in the map is
  // withheld while tracking is not in force.
  if (it == state_->values.end() || !state_->tracking()) return nullptr;
  return &it->second;
}

void ClientCache::forget(std::string_view key) { state_->invalidate(key); }

void ClientCache::flush() { state_->flush(); }

std::size_t ClientCache::size() const { return state_->values.size(); }

// Goes by `up` alone, so the id is still given while an invalidation waits unread.
std::int64_t ClientCache::client_id() const { return state_->up ? state_->id : 0; }

ClientCache::Fill ClientCache::begin_fill(std::string key) {
  Fill fill;
  State& state = *state_;
  // `up` is enough here: an invalidation still unread gets a higher sequence when it is applied,
  // and so rejects this fill.
  if (!state.up) return fill;
  auto [it, added] = state.pending.try_emplace(std::move(key));
  ++it->second.fills;
  fill.state_ = state_;
  // Copied from the map entry, since `key` may have been moved into it.
  fill.key_ = it->first;
  fill.epoch_ = state.epoch;
  // A fill is ordered after every invalidation counted so far.
  fill.sequence_ = ++state.sequence;
  return fill;
}

ClientCache::Fill::Fill(Fill&& other) noexcept { *this = std::move(other); }

ClientCache::Fill& ClientCache::Fill::operator=(Fill&& other) noexcept {
  if (this != &other) {
    // Ends the fill held so far, or its pending entry would never be erased.
    release();
    state_ = std::move(other.state_);
    key_ = std::move(other.key_);
    epoch_ = other.epoch_;
    sequence_ = other.sequence_;
    other.state_.reset();
  }
  return *this;
}

ClientCache::Fill::~Fill() { release(); }

void ClientCache::Fill::complete(std::string value) {
  if (!state_) return;
  State& state = *state_;
  const auto it = state.pending.find(key_);
  const bool current = state.up && state.epoch == epoch_ && it != state.pending.end() &&
                       it->second.invalidated < sequence_;
  // At the limit nothing is evicted: with `max_entries` 100000 and as many values held, a new key
  // is dropped, but a key already present is still updated.
  if (current && (state.values.size() < state.settings.max_entries || state.values.contains(key_))) {
    state.values.insert_or_assign(key_, std::move(value));
  }
  release();
}

// Clearing `state_` makes a second call do nothing, so a completed fill is not counted down again
// by its destructor.
void ClientCache::Fill::release() noexcept {
  if (!state_) return;
  const auto it = state_->pending.find(key_);
  if (it != state_->pending.end() && --it->second.fills == 0) state_->pending.erase(it);
  state_.reset();
}

}  // namespace vozarerid::redis
