#include "server/messagebus/stream_watch.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/logging/logger.hpp"
#include "server/redis/client.hpp"
#include "server/redis/connection.hpp"
#include "server/redis/errors.hpp"
#include "server/redis/operations.hpp"

// g++ 12 with optimisation takes Asio's coroutine-frame allocator for a mismatched delete in some
// coroutines: a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vozarerid::messagebus {

namespace asio = boost::asio;
using redis::Command;

namespace {

kelm::logging::KELMLogger& watch_log() { return kelm::logging::get_logger("vozarerid.messagebus"); }

constexpr std::int64_t kWatchReadCount = 25;
// Tries of CLIENT UNBLOCK while the read it should end has not reached the server yet.
constexpr int kWatchUnblockAttempts = 1000;
constexpr auto kWatchUnblockRetry = std::chrono::milliseconds(2);
constexpr auto kWatchErrorPause = std::chrono::seconds(1);

std::pair<std::uint64_t, std::uint64_t> parse_stream_id(std::string_view id) {
  std::uint64_t ms = 0;
  std::uint64_t seq = 0;
  const auto dash = id.find('-');
  const std::string_view head = id.substr(0, dash);
  std::from_chars(head.data(), head.data() + head.size(), ms);
  if (dash != std::string_view::npos) {
    const std::string_view tail = id.substr(dash + 1);
    std::from_chars(tail.data(), tail.data() + tail.size(), seq);
  }
  return {ms, seq};
}

// The watches of one event loop, one per Redis pool; they go with the loop.
class LoopWatches : public asio::execution_context::service {
 public:
  inline static asio::execution_context::id id;
  explicit LoopWatches(asio::execution_context& context) : service(context) {}

  std::shared_ptr<StreamWatch>& slot(const std::string& key) { return watches_[key]; }

 private:
  void shutdown() override {
    for (auto& [key, watch] : watches_) watch->close();
    watches_.clear();
  }

  std::map<std::string, std::shared_ptr<StreamWatch>> watches_;
};

}  // namespace

bool stream_id_less(std::string_view a, std::string_view b) { return parse_stream_id(a) < parse_stream_id(b); }

struct StreamWatch::Stream {
  std::string tail;
  std::shared_ptr<StreamBatch> batch;
  std::set<Follower*> followers;
  std::shared_ptr<Shard> shard;
};

struct StreamWatch::Shard {
  std::set<std::string> keys;
  std::shared_ptr<redis::Connection> connection;
  std::int64_t client_id = -1;
  bool running = false;
  bool reading = false;
  std::uint64_t serial = 0;
  // The read that an interrupt is under way for.
  std::uint64_t interrupting = 0;
};

struct StreamWatch::State {
  std::map<std::string, Stream> streams;
  std::vector<std::shared_ptr<Shard>> shards;
  // The groups a stream followed anew may join without growing their read; a group left without
  // streams is closing and joins none.
  std::set<std::shared_ptr<Shard>> with_room;
  bool closed = false;
};

StreamWatch::StreamWatch(redis::RedisAccess redis) : redis_(std::move(redis)), state_(std::make_unique<State>()) {}

StreamWatch::~StreamWatch() { close(); }

asio::awaitable<std::shared_ptr<StreamWatch>> StreamWatch::of(const redis::RedisAccess& redis) {
  const auto executor = co_await asio::this_coro::executor;
  auto client = co_await redis.async_client();
  auto& watches = asio::use_service<LoopWatches>(asio::query(executor, asio::execution::context));
  auto& slot = watches.slot(client.params().pool_key);
  if (!slot) slot = std::make_shared<StreamWatch>(redis);
  co_return slot;
}

std::size_t StreamWatch::connection_count() const {
  return static_cast<std::size_t>(std::count_if(state_->shards.begin(), state_->shards.end(), [](const auto& shard) {
    return shard->connection && shard->connection->is_connected();
  }));
}

std::size_t StreamWatch::stream_count() const { return state_->streams.size(); }

void StreamWatch::close() {
  state_->closed = true;
  for (auto& shard : state_->shards) {
    if (shard->connection) shard->connection->cancel();
  }
}

bool StreamWatch::add(Follower& follower, const std::string& key, std::string tail) {
  State& st = *state_;
  auto [it, created] = st.streams.try_emplace(key);
  Stream& stream = it->second;
  stream.followers.insert(&follower);
  if (!created) return false;
  stream.tail = std::move(tail);
  // Any group with room will do: in a ramp the same one takes the streams until it is full, and
  // they share its interrupt.
  std::shared_ptr<Shard> chosen;
  if (!st.with_room.empty()) {
    chosen = *st.with_room.begin();
  } else if (st.shards.size() >= kMaxConnections) {
    // Every connection allowed is open and every group full: the smallest group's read grows.
    for (auto& shard : st.shards) {
      if (!shard->keys.empty() && (!chosen || shard->keys.size() < chosen->keys.size())) chosen = shard;
    }
  }
  if (!chosen) {
    chosen = std::make_shared<Shard>();
    st.shards.push_back(chosen);
    st.with_room.insert(chosen);
  }
  chosen->keys.insert(key);
  if (chosen->keys.size() >= kStreamsPerRead) st.with_room.erase(chosen);
  stream.shard = chosen;
  return true;
}

void StreamWatch::remove(Follower& follower, const std::string& key) {
  State& st = *state_;
  const auto it = st.streams.find(key);
  if (it == st.streams.end()) return;
  it->second.followers.erase(&follower);
  if (!it->second.followers.empty()) return;
  auto shard = std::move(it->second.shard);
  st.streams.erase(it);
  shard->keys.erase(key);
  // A read that still names the stream passes it over; a read left without streams ends now,
  // without a round trip, and takes its connection with it.
  if (shard->keys.empty()) {
    st.with_room.erase(shard);
    if (shard->connection) shard->connection->cancel();
  } else if (shard->keys.size() < kStreamsPerRead) {
    st.with_room.insert(shard);
  }
}

asio::awaitable<void> StreamWatch::run_shard(std::shared_ptr<Shard> shard) {
  const auto self = shared_from_this();
  State& st = *state_;
  const auto executor = co_await asio::this_coro::executor;
  int failures = 0;
  while (!shard->keys.empty() && !st.closed) {
    try {
      if (failures > 1) {
        asio::steady_timer pause(executor, kWatchErrorPause);
        co_await pause.async_wait(asio::use_awaitable);
        if (shard->keys.empty() || st.closed) break;
      }
      if (!shard->connection) {
        auto client = co_await redis_.async_client();
        auto params = std::make_shared<redis::ConnectionParams>(client.params());
        // The read blocks in the server for as long as nothing comes; no client-side time-out.
        params->socket_timeout = 0;
        shard->connection = std::make_shared<redis::Connection>(executor, std::move(params));
      }
      if (!shard->connection->is_connected()) {
        Command client_id("CLIENT", "ID");
        shard->client_id = (co_await redis::ops::call(*shard->connection, std::move(client_id))).integer;
        if (shard->keys.empty() || st.closed) break;
      }
      Command read("XREAD", "COUNT", kWatchReadCount, "BLOCK", 0, "STREAMS");
      // The streams and tails read: a stream followed anew meanwhile has another tail.
      std::vector<std::pair<const Stream*, std::string>> asked;
      asked.reserve(shard->keys.size());
      for (const auto& key : shard->keys) read.arg(key);
      for (const auto& key : shard->keys) {
        const Stream& stream = st.streams.at(key);
        read.arg(stream.tail);
        asked.emplace_back(&stream, stream.tail);
      }
      shard->reading = true;
      ++shard->serial;
      redis::Reply reply;
      try {
        reply = co_await redis::ops::call(*shard->connection, std::move(read));
      } catch (...) {
        shard->reading = false;
        throw;
      }
      shard->reading = false;
      failures = 0;
      bool woke = false;
      auto results = redis::parse_stream_read(std::move(reply));
      const auto by_stream = [](const auto& a, const Stream* s) { return std::less<const Stream*>()(a.first, s); };
      if (!results.empty()) {
        std::sort(asked.begin(), asked.end(),
                  [](const auto& a, const auto& b) { return std::less<const Stream*>()(a.first, b.first); });
      }
      for (auto& result : results) {
        const auto it = st.streams.find(result.stream);
        if (it == st.streams.end() || result.entries.empty()) continue;
        Stream& stream = it->second;
        const auto named = std::lower_bound(asked.begin(), asked.end(), &stream, by_stream);
        if (named == asked.end() || named->first != &stream || stream.shard != shard || stream.tail != named->second) {
          continue;
        }
        auto batch = std::make_shared<StreamBatch>();
        batch->from = std::move(stream.tail);
        batch->entries = std::move(result.entries);
        stream.tail = batch->last();
        stream.batch = std::move(batch);
        // A follower's wake-up only marks it and cancels its timer: the set stays as it is.
        for (Follower* follower : stream.followers) follower->wake_();
        woke = true;
      }
      // The woken readers go first: the next read can wait for them, their messages cannot.
      if (woke) co_await asio::post(executor, asio::use_awaitable);
    } catch (const std::exception& error) {
      if (shard->keys.empty() || st.closed) break;
      if (shard->connection) shard->connection->close();
      if (++failures > 1) watch_log().warning("Reading bus streams failed: {}", error.what());
    }
  }
  shard->running = false;
  if (shard->connection) {
    shard->connection->close();
    shard->connection.reset();
  }
  std::erase(st.shards, shard);
  st.with_room.erase(shard);
}

asio::awaitable<void> StreamWatch::interrupt(std::shared_ptr<Shard> shard) {
  const auto self = shared_from_this();
  if (!shard->reading || shard->interrupting == shard->serial) co_return;
  const std::uint64_t serial = shard->serial;
  shard->interrupting = serial;
  auto client = co_await redis_.async_client();
  const auto executor = co_await asio::this_coro::executor;
  for (int attempt = 0; shard->reading && shard->serial == serial; ++attempt) {
    // 0: the read has not reached the server yet (or has just been answered); try again.
    Command unblock("CLIENT", "UNBLOCK", shard->client_id);
    if ((co_await client.call(std::move(unblock))).integer == 1) co_return;
    if (attempt >= kWatchUnblockAttempts) {
      watch_log().warning("Could not interrupt a blocking read of bus streams");
      co_return;
    }
    asio::steady_timer timer(executor, kWatchUnblockRetry);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

StreamWatch::Follower::Follower(std::shared_ptr<StreamWatch> watch, std::function<void()> wake)
    : watch_(std::move(watch)), wake_(std::move(wake)) {}

StreamWatch::Follower::~Follower() {
  for (const auto& key : keys_) watch_->remove(*this, key);
}

asio::awaitable<void> StreamWatch::Follower::follow(std::string key, std::string start) {
  if (std::find(keys_.begin(), keys_.end(), key) != keys_.end()) co_return;
  State& st = *watch_->state_;
  if (start.empty() && !st.streams.contains(key)) {
    // After the newest entry now: whoever reads the stream after this call misses nothing the
    // watch does not see.
    auto client = co_await watch_->redis_.async_client();
    Command newest("XREVRANGE", key, "+", "-", "COUNT", 1);
    const auto entries = redis::parse_stream_entries(co_await client.call(std::move(newest)));
    start = entries.empty() ? "0-0" : entries.front().id;
  }
  keys_.push_back(key);
  // A stream the watch reads already is named by its group's read: nothing to interrupt.
  if (!watch_->add(*this, key, std::move(start))) co_return;
  auto shard = st.streams.at(key).shard;
  if (!shard->running) {
    shard->running = true;
    const auto executor = co_await asio::this_coro::executor;
    // Spawned bare: the reads serve every reader of the loop and carry no log context of their own
    // (switching one at each of their resumptions would cost each message). The task holds its
    // watch and its shard until it ends.
    asio::co_spawn(executor, watch_->run_shard(shard), [](std::exception_ptr error) {
      if (!error) return;
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& failure) {
        watch_log().error("Reading bus streams ended: {}", failure.what());
      }
    });
    co_return;
  }
  // The running read does not name the new stream yet.
  co_await watch_->interrupt(std::move(shard));
}

void StreamWatch::Follower::unfollow(const std::string& key) {
  const auto it = std::find(keys_.begin(), keys_.end(), key);
  if (it == keys_.end()) return;
  keys_.erase(it);
  watch_->remove(*this, key);
}

StreamWatch::Follower::Catch StreamWatch::Follower::catch_up(const std::string& key, const std::string& position) {
  Catch result;
  State& st = *watch_->state_;
  const auto it = st.streams.find(key);
  if (it == st.streams.end()) return result;
  Stream& stream = it->second;
  if (!stream_id_less(position, stream.tail)) return result;
  if (stream.batch && !stream_id_less(position, stream.batch->from)) {
    result.alone = stream.followers.size() == 1;
    // The only follower takes the batch with it; a follower that comes later reads on its own.
    result.batch = result.alone ? std::move(stream.batch) : stream.batch;
  } else {
    result.behind = true;
  }
  return result;
}

}  // namespace vozarerid::messagebus
