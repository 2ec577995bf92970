#pragma once
// The daemon's record of change events that no worker could send to the message bus: one hash
// "<prefix>:stats:lost-change-events" with the number lost ("count") and the Unix time of the
// earliest loss a sink reported ("since"). Each worker's event sink adds what it gave up once
// Redis takes writes again, so the record covers every worker of the daemon, also those that
// have ended since; the status page and the Redis health check read it.

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "server/redis/client.hpp"
#include "server/redis/redis_access.hpp"

namespace vozarerid::redis {

struct LostChangeEvents {
  std::uint64_t count = 0;
  // Unix seconds; 0 while nothing was lost.
  std::int64_t since = 0;
};

std::string lost_change_events_key(const RedisAccess& redis);

// Adds `count` events lost since `since`; the earliest time already recorded stays. A refusing
// or unreachable Redis raises its RedisError and nothing is added.
void add_lost_change_events(RedisClient& client, const std::string& key, std::uint64_t count, std::int64_t since);

LostChangeEvents read_lost_change_events(RedisClient& client, const std::string& key);
boost::asio::awaitable<LostChangeEvents> async_read_lost_change_events(AsyncRedisClient& client, std::string key);

}  // namespace vozarerid::redis
