#pragma once
// The monitoring endpoint of a configuration server: POST "/monitoring" (and every path below it)
// with {"task": <name>, "param": {...}} answers {"state": 0-3, "message": <text>} for
// administrators and the monitoring user.

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/types/value.hpp"
#include "server/application/app.hpp"

namespace vozarerid::backend::rpc {
class BackendProtocol;
}
namespace vozarerid::redis {
class RedisAccess;
}
namespace vozarerid::metrics {
class MetricsRegistry;
}

namespace vozarerid::monitoring {

struct MonitoringSettings {
  // Option monitoring-user, read afresh by each request.
  std::function<std::string()> monitoring_user = {};
  // The worker's backend with full access.
  std::shared_ptr<backend::rpc::BackendProtocol> backend = {};
  // The daemon's own figures, for the web-service task.
  std::shared_ptr<const redis::RedisAccess> redis = {};
  std::shared_ptr<const metrics::MetricsRegistry> registry = {};
};

// The answer of one request body that reads as JSON: the task's answer, or state 3 with the bare
// text of a missing task ("No task set, nothing to do"), an unknown one ("No matching task
// found.") or the failure of a task. kelm::exceptions::ValueError for a body that is no object.
// The web-service and plugin tasks are awaited on the calling loop; the tasks that read
// management data run in `pool`.
boost::asio::awaitable<kelm::types::Map> monitoring_answer(const kelm::types::Value& body,
                                                           const MonitoringSettings& settings,
                                                           boost::asio::any_io_executor pool);

// Mounts the endpoint under "/monitoring". Sessions of neither an administrator nor the user named
// by `monitoring_user` are refused with KelmServicePermissionError before the body is read. The
// tasks that read the database run in the application's blocking pool, so the event loop never
// waits for it.
void monitoring_setup(application::VozareridApp& app, MonitoringSettings settings);

}  // namespace vozarerid::monitoring
