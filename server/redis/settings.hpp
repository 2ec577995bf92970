#pragma once
// What the Redis layer takes from the daemon's options. The option layer fills it through
// `set_redis_settings` whenever the options are read; until then the defaults below apply.
// The settings are swapped as a whole, so readers always see one consistent set.
// Pools take their URL-independent settings (time-outs, limits) when they are created.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/logging/logger.hpp"

namespace vozarerid::redis {

struct RedisSettings {
  // Option redis-internal-url: "redis://", "rediss://" or "unix://", with user, password and
  // database number.
  std::string internal_url = "redis://localhost";
  // Option redis-prefix: the first part of every key of the system.
  std::string prefix = "vozarerid";
  // Seconds to establish a connection (TCP connect and TLS handshake); 0 waits for ever.
  double connect_timeout = 10.0;
  // Seconds without progress while a reply is awaited; 0 waits for ever (blocking reads).
  double socket_timeout = 0.0;
  // Option redis-max-connections: connections per pool (each event loop of a process has its
  // own); callers wait for a free one when all are in use. 0 is no limit.
  std::size_t max_connections = 32;
  // Seconds a caller waits for a free connection of a full pool before it fails; 0 waits for ever.
  double pool_timeout = 30.0;
  // CA certificates for "rediss://"; empty uses the default store (SSL_CERT_FILE).
  std::string tls_ca_file;
};

std::shared_ptr<const RedisSettings> redis_settings();
void set_redis_settings(RedisSettings settings);

// "<prefix>:<type>", the key of a key type behind the prefix.
std::string prefixed_key(std::string_view type);

// The logger of this layer, "vozarerid.redis": its records take the daemon's levels, outputs and
// secret filter.
kelm::logging::KELMLogger& redis_logger();

}  // namespace vozarerid::redis
