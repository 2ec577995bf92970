/*
 * Collects the failure records through one client: the names come from a list first, then each
 * name leads to a hash of its own.
 */
#include "server/check/failed_addons.hpp"

#include <utility>

#include "server/redis/client.hpp"

namespace vozarerid::check {

std::string failed_addons_key(const redis::RedisAccess& redis) { return redis.key("state:application:addons:errors"); }

kelm::types::List get_failed_addons(const redis::RedisAccess& redis) {
  auto client = redis.client();
  const std::string key = failed_addons_key(redis);
  const redis::Reply names = client.command("LRANGE", key, "0", "-1");
  kelm::types::List records;
  for (const auto& name : names.elements) {
    kelm::types::Map record{{"name", name.str}};
    const redis::Reply fields = client.command("HGETALL", key + ":" + name.str);
    // HGETALL replies with fields and values alternating, so the loop takes pairs; a missing hash
    // yields a record holding only its name.
    for (std::size_t i = 0; i + 1 < fields.elements.size(); i += 2) {
      record.insert_or_assign(fields.elements[i].str, fields.elements[i + 1].str);
    }
    records.emplace_back(std::move(record));
  }
  return records;
}

}  // namespace vozarerid::check
