#pragma once
// Deleting a key with everything below it, and dumping and restoring keys (backups).
// "Below `key`" means the keys matching "<key>:*". An exclude removes the key equal to it and
// every key beginning with "<exclude>:". Scans go 1000 keys per SCAN step.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/types/value.hpp"
#include "server/redis/client.hpp"

namespace vozarerid::redis {

// Deletes every key below `redis_key` except the excluded ones, then `redis_key` itself, with
// UNLINK. `piped` collects the keys and removes them in one MULTI/EXEC sent at the end; otherwise
// each key is removed as soon as the scan finds it.
void delete_recursively(RedisClient& client, std::string_view redis_key, bool piped = true,
                        std::span<const std::string> excludes = {});
boost::asio::awaitable<void> async_delete_recursively(AsyncRedisClient& client, std::string redis_key,
                                                      bool piped = true);

struct DumpedKey {
  std::string name;
  // The server's serialised form of the key (DUMP's reply).
  kelm::types::Bytes value;
  // Absolute expiry in milliseconds since the epoch; none for a key without expiry.
  std::optional<std::int64_t> expires;

  // From a map with "name", "value" (bytes, or text holding base64 as backup files store it) and
  // "expires" (integer or null). Throws kelm::exceptions::ValueError for anything else.
  static DumpedKey from_dict(const kelm::types::Map& map);

  bool operator==(const DumpedKey&) const = default;
};

// Hands every key below `redis_key` (not `redis_key` itself, not the excluded ones) to `on_key`
// as one DumpedKey, while the scan goes on. A key that vanishes between the scan and its DUMP
// (or whose remaining lifetime reads as gone) is skipped.
void dump(RedisClient& client, std::string_view redis_key, std::span<const std::string> excludes,
          const std::function<void(DumpedKey&&)>& on_key);
// The same, collected.
std::vector<DumpedKey> dump(RedisClient& client, std::string_view redis_key, std::span<const std::string> excludes = {});

// Writes each key back with RESTORE ... REPLACE ABSTTL: an existing key of that name is replaced,
// the expiry is the absolute time (0: none).
void restore(RedisClient& client, std::span<const DumpedKey> keys);

// The DumpedKey for a key's DUMP and PTTL replies at `now_ms`, or none when the key has vanished
// (nil DUMP, or PTTL -2). Other reply types throw RedisError "Invalid value type ...".
std::optional<DumpedKey> dumped_key_from_replies(std::string name, const Reply& dump_reply, const Reply& pttl_reply,
                                                 std::int64_t now_ms);
// DUMP and PTTL of `keys` in one pipeline; each key that still exists goes to `on_key`.
boost::asio::awaitable<void> dump_keys(Connection& connection, std::vector<std::string> keys,
                                       std::function<void(DumpedKey&&)> on_key);

// True when `key` is excluded by one of `excludes`.
bool is_excluded(std::string_view key, std::span<const std::string> excludes);

}  // namespace vozarerid::redis
