#pragma once
// Values of keys under some prefixes, kept in the process and answered without a round trip for
// as long as Redis tells this process about every write to those keys (client-side caching).
//
// One connection of its own asks for broadcast tracking of the prefixes (CLIENT TRACKING on BCAST
// PREFIX ...) and, being subscribed to "__redis__:invalidate", gets the invalidation messages
// itself: the reply reader speaks RESP2, where invalidations reach only a subscribed connection,
// and redirecting them to itself lets one connection carry both, so the loss of either is the
// loss of one socket. Broadcast mode lets the values be read on any connection of the pool and
// keeps no per-key table in the server.
//
// A value is answered only while tracking is in force and nothing unread waits on the tracking
// connection (an invalidation that has arrived is always applied before the value is used again).
// A read races with writes: `begin_fill` before the read and `Fill::complete` after it keep the
// value only when no invalidation of that key, no `forget` and no loss of tracking came between.
// When the connection is lost every value is forgotten until tracking is back.
//
// Used on one event loop only; `run` is its tracking task, started by the owner.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "server/redis/url.hpp"

namespace vozarerid::redis {

inline constexpr std::string_view kInvalidationChannel = "__redis__:invalidate";

struct ClientCacheSettings {
  // Keys that begin with one of these are kept (and broadcast by the server).
  std::vector<std::string> prefixes;
  // Pause before connecting again after a lost or refused tracking connection.
  std::chrono::milliseconds retry_interval{2000};
  // Values beyond this many are not kept.
  std::size_t max_entries = 100000;
  // The connection's name in CLIENT LIST.
  std::string client_name = "vozarerid-tracking";
};

class ClientCache {
  struct State;

 public:
  ClientCache(std::shared_ptr<const ConnectionParams> params, ClientCacheSettings settings);
  ~ClientCache();
  ClientCache(const ClientCache&) = delete;
  ClientCache& operator=(const ClientCache&) = delete;

  // The tracking task: connects, registers, applies invalidations; after a loss forgets every
  // value and connects again after the retry interval, until `stop`. A server that refuses
  // tracking (before Redis 6) is logged once and the task ends: nothing is ever kept then.
  // The task holds what it needs: it may outlive this object (it then ends soon after).
  boost::asio::awaitable<void> run();
  // Ends the tracking task soon (its connection is closed) and forgets every value.
  void stop();

  // Tracking is in force and no invalidation waits unread.
  bool tracking() const;
  // The kept value of `key` while tracking; null otherwise. Valid until the next suspension.
  const std::string* find(std::string_view key) const;
  // Drops the kept value of `key`, and the values of fills under way for it.
  void forget(std::string_view key);
  // Drops every value, and the values of all fills under way.
  void flush();
  std::size_t size() const;
  // CLIENT ID of the tracking connection while tracking; 0 otherwise.
  std::int64_t client_id() const;

  // A read of `key` under way; `complete` keeps its value if nothing invalidated it meanwhile.
  class Fill {
   public:
    Fill() = default;
    Fill(Fill&& other) noexcept;
    Fill& operator=(Fill&& other) noexcept;
    ~Fill();
    // Keeps `value` when the key was not invalidated since `begin_fill`; ends the fill.
    void complete(std::string value);

   private:
    friend class ClientCache;
    void release() noexcept;
    std::shared_ptr<State> state_;
    std::string key_;
    std::uint64_t epoch_ = 0;
    std::uint64_t sequence_ = 0;
  };
  // Before reading `key` from Redis; a fill begun while not tracking keeps nothing.
  Fill begin_fill(std::string key);

 private:
  static boost::asio::awaitable<void> track(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
};

}  // namespace vozarerid::redis
