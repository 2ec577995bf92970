#pragma once
// The monitoring endpoint of a configuration server: POST "/monitoring" (and every path below it)
// with {"task": <name>, "param": {...}} answers {"state": 0-3, "message": <text>} for
// administrators and the monitoring user.

#include <functional>
#include <memory>
#include <string>

#include "common/types/value.hpp"
#include "server/application/app.hpp"

namespace vozarerid::backend::rpc {
class BackendProtocol;
}

namespace vozarerid::monitoring {

struct MonitoringSettings {
  // Option monitoring-user, read afresh by each request.
  std::function<std::string()> monitoring_user = {};
  // The worker's backend with full access.
  std::shared_ptr<backend::rpc::BackendProtocol> backend = {};
};

// The answer of one request body that reads as JSON: the task's answer, or state 3 with the bare
// text of a missing task ("No task set, nothing to do"), an unknown one ("No matching task
// found.") or the failure of a task. kelm::exceptions::ValueError for a body that is no object.
// The tasks that read management data use `backend`.
kelm::types::Map monitoring_answer(const kelm::types::Value& body, backend::rpc::BackendProtocol& backend);

// Mounts the endpoint under "/monitoring". Sessions of neither an administrator nor the user named
// by `monitoring_user` are refused with KelmServicePermissionError before the body is read. Each
// answer is computed in the application's blocking pool, so the event loop never waits for the
// database.
void monitoring_setup(application::VozareridApp& app, MonitoringSettings settings);

}  // namespace vozarerid::monitoring
