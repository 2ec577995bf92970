#pragma once
// The way of one process to its internal Redis: the Redis settings in force and clients on the
// process's pools for them. The composition root builds one per process and hands it to every
// component that talks to Redis; copies share one state, so a reload that replaces the settings
// reaches every holder.

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/redis/client.hpp"
#include "server/redis/settings.hpp"

namespace vozarerid::redis {

class RedisAccess {
 public:
  explicit RedisAccess(RedisSettings settings);

  // The settings in force; the pointer stays valid while it is held, across an update.
  std::shared_ptr<const RedisSettings> settings() const;
  // Replaces the settings as a whole: clients obtained afterwards use the new ones.
  void update(RedisSettings settings) const;

  // "<prefix>:<type>", the key of a key type behind the prefix.
  std::string key(std::string_view type) const;

  // A client on the pool of the internal URL, database 0 (see get_redis_connection).
  RedisClient client(double timeout = 0, bool test_connection = false) const;
  // The asynchronous client of the current event loop.
  boost::asio::awaitable<AsyncRedisClient> async_client(double timeout = 0, bool test_connection = false) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vozarerid::redis
