#pragma once
// Blocking stream reads shared by the readers of one event loop.
//
// A reader waiting for new entries holds no Redis connection of its own: it follows its streams
// on the loop's `StreamWatch`, which reads every followed stream of the loop with blocking XREADs
// over at most `kMaxConnections` connections (up to `kStreamsPerConnection` streams on each before
// the next is opened; beyond that the reads grow). Per stream the watch keeps its tail, the id up
// to which it has read, and the last batch it read; every new batch wakes the stream's followers.
// A follower whose position lies within that batch takes its entries from it, one further behind
// reads on its own (without blocking), one at the tail waits. A connection whose streams are all
// gone is closed, so the watch holds none while nobody follows a stream.
//
// Everything runs on the loop's thread. Following and a reader's end never need a new Redis
// connection except to start reading a stream nobody follows yet.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "server/redis/redis_access.hpp"
#include "server/redis/streams.hpp"

namespace vozarerid::messagebus {

// Entries of one stream read in one round: those after `from`, in stream order.
struct StreamBatch {
  std::string from;
  std::vector<redis::StreamEntry> entries;
  const std::string& last() const { return entries.back().id; }
};

// Whether stream entry id `a` comes before `b` ("<ms>-<seq>", a missing sequence counting as 0).
bool stream_id_less(std::string_view a, std::string_view b);

class StreamWatch : public std::enable_shared_from_this<StreamWatch> {
 public:
  static constexpr std::size_t kStreamsPerConnection = 64;
  static constexpr std::size_t kMaxConnections = 8;

  // A reader's place on the watch: the streams it follows and what wakes it. It leaves every
  // stream when destroyed.
  class Follower {
   public:
    Follower(std::shared_ptr<StreamWatch> watch, std::function<void()> wake);
    ~Follower();
    Follower(const Follower&) = delete;
    Follower& operator=(const Follower&) = delete;

    // Follows the stream. A stream nobody follows yet is read after `start`, or after its newest
    // entry when `start` is empty.
    boost::asio::awaitable<void> follow(std::string key, std::string start);
    void unfollow(const std::string& key);

    // What the watch holds for a follower at `position` of the stream: the batch to take entries
    // from, or none; `behind` when entries before that batch (or before the tail) are unread.
    struct Catch {
      std::shared_ptr<StreamBatch> batch;
      bool behind = false;
      // The follower is the stream's only one: it may take the batch's entries instead of copies.
      bool alone = false;
    };
    Catch catch_up(const std::string& key, const std::string& position);

   private:
    friend class StreamWatch;
    std::shared_ptr<StreamWatch> watch_;
    std::function<void()> wake_;
    std::vector<std::string> keys_;
  };

  // The watch of the current event loop for the Redis server of `redis` (made on first use; it
  // ends with the loop).
  static boost::asio::awaitable<std::shared_ptr<StreamWatch>> of(const redis::RedisAccess& redis);

  explicit StreamWatch(redis::RedisAccess redis);
  ~StreamWatch();
  StreamWatch(const StreamWatch&) = delete;
  StreamWatch& operator=(const StreamWatch&) = delete;

  // Open reading connections and streams followed (for tests and statistics).
  std::size_t connection_count() const;
  std::size_t stream_count() const;
  // Closes every connection; the reads end (the loop is going).
  void close();

 private:
  struct Stream;
  struct Shard;
  struct State;

  void add(Follower& follower, const std::string& key, std::string tail);
  void remove(Follower& follower, const std::string& key);
  boost::asio::awaitable<void> run_shard(std::shared_ptr<Shard> shard);
  boost::asio::awaitable<void> interrupt(std::shared_ptr<Shard> shard);

  redis::RedisAccess redis_;
  std::unique_ptr<State> state_;
};

}  // namespace vozarerid::messagebus
