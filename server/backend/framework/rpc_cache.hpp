#pragma once
// The RPC result cache: answers of expensive methods kept in Redis, shared by every process of
// the server, under a cache name ("product_ordering"). Key of an entry:
//
//   <redis-prefix>:rpccache:<cache name>:<SHA-256 hex of the MessagePack encodings of the
//   positional arguments (an array) followed by the keyword arguments (a map, keys sorted)>
//
// The value is the MessagePack encoding of the result, stored with a lifetime of 86400 s.
// Nothing is held in process memory. Operations are blocking (run them on the executor pool
// from the event loop); Redis errors reach the caller.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/objects/transport.hpp"
#include "common/types/value.hpp"
#include "server/redis/client.hpp"

namespace vozarerid::backend::rpc {

inline constexpr std::int64_t kCacheExpiration = 86400;
// The cache of getProductOrdering, cleared by every write of products, product-on-depot records
// and product dependencies.
inline constexpr std::string_view kProductOrderingCache = "product_ordering";

class RpcCache {
 public:
  // Uses the process's client of the internal Redis (`redis_client()`) at each operation.
  RpcCache() = default;
  explicit RpcCache(redis::RedisClient client) : client_(std::move(client)) {}

  static std::string redis_key_for_params(std::string_view cache_name, const kelm::types::List& args,
                                          const kelm::types::Map& kwargs);

  void store(std::string_view cache_name, const kelm::objects::ObjectValue& result, const kelm::types::List& args,
             const kelm::types::Map& kwargs);
  // The decoded result, or null on a miss.
  kelm::types::Value load(std::string_view cache_name, const kelm::types::List& args, const kelm::types::Map& kwargs);
  // Deletes one cache, or all caches without a name.
  void clear(std::optional<std::string_view> cache_name = std::nullopt);
  // Cache name to its number of entries, by name.
  kelm::types::Map info();

 private:
  redis::RedisClient client();
  std::optional<redis::RedisClient> client_;
};

}  // namespace vozarerid::backend::rpc
