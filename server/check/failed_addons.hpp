#pragma once
// The records of the add-ons that failed to load, as the add-on loader keeps them in Redis: the
// list "<redis-prefix>:state:application:addons:errors" of their directory names and one hash
// "<list key>:<name>" per add-on with the fields the loader stores ("addon_path", "error").

#include <string>

#include "common/types/value.hpp"
#include "server/redis/redis_access.hpp"

namespace vozarerid::check {

// "<redis-prefix>:state:application:addons:errors".
std::string failed_addons_key(const redis::RedisAccess& redis);

// One map per failed add-on in the order of the list: "name", then the fields of its hash.
kelm::types::List get_failed_addons(const redis::RedisAccess& redis);

}  // namespace vozarerid::check
