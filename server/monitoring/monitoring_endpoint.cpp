/*
 * Takes a monitoring request over HTTP, checks who sent it, runs the named task and sends its
 * result back as JSON. The mounted handler does the method and session checks, then passes the
 * decoded body to monitoring_answer(), which picks the task by name. The web-service and plugin
 * tasks are awaited directly, while the others go through blocking_answer() on the pool. A failure
 * inside a task becomes an ordinary answer with state unknown; a refused session or a body that is
 * no object leaves as an exception.
 */
#include "server/monitoring/monitoring_endpoint.hpp"

#include <fmt/format.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/async/run_blocking.hpp"
#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/types/force.hpp"
#include "common/types/json.hpp"
#include "server/monitoring/monitoring_tasks.hpp"
#include "server/monitoring/plugin_task.hpp"
#include "server/monitoring/webservice_task.hpp"

namespace vozarerid::monitoring {
namespace {

namespace asio = boost::asio;

using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

kelm::logging::KELMLogger& monitoring_log() { return kelm::logging::get_logger("vozarerid.monitoring"); }

// Unlike generate_response(), this puts no state word such as "UNKNOWN: " before the text, so the
// message goes out exactly as given.
Map bare_answer(State state, std::string message) {
  return Map{{"state", static_cast<std::int64_t>(state)}, {"message", std::move(message)}};
}

// The parameter `key`, or `fallback` when the request lacks it.
Value param(const Map& params, std::string_view key, Value fallback = Value()) {
  const Value* value = params.find(key);
  return value != nullptr ? *value : std::move(fallback);
}

// A flag parameter, false when the request lacks it.
bool flag(const Map& params, std::string_view key) {
  const Value* value = params.find(key);
  return value != nullptr && kelm::types::forceBool(*value);
}

// The tasks that read management data or the disks, computed on the calling thread.
Map blocking_answer(const std::string& name, const Map& params, backend::rpc::BackendProtocol& backend) {
  if (name == "checkClientStatus") {
    return check_client_status(backend, param(params, "clientId"), param(params, "exclude"));
  }
  if (name == "checkShortProductStatus") {
    // `productIds` wins over `productId` only if it holds something. A null, an empty list or an
    // empty text counts as not given, so {"productIds": [], "productId": "app"} checks "app".
    const Value* ids = params.find("productIds");
    const bool given = ids != nullptr && !ids->is_null() && !(ids->is_list() && ids->as_list().empty()) &&
                       !(ids->is_string() && ids->as_string().empty());
    return check_short_product_status(backend, given ? *ids : param(params, "productId"), param(params, "thresholds", Map{}));
  }
  if (name == "checkProductStatus") {
    return check_product_status(backend, param(params, "productIds", List{}), param(params, "groupIds", List{}),
                                param(params, "hostGroupIds", List{}), param(params, "depotIds", List{}),
                                param(params, "exclude", List{}), flag(params, "verbose"), flag(params, "strict"));
  }
  if (name == "checkDepotSyncStatus") {
    return check_depot_sync_status(backend, param(params, "depotIds", List{}), param(params, "productIds", List{}),
                                   param(params, "exclude", List{}), flag(params, "strict"), flag(params, "verbose"));
  }
  if (name == "checkProductLocks") {
    return check_locked_products(backend, param(params, "depotIds", List{}), param(params, "productIds", List{}));
  }
  if (name == "checkKelmDiskUsage") {
    return check_kelm_disk_usage(param(params, "thresholds", Map{}), param(params, "resource"));
  }
  // Unknown names end up here only after a trip through the pool, since monitoring_answer() does
  // not check the name beforehand.
  return bare_answer(State::unknown, "No matching task found.");
}

// Fills in what the request leaves out: 30 for the timeout, true for both flags, and null for the
// previous state, the previous output and the encoding. The timeout is passed on unconverted.
PluginRequest plugin_request(const Map& params) {
  PluginRequest request;
  request.client_ids = param(params, "clientId", List{});
  request.command = kelm::types::forceString(param(params, "plugin", ""));
  request.timeout = param(params, "timeout", std::int64_t{30});
  request.wait_for_ending = kelm::types::forceBool(param(params, "waitForEnding", true));
  request.capture_stderr = kelm::types::forceBool(param(params, "captureStdErr", true));
  request.previous_state = param(params, "state");
  request.previous_output = param(params, "output");
  request.encoding = param(params, "encoding");
  return request;
}

}  // namespace

// A coroutine that holds `body` and `settings` by reference, so the caller must keep both alive
// until the answer is there. The executor is taken by value.
asio::awaitable<Map> monitoring_answer(const Value& body, const MonitoringSettings& settings, asio::any_io_executor pool) {
  if (!body.is_map()) throw kelm::exceptions::ValueError("The monitoring request must be a JSON object");
  const Map& request = body.as_map();
  const Value* task = request.find("task");
  if (task == nullptr) {
    monitoring_log().error("No task set, nothing to do");
    co_return bare_answer(State::unknown, "No task set, nothing to do");
  }
  std::string failure;
  try {
    const Value* param_value = request.find("param");
    const Map params = param_value == nullptr ? Map{} : kelm::types::forceDict(*param_value);
    const std::string name = kelm::types::forceString(*task);
    if (name == "checkKelmWebservice") {
      // Thrown inside the try block on purpose of the flow below: the caller receives state
      // unknown with this text, not an exception.
      if (!settings.redis || !settings.registry) throw std::logic_error("The web-service task has no figures to read");
      // Named arguments: GCC takes no braced list across a co_await.
      const FigureSources sources{*settings.redis, *settings.registry};
      Value cpu = param(params, "cpu", Value(Map()));
      Value errors = param(params, "errors", Value(Map()));
      const bool perfdata = kelm::types::forceBool(param(params, "perfdata", true));
      co_return co_await check_kelm_webservice(sources, std::move(cpu), std::move(errors), perfdata);
    }
    if (name == "checkPluginOnClient") co_return co_await check_plugin_on_client(*settings.backend, plugin_request(params));
    // The job owns copies of the name and the parameters and a share of the backend, so it needs
    // nothing from this coroutine's frame while it runs on another thread.
    auto answer = [name, params, backend = settings.backend] { return blocking_answer(name, params, *backend); };
    co_return co_await kelm::async::run_blocking(pool, std::move(answer));
  } catch (const std::exception& error) {
    // The text is copied because what() belongs to the exception object, which is gone once the
    // handler ends.
    failure = error.what();
  }
  monitoring_log().error("Monitoring task failed: {}", failure);
  co_return bare_answer(State::unknown, std::move(failure));
}

void monitoring_setup(application::VozareridApp& app, MonitoringSettings settings) {
  auto shared = std::make_shared<const MonitoringSettings>(std::move(settings));
  // The executor is copied at mount time, so the application's blocking executor must be set
  // before this call; a later change would not reach the handler.
  auto pool = std::make_shared<const boost::asio::any_io_executor>(app.blocking_executor);
  app.mount("/monitoring", [shared, pool](application::Request& request,
                                    application::Responder& responder) -> boost::asio::awaitable<void> {
    // The method is checked before the session, so a GET is answered with 405 even without a
    // login.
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
    // Decoding and the object check are not covered by the try block in monitoring_answer(), so a
    // malformed body fails the request instead of producing a state 3 answer.
    const Value body = kelm::types::json_decode(request.body);
    const Map answer = co_await monitoring_answer(body, *shared, *pool);
    application::Response response;
    // A failed task is sent the same way as a successful one. Clients have to read `state` in the
    // body, as the HTTP status does not tell the two apart.
    response.headers.set("Content-Type", "application/json");
    response.body = kelm::types::json_encode(Value(answer));
    co_await responder.send(std::move(response));
  });
}

}  // namespace vozarerid::monitoring
