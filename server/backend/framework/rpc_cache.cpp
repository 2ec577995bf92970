/*
 * Redis keys are derived from a cache name and a digest of the call arguments, so equal calls in
 * different processes meet at the same entry. Storing and loading compute the same key from the
 * same inputs and differ only in the command they send. Clearing and counting ignore the arguments
 * and work on the readable part of the key in front of the digest.
 */
#include "server/backend/framework/rpc_cache.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "common/crypto/crypto_bytes.hpp"
#include "common/logging/logger.hpp"
#include "common/utils/msgpack.hpp"
#include "server/redis/keys.hpp"
#include "server/redis/operations.hpp"
#include "server/redis/pools.hpp"
#include "server/redis/settings.hpp"

namespace vozarerid::backend::rpc {

namespace {

using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

kelm::logging::KELMLogger& cache_logger() { return kelm::logging::get_logger("vozarerid.backend.rpc"); }

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 digest failed");
  }
  return kelm::crypto::to_hex(std::string_view(reinterpret_cast<const char*>(digest), size));
}

}  // namespace

std::string RpcCache::redis_key_for_params(std::string_view cache_name, const List& args, const Map& kwargs) {
  std::string data;
  kelm::utils::msgpack_encode(Value(args), data);
  // Sorted keys make the key independent of the order the keywords came in.
  std::vector<const Map::Entry*> sorted;
  sorted.reserve(kwargs.size());
  for (const auto& entry : kwargs) sorted.push_back(&entry);
  std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  Map ordered;
  ordered.reserve(sorted.size());
  for (const auto* entry : sorted) ordered.append_unique(entry->first, entry->second);
  // Appended to the same buffer, after the positional arguments, so one digest covers both. An
  // argument passed by keyword therefore gives another key than the same argument passed by
  // position.
  kelm::utils::msgpack_encode(Value(std::move(ordered)), data);
  return fmt::format("{}:{}:{}", redis::prefixed_key("rpccache"), cache_name, sha256_hex(data));
}

redis::RedisClient RpcCache::client() { return client_ ? *client_ : redis::redis_client(); }

void RpcCache::store(std::string_view cache_name, const kelm::objects::ObjectValue& result, const List& args,
                     const Map& kwargs) {
  const auto key = redis_key_for_params(cache_name, args, kwargs);
  cache_logger().debug("RPC cache store: {}", key);
  // Encoded before anything is sent: a result that cannot be encoded fails the store alone.
  const auto value = kelm::objects::to_msgpack(result);
  // Value and lifetime go in one command, so no entry can be left without an expiry; storing again
  // replaces the value and restarts the lifetime.
  client().command("SET", key, std::string_view(value), "EX", kCacheExpiration);
}

Value RpcCache::load(std::string_view cache_name, const List& args, const Map& kwargs) {
  const auto key = redis_key_for_params(cache_name, args, kwargs);
  const auto reply = client().command("GET", key);
  // A stored null decodes to null as well, so the caller cannot tell it from a miss.
  if (reply.is_nil()) {
    cache_logger().debug("RPC cache miss: {}", key);
    return {};
  }
  cache_logger().debug("RPC cache hit: {}", key);
  return kelm::utils::msgpack_decode(reply.string());
}

void RpcCache::clear(std::optional<std::string_view> cache_name) {
  auto key = redis::prefixed_key("rpccache");
  if (cache_name) key += fmt::format(":{}", *cache_name);
  auto redis = client();
  redis::delete_recursively(redis, key);
}

Map RpcCache::info() {
  const auto prefix = redis::prefixed_key("rpccache") + ":";
  Map counts;
  auto redis = client();
  // Glob characters in the prefix are escaped so that they match only themselves.
  for (const auto& key : redis.scan_keys(redis::escape_glob(prefix) + "*", 1000)) {
    const std::string_view rest = std::string_view(key).substr(prefix.size());
    const auto colon = rest.find(':');
    // After the prefix, "product_ordering:9b92..." has its colon at 16 and counts for
    // "product_ordering"; a key with no further colon has no cache-name part and is skipped.
    if (colon == std::string_view::npos) continue;
    // A name seen for the first time has a null count and starts at 1.
    auto& count = counts[rest.substr(0, colon)];
    count = Value(count.is_null() ? 1 : count.as_int() + 1);
  }
  // Scans visit keys in no particular order; the answer lists the caches by name.
  std::sort(counts.entries().begin(), counts.entries().end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return counts;
}

}  // namespace vozarerid::backend::rpc
