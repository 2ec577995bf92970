/*
 * Holds the process-wide settings as an atomic pointer to an immutable object, which a set
 * replaces and a read takes a reference to.
 */
#include "server/redis/settings.hpp"

#include <atomic>

namespace vozarerid::redis {

namespace {

std::atomic<std::shared_ptr<const RedisSettings>>& current() {
  static std::atomic<std::shared_ptr<const RedisSettings>> settings(std::make_shared<const RedisSettings>());
  return settings;
}

}  // namespace

std::shared_ptr<const RedisSettings> redis_settings() { return current().load(); }

void set_redis_settings(RedisSettings settings) {
  current().store(std::make_shared<const RedisSettings>(std::move(settings)));
}

std::string prefixed_key(std::string_view type) {
  // Holding the pointer keeps this prefix alive even if another thread swaps the settings
  // meanwhile.
  auto settings = redis_settings();
  std::string key = settings->prefix;
  key.push_back(':');
  key.append(type);
  return key;
}

kelm::logging::KELMLogger& redis_logger() { return kelm::logging::get_logger("vozarerid.redis"); }

}  // namespace vozarerid::redis
