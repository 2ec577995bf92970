#pragma once
// The status page: "/status/" tells without login whether the worker and its Redis server are
// alive, how many change events the daemon's workers could not send to the message bus, which
// version runs and how long the certificates stay valid; "/status/short" answers as
// long as the worker serves. Plain text, one "<name>: <value>" line per fact.

#include <cstdint>
#include <functional>
#include <string>

#include "server/application/app.hpp"
#include "server/redis/redis_access.hpp"

namespace vozarerid::metrics {

struct StatusSettings {
  redis::RedisAccess redis;
  std::string version;
  std::string node_name;
  std::string fqdn;
  // True once "status-page" is among the disabled features (a reload): the page answers 404.
  std::function<bool()> disabled;
  // The days until the own CA's and the server's certificate expire; an exception for a
  // certificate that cannot be read fails the request.
  std::function<std::int64_t()> ca_valid_days;
  std::function<std::int64_t()> cert_valid_days;
};

// Mounts the page at "/status".
void status_setup(application::VozareridApp& app, StatusSettings settings);

}  // namespace vozarerid::metrics
