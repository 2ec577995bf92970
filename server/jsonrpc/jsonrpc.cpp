#include "server/jsonrpc/jsonrpc.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/async/background_tasks.hpp"
#include "common/async/run_blocking.hpp"
#include "common/exceptions/error_answer.hpp"
#include "common/exceptions/errors.hpp"
#include "common/exceptions/http_error.hpp"
#include "common/logging/levels.hpp"
#include "common/logging/logger.hpp"
#include "common/objects/transport.hpp"
#include "common/types/value.hpp"
#include "common/utils/body_codec.hpp"
#include "common/utils/compression.hpp"
#include "common/utils/text.hpp"
#include "server/application/request_context.hpp"
#include "server/backend/core/backend.hpp"
#include "server/backend/framework/method_interface.hpp"
#include "server/jsonrpc/rpc_statistics.hpp"

namespace vozarerid::jsonrpc {
namespace {

namespace asio = boost::asio;
using application::Request;
using application::Responder;
using application::Response;
using kelm::objects::ObjectValue;

kelm::logging::KELMLogger& rpc_log() { return kelm::logging::get_logger("vozarerid.jsonrpc"); }

void add_metric(const JsonRpcServices& services, std::string_view metric, double value) {
  if (services.add_metric) services.add_metric(metric, value);
}

// The transport form of an argument with objects checked: a map with a known "type" must make a
// valid object ("Failed to create object from dict ..."). The method gets the value as sent.
void check_objects(const Value& value) {
  if (value.is_map() || value.is_list()) (void)kelm::objects::deserialize(value);
}

struct Arguments {
  List args;
  Map kwargs;
};

// Positional and named arguments of a call, by the method's interface entry.
Arguments map_arguments(const JsonRpcRequest& request, const backend::rpc::MethodInterface& method) {
  Arguments arguments;
  if (request.params.is_map()) {
    check_objects(request.params);
    arguments.kwargs = request.params.as_map();
    return arguments;
  }
  arguments.args = request.params.as_list();
  // `args` names "self" first.
  const std::size_t named = method.args.empty() ? 0 : method.args.size() - 1;
  if (method.keywords && arguments.args.size() > named) {
    const Value& last = arguments.args.back();
    if (!last.is_map()) {
      // With a variable positional list, a trailing value that is no map is one more positional.
      if (!method.varargs) {
        throw kelm::exceptions::TypeError(
            fmt::format("{} param is not a dict: {}", *method.keywords, kelm::types::kind_name(last.kind())));
      }
    } else {
      arguments.kwargs = last.as_map();
      arguments.args.pop_back();
      for (const auto& [name, value] : arguments.kwargs) check_objects(value);
    }
  }
  for (const Value& arg : arguments.args) check_objects(arg);
  return arguments;
}

std::string client_text(const SessionPtr& session) {
  if (!session) return {};
  return session->client_addr() + "/" + session->user_agent();
}

bool is_management_console(std::string_view user_agent) {
  const std::string agent = kelm::utils::to_lower(user_agent);
  return agent.starts_with("kelm vestrel") || agent.starts_with("kelm-vestrel");
}

std::string error_details(const std::string& error_text, const JsonRpcRequest* request) {
  std::string details = "Traceback:\n";
  if (request != nullptr) details += fmt::format("  while processing method '{}' for {}\n", request->method, request->info.client);
  return details + error_text;
}

std::vector<std::string> debug_options(const JsonRpcServices& services) {
  return services.debug_options ? services.debug_options() : std::vector<std::string>{};
}

// One background write for all calls of a request: a batch does not open a connection per call.
asio::awaitable<void> store_in_background(std::vector<RpcCallStats> calls, const JsonRpcServices& services) {
  if (!services.store_statistics || calls.empty()) co_return;
  auto executor = co_await asio::this_coro::executor;
  kelm::async::create_background_task(store_rpc_info(services.redis.value(), std::move(calls), services.worker_num),
                                      executor, "store_rpc_info");
}

}  // namespace

backend::acl::CallContext call_context_of(const session::KELMSession* session,
                                          std::shared_ptr<backend::acl::ServerTimings> timings) {
  using backend::acl::CallContext;
  if (session == nullptr) return CallContext::no_session(std::move(timings));
  const auto user_type = session->user_type();
  if (!user_type) return CallContext::unauthenticated(std::move(timings));
  backend::acl::Caller caller;
  caller.kind = *user_type == "user"    ? backend::acl::CallerKind::user
                : *user_type == "depot" ? backend::acl::CallerKind::depot
                                        : backend::acl::CallerKind::client;
  caller.name = session->username();
  caller.groups = session->user_groups();
  caller.host_id = session->host_id();
  caller.client_host = session->host_type() == session::kClientType;
  caller.is_admin = session->is_admin();
  caller.is_read_only = session->is_read_only();
  return CallContext::of(std::move(caller), std::move(timings));
}

namespace {

// The method's result as it returned it: objects, or a source of them read while encoding.
asio::awaitable<ObjectValue> call_rpc(JsonRpcRequest& request, const backend::Backend& backend,
                                      const backend::acl::CallContext& context, const JsonRpcServices& services) {
  const backend::rpc::MethodInterface* method = backend.get_method_interface(request.method);
  if (method == nullptr) {
    rpc_log().warning("Invalid method '{}'", request.method);
    throw kelm::exceptions::ValueError(fmt::format("Invalid method '{}'", request.method));
  }
  if (method->deprecated) request.info.deprecated = true;

  Arguments arguments;
  {
    auto timing = application::server_timing("deserialize_objects");
    auto map = [&request, method] { return map_arguments(request, *method); };
    arguments = co_await kelm::async::run_blocking(services.pool, std::move(map));
  }
  ObjectValue result;
  {
    auto timing = application::server_timing("method_execution");
    result = co_await backend.registry().async_call(context, request.method, std::move(arguments.args), std::move(arguments.kwargs));
  }
  co_return result;
}

// Values of the result; a source goes on to the encoder when `keep_rows` is set.
asio::awaitable<Value> result_value(ObjectValue result, const JsonRpcServices& services, bool keep_rows,
                                    kelm::objects::ObjectSourcePtr* rows) {
  if (keep_rows && result.is_source()) {
    *rows = result.source();
    co_return Value();
  }
  auto timing = application::server_timing("serialize_objects");
  auto serialize = [&result] { return kelm::objects::to_value(result); };
  co_return co_await kelm::async::run_blocking(services.pool, std::move(serialize));
}

}  // namespace

asio::awaitable<Value> execute_rpc(JsonRpcRequest& request, const backend::Backend& backend,
                                   const backend::acl::CallContext& context, const JsonRpcServices& services) {
  co_return co_await result_value(co_await call_rpc(request, backend, context, services), services, false, nullptr);
}

asio::awaitable<JsonRpcResponse> process_rpc(JsonRpcRequest& request, const backend::Backend& backend,
                                             const backend::acl::CallContext& context,
                                             const JsonRpcServices& services) {
  auto& log = rpc_log();
  if (log.is_enabled_for(kelm::logging::DEBUG)) {
    const std::string params = kelm::types::repr(request.params);
    log.debug("Method '{}', params (short): {:.250}", request.method, params);
    log.trace("Method '{}', params (full): {}", request.method, params);
  }
  JsonRpcResponse response;
  response.id = request.id;
  response.jsonrpc20 = request.jsonrpc20;
  response.result = co_await result_value(co_await call_rpc(request, backend, context, services), services,
                                          context.pulls_results(), &response.rows);
  if (debug_log_mode(debug_options(services)) == DebugLog::all) {
    try {
      auto write = [&request, &response] { (void)write_debug_log(&request, response, std::nullopt); };
      co_await kelm::async::run_blocking(services.pool, std::move(write));
    } catch (const std::exception& error) {
      log.warning("Failed to write rpc debug log: {}", error.what());
    }
  }
  co_return response;
}

asio::awaitable<JsonRpcResponse> process_rpc_error(std::exception_ptr error, const JsonRpcRequest* request,
                                                   const SessionPtr& session, const JsonRpcServices& services) {
  JsonRpcResponse response;
  response.is_error = true;
  if (request != nullptr) {
    response.id = request->id;
    response.jsonrpc20 = request->jsonrpc20;
  }
  kelm::exceptions::ErrorAnswer answer = kelm::exceptions::error_answer(error);
  response.error_message = std::move(answer.message);
  response.error_class = std::move(answer.class_name);
  try {
    if (session && session->is_admin()) response.error_details = error_details(answer.details, request);
  } catch (const std::exception& failure) {
    rpc_log().warning("Failed to get session details: {}", failure.what());
  }
  if (debug_log_mode(debug_options(services)) != DebugLog::none) {
    try {
      const std::optional<std::string> text = response.error_message;
      auto write = [request, &response, &text] { (void)write_debug_log(request, response, text); };
      co_await kelm::async::run_blocking(services.pool, std::move(write));
    } catch (const std::exception& failure) {
      rpc_log().warning("Failed to write rpc debug log: {}", failure.what());
    }
  }
  co_return response;
}

asio::awaitable<std::vector<JsonRpcResponse>> process_rpcs(const backend::Backend& backend,
                                                           std::vector<JsonRpcRequest>& requests, SessionPtr session,
                                                           const JsonRpcServices& services, bool pull_rows) {
  const auto session_scope = application::contextvar_client_session.scoped(session);
  // The methods' timings (database) land in the request's own map, next to those of the endpoint.
  auto timings = application::contextvar_server_timing.get();
  if (!timings) {
    timings = std::make_shared<application::ServerTimings>();
    application::contextvar_server_timing.set(timings);
  }
  // The session rides along for the methods that act on it (backend_exit).
  backend::acl::CallContext context = call_context_of(session.get(), timings).with_session(session);
  if (pull_rows) context = context.pulling_results();
  add_metric(services, "worker:sum_jsonrpc_number", static_cast<double>(requests.size()));
  std::vector<JsonRpcResponse> responses;
  responses.reserve(requests.size());
  std::vector<RpcCallStats> statistics;
  for (JsonRpcRequest& request : requests) {
    const auto start = std::chrono::steady_clock::now();
    std::optional<JsonRpcResponse> response;
    std::exception_ptr failure;
    {
      auto timing = application::server_timing("rpc_processing");
      rpc_log().info("JSONRPC request processing: method={}, client={}, worker={}", request.method, request.info.client,
                     services.worker_num);
      try {
        response = co_await process_rpc(request, backend, context, services);
      } catch (...) {
        failure = std::current_exception();
      }
    }
    if (failure) {
      rpc_log().log_exception(kelm::logging::ERROR, failure, "JSONRPC request failed: method={}", request.method);
      response = co_await process_rpc_error(failure, &request, session, services);
    }
    request.info.duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!response->is_error) add_metric(services, "worker:avg_jsonrpc_duration", request.info.duration);
    if (services.store_statistics) statistics.push_back(rpc_call_stats(request, *response));
    responses.push_back(std::move(*response));
  }
  co_await store_in_background(std::move(statistics), services);
  co_return responses;
}

asio::awaitable<void> process_request(Request& request, Responder& responder, const JsonRpcServices& services) {
  add_metric(services, "worker:sum_jsonrpc_requests", 1);
  const SessionPtr session = request.scope.session ? request.scope.session : application::contextvar_client_session.get();
  const std::string client = client_text(session);
  const auto header = [&request](std::string_view name) { return std::string(request.headers.get(name).value_or("")); };

  std::optional<std::string> response_serialization;
  std::optional<std::string> response_compression;
  std::vector<JsonRpcRequest> requests;
  std::vector<JsonRpcResponse> responses;
  int status = 200;
  std::exception_ptr failure;
  try {
    const std::optional<std::string> request_serialization = kelm::utils::serialization_of(header("Content-Type"));
    response_serialization = request_serialization ? request_serialization : kelm::utils::serialization_of(header("Accept"));
    response_compression = kelm::utils::compression_of(header("Accept-Encoding"));
    const std::optional<std::string> request_compression = kelm::utils::compression_of(header("Content-Encoding"));

    std::string data = std::move(request.body);
    if (!data.empty() && request_compression) {
      auto timing = application::server_timing("decompression");
      auto decompress = [&data, &request_compression] { return kelm::utils::decompress_data(data, *request_compression); };
      data = co_await kelm::async::run_blocking(services.pool, std::move(decompress));
    } else if (data.empty()) {
      data = kelm::utils::percent_decode(request.query);
    }
    if (data.empty()) throw kelm::exceptions::ValueError("Request data empty");

    {
      auto timing = application::server_timing("deserialization");
      const std::string serialization = request_serialization.value_or("json");
      auto decode = [&data, &serialization, &client] { return jsonrpc_request_from_data(data, serialization, client); };
      requests = co_await kelm::async::run_blocking(services.pool, std::move(decode));
    }
    const auto backend = services.backend();
    responses = co_await process_rpcs(*backend, requests, session, services, true);
  } catch (const kelm::exceptions::HttpError&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    rpc_log().log_exception(kelm::logging::ERROR, failure, "Failed to process JSONRPC request");
    responses.clear();
    responses.push_back(co_await process_rpc_error(failure, nullptr, session, services));
    status = 400;
  }

  const std::string serialization = response_serialization.value_or("json");
  Response response{status, {}, {}};
  response.headers.set("content-type", kelm::utils::media_type(serialization));
  response.headers.set("accept", std::string(kelm::utils::kAcceptedMediaTypes));
  response.headers.set("accept-encoding", std::string(kelm::utils::kAcceptedEncodings));
  {
    auto timing = application::server_timing("serialization");
    // Encoded straight into the answer's body; rows of a read go in as they are read.
    auto encode = [&responses, &serialization, &body = response.body] {
      encode_responses(responses, serialization, body);
    };
    std::exception_ptr rows_failure;
    try {
      co_await kelm::async::run_blocking(services.pool, encode);
    } catch (...) {
      rows_failure = std::current_exception();
    }
    if (rows_failure) {
      // Reading the rows failed: that call answers with its error.
      rpc_log().log_exception(kelm::logging::ERROR, rows_failure, "JSONRPC request failed while reading its result");
      const JsonRpcRequest* call = requests.size() == 1 ? &requests.front() : nullptr;
      JsonRpcResponse error = co_await process_rpc_error(rows_failure, call, session, services);
      responses.clear();
      responses.push_back(std::move(error));
      co_await kelm::async::run_blocking(services.pool, encode);
    }
  }
  if (response_compression && kelm::utils::worth_compressing(response.body.size())) {
    auto timing = application::server_timing("compression");
    const bool linked = !is_management_console(header("User-Agent"));
    response.headers.set("content-encoding", *response_compression);
    auto compress = [&response, &response_compression, linked] {
      (void)kelm::utils::compress_body(response.body, *response_compression, kelm::utils::kCompressMinSize, linked);
    };
    co_await kelm::async::run_blocking(services.pool, std::move(compress));
  }
  co_await responder.send(std::move(response));
}

void jsonrpc_setup(application::VozareridApp& app, std::shared_ptr<const JsonRpcServices> services) {
  app.mount("/rpc", [services](Request& request, Responder& responder) -> asio::awaitable<void> {
    if (request.method == "HEAD") {
      Response empty{200, {}, {}};
      co_await responder.send(std::move(empty));
    } else if (request.method == "GET" || request.method == "POST") {
      co_await process_request(request, responder, *services);
    } else {
      Response not_allowed = application::text_response(405, "Method Not Allowed");
      co_await responder.send(std::move(not_allowed));
    }
  });
}

}  // namespace vozarerid::jsonrpc
