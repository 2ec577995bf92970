#include "server/webdav/redis_lock_store.hpp"

#include <algorithm>
#include <array>

#include "common/types/json.hpp"
#include "common/types/value.hpp"
#include "server/redis/errors.hpp"
#include "server/webdav/engine/dav_handler.hpp"

namespace vozarerid::webdav {
namespace {

// A pool thread waits at most this long for Redis before the request fails, instead of hanging
// on a server that is gone.
constexpr double kRedisWaitSeconds = 10.0;
// Other workers that keep changing the locks of the same engine make a new lock retry; past this
// many rounds the client is told to try again.
constexpr int kMaxAttempts = 20;

// Redis takes no time-out of 0: such a lock lives a millisecond.
std::int64_t expiry_ms(std::uint64_t seconds) {
  return seconds == 0 ? 1 : static_cast<std::int64_t>(std::min<std::uint64_t>(seconds, 1ULL << 40)) * 1000;
}

}  // namespace

std::string encode_lock(const DavLock& lock) {
  return kelm::types::json_encode(kelm::types::Value(kelm::types::Map{{"token", lock.token},
                                                                      {"root", lock.root},
                                                                      {"exclusive", lock.exclusive},
                                                                      {"infinite", lock.infinite},
                                                                      {"owner", lock.owner},
                                                                      {"seconds", lock.seconds}}));
}

std::optional<DavLock> decode_lock(std::string_view text) {
  try {
    const kelm::types::Value value = kelm::types::json_decode(text);
    if (!value.is_map()) return std::nullopt;
    const kelm::types::Map& map = value.as_map();
    DavLock lock;
    lock.token = map.at("token").as_string();
    lock.root = map.at("root").as_string();
    lock.exclusive = map.at("exclusive").as_bool();
    lock.infinite = map.at("infinite").as_bool();
    lock.owner = map.at("owner").as_string();
    lock.seconds = map.at("seconds").as_uint();
    return lock;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

RedisLockStore::RedisLockStore(redis::RedisAccess redis, std::string_view scope) : redis_(std::move(redis)) {
  while (!scope.empty() && scope.front() == '/') scope.remove_prefix(1);
  scope_ = scope.empty() ? std::string("root") : std::string(scope);
}

std::string RedisLockStore::index_key() const { return redis_.key("webdav:locks:") + scope_; }

std::string RedisLockStore::lock_key(std::string_view token) const { return index_key() + ":" + std::string(token); }

redis::RedisClient RedisLockStore::client() const { return redis_.client(kRedisWaitSeconds); }

namespace {

// The live locks of `tokens` from the values MGET gave for their keys; the tokens whose key is
// gone (expired) in `gone`.
std::vector<DavLock> locks_of(const redis::Reply& tokens, const redis::Reply& values, std::vector<std::string>& gone) {
  std::vector<DavLock> locks;
  for (std::size_t i = 0; i < tokens.elements.size(); ++i) {
    const redis::Reply& value = values.elements.at(i);
    if (value.is_nil()) {
      gone.push_back(tokens.elements[i].string());
    } else if (auto lock = decode_lock(value.string())) {
      locks.push_back(std::move(*lock));
    }
  }
  return locks;
}

redis::Command mget_of(const redis::Reply& tokens, const std::function<std::string(std::string_view)>& key_of) {
  redis::Command mget("MGET");
  for (const redis::Reply& token : tokens.elements) mget.arg(key_of(token.string()));
  return mget;
}

}  // namespace

std::vector<DavLock> RedisLockStore::live() {
  redis::RedisClient redis = client();
  const redis::Reply tokens = redis.command("SMEMBERS", index_key());
  if (tokens.elements.empty()) return {};
  const redis::Reply values = redis.call(mget_of(tokens, [this](std::string_view t) { return lock_key(t); }));
  std::vector<std::string> gone;
  std::vector<DavLock> locks = locks_of(tokens, values, gone);
  if (!gone.empty()) {
    // Expired locks leave their token behind in the set: it goes with the next look.
    redis::Command srem("SREM", index_key());
    srem.args(gone);
    redis.call(srem);
  }
  return locks;
}

bool RedisLockStore::add(const DavLock& lock, const LockConflict& conflicts) {
  redis::RedisClient redis = client();
  const std::string index = index_key();
  const std::int64_t ms = expiry_ms(lock.seconds);
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    redis::Pipeline transaction = redis.pipeline(true);
    const std::array<std::string, 1> watched = {index};
    transaction.watch(watched);
    const redis::Reply tokens = transaction.immediate(redis::Command("SMEMBERS", index));
    std::vector<DavLock> locks;
    if (!tokens.elements.empty()) {
      const redis::Reply values =
          transaction.immediate(mget_of(tokens, [this](std::string_view t) { return lock_key(t); }));
      std::vector<std::string> gone;
      locks = locks_of(tokens, values, gone);
    }
    if (conflicts(locks)) {
      transaction.reset();
      return false;
    }
    transaction.command("SET", lock_key(lock.token), encode_lock(lock), "PX", ms);
    transaction.command("SADD", index, lock.token);
    // The set lives as long as its longest lock: NX gives the new set a time-out, GT lengthens it.
    transaction.command("PEXPIRE", index, ms, "NX");
    transaction.command("PEXPIRE", index, ms, "GT");
    try {
      transaction.execute();
      return true;
    } catch (const redis::WatchError&) {
      // Another worker changed the locks meanwhile: check again against what is there now.
    }
  }
  throw DavError(503, "The locks are changing too fast, try again");
}

std::optional<DavLock> RedisLockStore::refresh(std::string_view token, std::uint64_t seconds) {
  redis::RedisClient redis = client();
  const std::string key = lock_key(token);
  const redis::Reply value = redis.command("GET", key);
  if (value.is_nil()) return std::nullopt;
  auto lock = decode_lock(value.string());
  if (!lock) return std::nullopt;
  lock->seconds = seconds;
  const std::int64_t ms = expiry_ms(seconds);
  redis::Pipeline transaction = redis.pipeline(true);
  transaction.command("SET", key, encode_lock(*lock), "PX", ms, "XX");
  transaction.command("PEXPIRE", index_key(), ms, "NX");
  transaction.command("PEXPIRE", index_key(), ms, "GT");
  const std::vector<redis::Reply> replies = transaction.execute();
  if (replies.empty() || replies.front().is_nil()) return std::nullopt;
  return lock;
}

void RedisLockStore::remove(std::string_view token) {
  redis::Pipeline transaction = client().pipeline(true);
  transaction.command("SREM", index_key(), std::string(token));
  transaction.command("DEL", lock_key(token));
  transaction.execute();
}

}  // namespace vozarerid::webdav
