#pragma once
// What the Grafana routes of a configuration server are given: the options they read, the Redis
// access, the process's metric registry, the depot ids and the pool for the work that stays off
// the event loop.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "server/redis/redis_access.hpp"

namespace vozarerid::config {
class Config;
}
namespace vozarerid::metrics {
class MetricsRegistry;
}

namespace vozarerid::grafana {

struct GrafanaOptions {
  // grafana-internal-url: Grafana's address, with the service credentials as user information.
  std::string internal_url = "http://localhost:3000";
  // grafana-verify-cert.
  bool verify_cert = true;
  // grafana-data-source-url: the daemon's address as Grafana calls it.
  std::string data_source_url;
  // ssl-trusted-certs: the CA file trusted beside the system's.
  std::string trusted_certs;

  static GrafanaOptions from_config(const config::Config& config);
};

struct GrafanaSettings {
  // Read when used, so that a reload's values count.
  std::function<GrafanaOptions()> options;
  redis::RedisAccess redis;
  std::shared_ptr<const metrics::MetricsRegistry> registry;
  // The ids of the depot servers (a backend call); throws when it fails.
  std::function<boost::asio::awaitable<std::vector<std::string>>()> depot_ids;
  boost::asio::any_io_executor pool;
};

}  // namespace vozarerid::grafana
