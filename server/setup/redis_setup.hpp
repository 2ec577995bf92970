#pragma once
// The setup run's Redis clean-up: counters and the status key of older releases, session stores
// with ids that no session can have, the log streams of other nodes, and the statistics of
// deprecated calls that have not been made for 30 days. Blocking: the setup run's thread.

#include <chrono>
#include <string>
#include <string_view>

#include "server/redis/redis_access.hpp"

namespace vozarerid::setup {

// Whether `id` is a session id: 32 lower-case hexadecimal digits.
bool valid_session_id(std::string_view id);

// Deletes the obsolete keys below the prefix of `redis` (and "status"). `node_name`: this
// process's node; `now`: the time the deprecated-call statistics are measured against.
void setup_redis(const redis::RedisAccess& redis, const std::string& node_name,
                 std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace vozarerid::setup
