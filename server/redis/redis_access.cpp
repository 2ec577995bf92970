/*
 * Keeps the Redis settings behind an atomic pointer in a state shared by all copies, so threads
 * can read them during an update without a lock.
 */
#include "server/redis/redis_access.hpp"

#include <atomic>

#include "server/redis/pools.hpp"

namespace vozarerid::redis {

struct RedisAccess::State {
  std::atomic<std::shared_ptr<const RedisSettings>> settings;
};

RedisAccess::RedisAccess(RedisSettings settings) : state_(std::make_shared<State>()) { update(std::move(settings)); }

std::shared_ptr<const RedisSettings> RedisAccess::settings() const { return state_->settings.load(); }

void RedisAccess::update(RedisSettings settings) const {
  state_->settings.store(std::make_shared<const RedisSettings>(std::move(settings)));
}

std::string RedisAccess::key(std::string_view type) const {
  std::string key = settings()->prefix;
  key.push_back(':');
  key.append(type);
  return key;
}

RedisClient RedisAccess::client(double timeout, bool test_connection) const {
  // One snapshot supplies both the settings and the URL, so an update in between cannot mix two
  // sets.
  const auto current = settings();
  return get_redis_connection(*current, current->internal_url, 0, timeout, test_connection);
}

boost::asio::awaitable<AsyncRedisClient> RedisAccess::async_client(double timeout, bool test_connection) const {
  auto current = settings();
  // Copied before `current` is moved, because the arguments of the call are evaluated in no fixed
  // order.
  std::string url = current->internal_url;
  return get_async_redis_connection(std::move(current), std::move(url), 0, timeout, test_connection);
}

}  // namespace vozarerid::redis
