#pragma once
// Blocking stream reads shared by the readers of one event loop.
//
// A reader waiting for new entries holds no Redis connection of its own: it follows its streams
// on the loop's `StreamWatch`, which reads the streams followed on the loop in groups of at most
// `kStreamsPerRead`, each group with one blocking XREAD on a connection of its own. A stream
// followed anew joins a group with room (a new group while the watch holds fewer than
// `kMaxConnections`, else the smallest, so that only then reads grow), and only that group's read
// is interrupted and issued again: a follow costs the same whatever else the loop follows. A
// stream nobody follows any more just leaves its group; the running read may still bring a batch
// of it, which is dropped. A group whose last stream left is closed, so the watch holds no
// connection while nobody follows a stream. Per stream the watch keeps its tail, the id up to
// which it has read, and the last batch it read; every new batch wakes the stream's followers.
// A follower whose position lies within that batch takes its entries from it, one further behind
// reads on its own (without blocking), one at the tail waits.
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
  // A group's read names at most this many streams: each entry that wakes it, and each stream
  // that joins it, costs Redis one read of that size.
  static constexpr std::size_t kStreamsPerRead = 64;
  // 256 groups serve 16 384 streams: the 10 000 agents of a worker pair all on one worker (its
  // peer restarting) with their shared channels and room to spare. A blocked connection costs
  // Redis a few tens of kB; a node's workers stay far below Redis's default of 10 000 clients.
  static constexpr std::size_t kMaxConnections = 256;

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

  // True when the stream is new to the watch (its group's read must then name it).
  bool add(Follower& follower, const std::string& key, std::string tail);
  void remove(Follower& follower, const std::string& key);
  boost::asio::awaitable<void> run_shard(std::shared_ptr<Shard> shard);
  boost::asio::awaitable<void> interrupt(std::shared_ptr<Shard> shard);

  redis::RedisAccess redis_;
  std::unique_ptr<State> state_;
};

}  // namespace vozarerid::messagebus
