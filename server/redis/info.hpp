#pragma once
// Facts about the Redis server: its version and the statistics of the administration pages.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/types/value.hpp"
#include "server/redis/client.hpp"

namespace vozarerid::redis {

// The `redis_version` field of INFO server, asked of the first client given and kept for the
// process (its processes all talk to one server).
boost::asio::awaitable<std::string> get_redis_version(AsyncRedisClient& client);
// True when that version is at least 6.2 (XTRIM MINID).
boost::asio::awaitable<bool> redis_supports_xtrim_minid(AsyncRedisClient& client);
// Whether a dotted version is at least `minimum`, comparing the numeric parts in order.
bool redis_version_at_least(std::string_view version, std::string_view minimum);

// The sections of INFO ALL (see parse_info), plus "key_info": per key type ("rpc", "stats",
// "session", "log", "state", "messagebus", "misc") the number of keys below the prefix, their
// memory ("memory", MEMORY USAGE) and stream entries ("entries", XLEN), and "slowlog" (SLOWLOG GET
// 50 as text, undecodable bytes replaced).
boost::asio::awaitable<kelm::types::Map> async_get_redis_info(AsyncRedisClient& client);

}  // namespace vozarerid::redis
