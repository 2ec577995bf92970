#include "server/monitoring/monitoring_endpoint.hpp"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "common/async/run_blocking.hpp"
#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/types/force.hpp"
#include "common/types/json.hpp"
#include "server/monitoring/monitoring_tasks.hpp"

namespace vozarerid::monitoring {
namespace {

using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

kelm::logging::KELMLogger& monitoring_log() { return kelm::logging::get_logger("vozarerid.monitoring"); }

Map bare_answer(State state, std::string message) {
  return Map{{"state", static_cast<std::int64_t>(state)}, {"message", std::move(message)}};
}

// The parameter `key`, or `fallback` when the request lacks it.
Value param(const Map& params, std::string_view key, Value fallback = Value()) {
  const Value* value = params.find(key);
  return value != nullptr ? *value : std::move(fallback);
}

}  // namespace

Map monitoring_answer(const Value& body, backend::rpc::BackendProtocol& backend) {
  if (!body.is_map()) throw kelm::exceptions::ValueError("The monitoring request must be a JSON object");
  const Map& request = body.as_map();
  const Value* task = request.find("task");
  if (task == nullptr) {
    monitoring_log().error("No task set, nothing to do");
    return bare_answer(State::unknown, "No task set, nothing to do");
  }
  try {
    const Value* param_value = request.find("param");
    const Map params = param_value == nullptr ? Map{} : kelm::types::forceDict(*param_value);
    const std::string name = kelm::types::forceString(*task);
    if (name == "checkClientStatus") {
      return check_client_status(backend, param(params, "clientId"), param(params, "exclude"));
    }
    if (name == "checkShortProductStatus") {
      const Value* ids = params.find("productIds");
      const bool given = ids != nullptr && !ids->is_null() && !(ids->is_list() && ids->as_list().empty()) &&
                         !(ids->is_string() && ids->as_string().empty());
      return check_short_product_status(backend, given ? *ids : param(params, "productId"),
                                        param(params, "thresholds", Map{}));
    }
    if (name == "checkProductLocks") {
      return check_locked_products(backend, param(params, "depotIds", List{}), param(params, "productIds", List{}));
    }
    if (name == "checkKelmDiskUsage") {
      return check_kelm_disk_usage(param(params, "thresholds", Map{}), param(params, "resource"));
    }
    return bare_answer(State::unknown, "No matching task found.");
  } catch (const std::exception& failure) {
    monitoring_log().error("Monitoring task failed: {}", failure.what());
    return bare_answer(State::unknown, failure.what());
  }
}

void monitoring_setup(application::VozareridApp& app, MonitoringSettings settings) {
  auto shared = std::make_shared<const MonitoringSettings>(std::move(settings));
  auto pool = std::make_shared<const boost::asio::any_io_executor>(app.blocking_executor);
  app.mount("/monitoring", [shared, pool](application::Request& request,
                                    application::Responder& responder) -> boost::asio::awaitable<void> {
    if (request.method != "POST") {
      application::Response refusal;
      refusal.status = 405;
      refusal.headers.set("Allow", "POST");
      co_await responder.send(std::move(refusal));
      co_return;
    }
    const auto& session = request.scope.session;
    // Only user sessions count as the monitoring user's; a host never does.
    const bool monitoring_user = session && !session->host_type() && shared->monitoring_user &&
                                 session->username() == shared->monitoring_user();
    if (!session || !(session->is_admin() || monitoring_user)) {
      throw kelm::exceptions::KelmServicePermissionError(
          fmt::format("Session of '{}' may not use the monitoring endpoint", session ? session->username() : ""));
    }
    const Value body = kelm::types::json_decode(request.body);
    auto answer_body = [&body, shared] { return monitoring_answer(body, *shared->backend); };
    const Map answer = co_await kelm::async::run_blocking(*pool, std::move(answer_body));
    application::Response response;
    response.headers.set("Content-Type", "application/json");
    response.body = kelm::types::json_encode(Value(answer));
    co_await responder.send(std::move(response));
  });
}

}  // namespace vozarerid::monitoring
