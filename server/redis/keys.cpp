/*
 * Deletes, backs up and restores whole subtrees of keys, where a subtree is a key and the names
 * that continue it after a colon. Deleting and dumping both scan page by page and skip excluded
 * keys through is_excluded. A dump pairs the serialised value of a key with its remaining lifetime
 * and stores the expiry as an absolute time, so that restore can set the same moment again however
 * much later it runs. Commands go out in batches to bound the size of one request.
 */
#include "server/redis/keys.hpp"

#include <chrono>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/utils/base64.hpp"
#include "server/redis/errors.hpp"
#include "server/redis/operations.hpp"
#include "server/redis/pools.hpp"

namespace vozarerid::redis {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kScanCount = 1000;
// Keys per UNLINK and per pipeline of RESTOREs.
constexpr std::size_t kBatch = 1000;

// The colon keeps siblings out: for "p:a" the pattern matches "p:a:b" but neither "p:ab" nor "p:a"
// itself. Callers that want the key itself must handle it separately.
std::string below_pattern(std::string_view redis_key) { return escape_glob(redis_key) + ":*"; }

// The one implementation behind delete_recursively and async_delete_recursively.
asio::awaitable<void> delete_below(Connection& connection, std::string redis_key, bool piped,
                                   std::vector<std::string> excludes) {
  // Filled only when piped is set; otherwise keys are unlinked one by one while the scan is still
  // going on.
  std::vector<std::string> keys;
  std::function<asio::awaitable<void>(std::vector<std::string>&)> on_page =
      [&](std::vector<std::string>& page) -> asio::awaitable<void> {
    for (std::string& key : page) {
      if (is_excluded(key, excludes)) continue;
      if (piped) {
        keys.push_back(std::move(key));
      } else {
        co_await ops::call(connection, Command("UNLINK", key));
      }
    }
  };
  co_await ops::scan_pages(connection, below_pattern(redis_key), kScanCount, std::move(on_page));
  // The scan does not return redis_key itself, so both ways unlink it explicitly, after the keys
  // below it and without consulting excludes.
  if (!piped) {
    co_await ops::call(connection, Command("UNLINK", redis_key));
    co_return;
  }
  std::vector<Command> commands;
  // With 2500 keys this builds UNLINKs of 1000, 1000 and 500 names. With none it builds nothing,
  // which matters because UNLINK without a name is an error.
  for (std::size_t i = 0; i < keys.size(); i += kBatch) {
    Command unlink("UNLINK");
    for (std::size_t j = i; j < keys.size() && j < i + kBatch; ++j) unlink.arg(keys[j]);
    commands.push_back(std::move(unlink));
  }
  commands.emplace_back("UNLINK", redis_key);
  co_await ops::transaction(connection, commands);
}

// Uses the system clock because its epoch is that of Unix time, which RESTORE with ABSTTL expects
// in milliseconds.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// base64 as backup files write it (standard alphabet, padded).
std::string decode_base64(std::string_view text) {
  std::string clean;
  // Line breaks from wrapped base64 are dropped; other characters are left for base64_decode to
  // judge.
  for (char c : text) {
    if (c != '\n' && c != '\r') clean.push_back(c);
  }
  std::optional<std::string> bytes = kelm::utils::base64_decode(clean);
  if (!bytes) throw kelm::exceptions::ValueError("Invalid base64 value of dumped key");
  return std::move(*bytes);
}

}  // namespace

// An exclude covers the key of that name and its subtree: "p:a" excludes "p:a" and "p:a:b" but not
// "p:ab". The size comparison comes first so that the index behind the prefix is within the key.
bool is_excluded(std::string_view key, std::span<const std::string> excludes) {
  for (const std::string& exclude : excludes) {
    if (key == exclude) return true;
    if (key.size() > exclude.size() && key.starts_with(exclude) && key[exclude.size()] == ':') return true;
  }
  return false;
}

void delete_recursively(RedisClient& client, std::string_view redis_key, bool piped,
                        std::span<const std::string> excludes) {
  client.run([&](Connection& c) {
    return delete_below(c, std::string(redis_key), piped, std::vector<std::string>(excludes.begin(), excludes.end()));
  });
}

asio::awaitable<void> async_delete_recursively(AsyncRedisClient& client, std::string redis_key, bool piped) {
  // The lambda refers to redis_key and piped, which are parameters by value and so live in this
  // coroutine's frame until run has finished.
  auto delete_all = [&](Connection& c) { return delete_below(c, redis_key, piped, std::vector<std::string>()); };
  co_await client.run(std::move(delete_all));
}

// Accepts the value either as raw bytes or as base64 text. A missing or null "expires" means a key
// without expiry, whereas one of another type than integer is an error, so that a damaged entry
// does not silently become permanent.
DumpedKey DumpedKey::from_dict(const kelm::types::Map& map) {
  using kelm::exceptions::ValueError;
  const kelm::types::Value* name = map.find("name");
  const kelm::types::Value* value = map.find("value");
  const kelm::types::Value* expires = map.find("expires");
  if (name == nullptr || !name->is_string()) throw ValueError("Dumped key without a name");
  DumpedKey key;
  key.name = name->as_string();
  if (value != nullptr && value->is_bytes()) {
    key.value = value->as_bytes();
  } else if (value != nullptr && value->is_string()) {
    key.value = kelm::types::Bytes(decode_base64(value->as_string()));
  } else {
    throw ValueError(fmt::format("Invalid value of dumped key {}", kelm::types::quote(key.name)));
  }
  if (expires != nullptr && expires->is_int()) {
    key.expires = expires->as_int();
  } else if (expires != nullptr && !expires->is_null()) {
    throw ValueError(fmt::format("Invalid expiry of dumped key {}", kelm::types::quote(key.name)));
  }
  return key;
}

std::optional<DumpedKey> dumped_key_from_replies(std::string name, const Reply& dump_reply, const Reply& pttl_reply,
                                                 std::int64_t now_ms) {
  if (dump_reply.is_error()) throw_response_error(dump_reply.str);
  if (pttl_reply.is_error()) throw_response_error(pttl_reply.str);
  // Gone since the scan (deleted or expired): nothing to back up. A key must never come back
  // without the expiry it had, so a lifetime that reads as gone counts as gone too.
  if (dump_reply.is_nil() || (pttl_reply.is_integer() && pttl_reply.integer == -2)) return std::nullopt;
  if (!dump_reply.is_string()) {
    throw RedisError(fmt::format("Invalid value type '{}' of key '{}' (value={})", reply_type_name(dump_reply.type),
                                 name, kelm::types::repr(dump_reply.to_value())));
  }
  DumpedKey key{std::move(name), kelm::types::Bytes(dump_reply.str), std::nullopt};
  // PTTL answers -1 for a key without expiry, which leaves expires empty. Otherwise the lifetime
  // is added to the clock: 5000 ms left at 1000000 gives 1005000.
  const std::int64_t ttl = pttl_reply.as_int();
  if (ttl >= 0) key.expires = now_ms + ttl;
  return key;
}

asio::awaitable<void> dump_keys(Connection& connection, std::vector<std::string> keys,
                                std::function<void(DumpedKey&&)> on_key) {
  std::vector<Command> commands;
  commands.reserve(keys.size() * 2);
  for (const std::string& key : keys) {
    commands.emplace_back("DUMP", key);
    commands.emplace_back("PTTL", key);
  }
  const std::vector<Reply> replies = co_await ops::pipeline(connection, commands);
  // One clock reading, taken after the replies have arrived, serves the whole page. The replies
  // alternate, with DUMP for key i at 2 * i and PTTL right after it.
  const std::int64_t now = now_ms();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto dumped = dumped_key_from_replies(std::move(keys[i]), replies[2 * i], replies[2 * i + 1], now);
    if (dumped) on_key(std::move(*dumped));
  }
}

// Hands keys to on_key page by page, so the memory needed is bounded by a page and not by the
// subtree. If on_key throws, the keys passed on before have already been consumed.
void dump(RedisClient& client, std::string_view redis_key, std::span<const std::string> excludes,
          const std::function<void(DumpedKey&&)>& on_key) {
  client.run([&](Connection& connection) {
    return ops::scan_pages(connection, below_pattern(redis_key), kScanCount,
                           [&](std::vector<std::string>& page) -> asio::awaitable<void> {
                             std::vector<std::string> keys;
                             for (std::string& key : page) {
                               if (!is_excluded(key, excludes)) keys.push_back(std::move(key));
                             }
                             co_await dump_keys(connection, std::move(keys), on_key);
                           });
  });
}

std::vector<DumpedKey> dump(RedisClient& client, std::string_view redis_key, std::span<const std::string> excludes) {
  std::vector<DumpedKey> keys;
  dump(client, redis_key, excludes, [&](DumpedKey&& key) { keys.push_back(std::move(key)); });
  return keys;
}

void restore(RedisClient& client, std::span<const DumpedKey> keys) {
  for (std::size_t i = 0; i < keys.size(); i += kBatch) {
    std::vector<Command> commands;
    for (std::size_t j = i; j < keys.size() && j < i + kBatch; ++j) {
      const DumpedKey& key = keys[j];
      // The expiry is an absolute time because of ABSTTL, and 0 stands for none. REPLACE
      // overwrites an existing key, which RESTORE would otherwise refuse.
      commands.emplace_back("RESTORE", key.name, key.expires.value_or(0), key.value, "REPLACE", "ABSTTL");
    }
    // The first error reply ends the restore: later batches are not sent, and keys already
    // restored stay in place.
    for (const Reply& reply : client.call_all(commands)) {
      if (reply.is_error()) throw_response_error(reply.str);
    }
  }
}

}  // namespace vozarerid::redis
