#include "server/redis/lost_change_events.hpp"

#include <utility>

namespace vozarerid::redis {
namespace {

LostChangeEvents record_of(const Reply& fields) {
  LostChangeEvents record;
  if (!fields.is_array() || fields.elements.size() != 2) return record;
  if (!fields.elements[0].is_nil()) record.count = static_cast<std::uint64_t>(fields.elements[0].as_int());
  if (!fields.elements[1].is_nil()) record.since = fields.elements[1].as_int();
  return record;
}

}  // namespace

std::string lost_change_events_key(const RedisAccess& redis) { return redis.key("stats:lost-change-events"); }

void add_lost_change_events(RedisClient& client, const std::string& key, std::uint64_t count, std::int64_t since) {
  // The time first: should the count be refused after it, the next attempt adds the count and
  // finds the time in place.
  (void)client.command("HSETNX", key, "since", std::to_string(since));
  (void)client.command("HINCRBY", key, "count", std::to_string(count));
}

LostChangeEvents read_lost_change_events(RedisClient& client, const std::string& key) {
  return record_of(client.command("HMGET", key, "count", "since"));
}

boost::asio::awaitable<LostChangeEvents> async_read_lost_change_events(AsyncRedisClient& client, std::string key) {
  const Reply fields = co_await client.command("HMGET", std::move(key), "count", "since");
  co_return record_of(fields);
}

}  // namespace vozarerid::redis
