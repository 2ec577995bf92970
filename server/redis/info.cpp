/*
 * Asks a Redis server for its version and gathers the statistics of the keys below the configured
 * prefix. The version is read once and then shared by the process under a mutex. The statistics
 * come from one client.run call: a scan whose pages are measured with pipelined commands, followed
 * by INFO and SLOWLOG on the same connection. Counts add up in a local list of key types, which is
 * turned into a map once the run has ended.
 */
#include "server/redis/info.hpp"

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/utils/version.hpp"
#include "server/redis/decode.hpp"
#include "server/redis/errors.hpp"
#include "server/redis/operations.hpp"
#include "server/redis/pools.hpp"
#include "server/redis/settings.hpp"

namespace vozarerid::redis {

namespace asio = boost::asio;

namespace {

struct KeyType {
  std::string name;
  std::vector<std::string> prefixes;
  std::int64_t keys = 0;
  std::int64_t memory = 0;
  std::int64_t entries = 0;
};

// The order matters, because the first matching prefix wins: "rpc" must precede "stats", whose
// prefix also covers the rpc keys. "misc" must stay last, as type_of falls back to the last
// element. key_info lists the types in this order too.
std::vector<KeyType> key_types(const std::string& prefix) {
  return {
      {"rpc", {prefix + ":stats:rpc", prefix + ":stats:num_rpc"}},
      {"stats", {prefix + ":stats"}},
      {"session", {prefix + ":session"}},
      {"log", {prefix + ":log"}},
      {"state", {prefix + ":state"}},
      {"messagebus", {prefix + ":messagebus"}},
      {"misc", {}},
  };
}

KeyType& type_of(std::vector<KeyType>& types, std::string_view key) {
  for (KeyType& type : types) {
    for (const std::string& p : type.prefixes) {
      if (key.starts_with(p)) return type;
    }
  }
  return types.back();
}

}  // namespace

bool redis_version_at_least(std::string_view version, std::string_view minimum) {
  return kelm::utils::compare_versions(version, ">=", minimum);
}

asio::awaitable<std::string> get_redis_version(AsyncRedisClient& client) {
  static std::mutex mutex;
  static std::optional<std::string> version;
  {
    // The lock ends before the co_await below, so no mutex is held while the coroutine is
    // suspended. Two early callers may therefore both ask the server, and the later answer is
    // stored. A failed query stores nothing, and the next call asks again.
    std::lock_guard lock(mutex);
    if (version) co_return *version;
  }
  const kelm::types::Map info = co_await client.info("server");
  const kelm::types::Value* server = info.find("server");
  const kelm::types::Value* field = server != nullptr && server->is_map() ? server->as_map().find("redis_version")
                                                                          : nullptr;
  if (field == nullptr) throw RedisError("INFO server without redis_version");
  std::lock_guard lock(mutex);
  version = kelm::types::to_text(*field);
  co_return *version;
}

asio::awaitable<bool> redis_supports_xtrim_minid(AsyncRedisClient& client) {
  co_return redis_version_at_least(co_await get_redis_version(client), "6.2");
}

asio::awaitable<kelm::types::Map> async_get_redis_info(AsyncRedisClient& client) {
  const std::string prefix = redis_settings()->prefix;
  std::vector<KeyType> types = key_types(prefix);
  kelm::types::Map result;
  Reply slowlog;

  // The lambdas write to locals of this coroutine by reference, which holds because run is awaited
  // before those locals go away.
  auto read_all = [&](Connection& connection) -> asio::awaitable<void> {
    std::function<asio::awaitable<void>(std::vector<std::string>&)> count_page =
        [&](std::vector<std::string>& page) -> asio::awaitable<void> {
          std::vector<Command> commands;
          commands.reserve(page.size() * 2);
          for (const std::string& key : page) {
            commands.emplace_back("MEMORY", "USAGE", key);
            commands.emplace_back("XLEN", key);
          }
          const std::vector<Reply> replies = co_await ops::pipeline(connection, commands);
          for (std::size_t i = 0; i < page.size(); ++i) {
            KeyType& type = type_of(types, page[i]);
            ++type.keys;
            // Two commands were queued per key, so key i has its memory reply at 2 * i and its
            // XLEN reply at 2 * i + 1. A key that vanished since the scan gets a nil memory reply:
            // it still counts as a key but adds no memory.
            const Reply& memory = replies[2 * i];
            if (memory.is_integer()) {
              type.memory += memory.integer;
            } else if (memory.is_error()) {
              redis_logger().error("Redis command {} failed: {}",
                                   kelm::types::quote(commands[2 * i].text()), memory.str);
            }
            // XLEN fails on keys that are no streams: they have no entries.
            if (replies[2 * i + 1].is_integer()) type.entries += replies[2 * i + 1].integer;
          }
        };
    co_await ops::scan_pages(connection, escape_glob(prefix) + ":*", 1000, std::move(count_page));
    result = co_await ops::info(connection, "ALL");
    slowlog = co_await ops::call(connection, Command("SLOWLOG", "GET", 50));
  };
  co_await client.run(std::move(read_all));

  kelm::types::Map key_info;
  for (const KeyType& type : types) {
    key_info.append_unique(type.name, kelm::types::Map{{"keys", type.keys}, {"memory", type.memory}, {"entries", type.entries}});
  }
  result.insert_or_assign("key_info", std::move(key_info));
  // Logged commands can carry binary arguments, on which strict decoding would throw and lose the
  // whole result.
  result.insert_or_assign("slowlog", decode_redis_result(slowlog.to_value(), DecodeErrors::Replace));
  co_return result;
}

}  // namespace vozarerid::redis
