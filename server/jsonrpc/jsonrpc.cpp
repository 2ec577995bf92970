#include "server/jsonrpc/jsonrpc.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <span>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/async/background_tasks.hpp"
#include "common/async/context_executor.hpp"
#include "common/async/fiber.hpp"
#include "common/async/fiber_share.hpp"
#include "common/async/run_blocking.hpp"
#include "common/exceptions/error_answer.hpp"
#include "common/exceptions/errors.hpp"
#include "common/exceptions/http_error.hpp"
#include "common/logging/levels.hpp"
#include "common/logging/logger.hpp"
#include "common/logging/secret_attributes.hpp"
#include "common/objects/transport.hpp"
#include "common/types/value.hpp"
#include "common/utils/body_codec.hpp"
#include "common/utils/compression.hpp"
#include "common/utils/text.hpp"
#include "server/application/call_profiler.hpp"
#include "server/application/request_context.hpp"
#include "server/backend/core/backend.hpp"
#include "server/backend/framework/method_interface.hpp"
#include "server/backend/framework/registry.hpp"
#include "server/jsonrpc/answer_stream.hpp"
#include "server/jsonrpc/loop_answer.hpp"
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
Arguments map_arguments(Value params, const backend::rpc::MethodInterface& method) {
  Arguments arguments;
  if (params.is_map()) {
    check_objects(params);
    arguments.kwargs = std::move(params.as_map());
    return arguments;
  }
  arguments.args = std::move(params.as_list());
  // `args` names "self" first.
  const std::size_t named = method.args.empty() ? 0 : method.args.size() - 1;
  if (method.keywords && arguments.args.size() > named) {
    Value& last = arguments.args.back();
    if (!last.is_map()) {
      // With a variable positional list, a trailing value that is no map is one more positional.
      if (!method.varargs) {
        throw kelm::exceptions::TypeError(
            fmt::format("{} param is not a dict: {}", *method.keywords, kelm::types::kind_name(last.kind())));
      }
    } else {
      arguments.kwargs = std::move(last.as_map());
      arguments.args.pop_back();
      for (const auto& [name, value] : arguments.kwargs) check_objects(value);
    }
  }
  for (const Value& arg : arguments.args) check_objects(arg);
  return arguments;
}

// The method's interface entry of a call, which sets the call's deprecated flag; ValueError for an
// unknown method.
const backend::rpc::MethodInterface& method_of(JsonRpcRequest& request, const backend::Backend& backend) {
  const backend::rpc::MethodInterface* method = backend.get_method_interface(request.method);
  if (method == nullptr) {
    rpc_log().warning("Invalid method '{}'", request.method);
    throw kelm::exceptions::ValueError(fmt::format("Invalid method '{}'", request.method));
  }
  if (method->deprecated) request.info.deprecated = true;
  return *method;
}

// The arguments of a call. Its params go to the method unless `keep_params` (debug files show them).
Arguments call_arguments(JsonRpcRequest& request, const backend::rpc::MethodInterface& method, bool keep_params) {
  auto timing = application::server_timing("deserialize_objects");
  return map_arguments(keep_params ? request.params : std::move(request.params), method);
}

// With `rows`, a source of objects is handed on to the encoder instead of being read here.
Value result_value(ObjectValue&& result, kelm::objects::ObjectSourcePtr* rows = nullptr) {
  if (rows != nullptr && result.is_source()) {
    *rows = result.source();
    return Value();
  }
  auto timing = application::server_timing("serialize_objects");
  return kelm::objects::to_value(std::move(result));
}

// One call of a blocking method on this thread (the pool): method lookup (ValueError "Invalid
// method '<name>'"), arguments, the call and its result in transport form.
Value execute_here(JsonRpcRequest& request, const backend::Backend& backend, const backend::acl::CallContext& context,
                   bool keep_params, kelm::objects::ObjectSourcePtr* rows = nullptr) {
  const backend::rpc::MethodInterface& method = method_of(request, backend);
  Arguments arguments = call_arguments(request, method, keep_params);
  ObjectValue result;
  {
    auto timing = application::server_timing("method_execution");
    const application::ProfileScope profile(request.method);
    result = backend.registry().call(context, request.method, std::move(arguments.args), std::move(arguments.kwargs));
  }
  return result_value(std::move(result), rows);
}

// The same for a method that runs on the loop, on the loop.
asio::awaitable<Value> execute_on_loop(JsonRpcRequest& request, const backend::Backend& backend,
                                       const backend::acl::CallContext& context, bool keep_params) {
  const backend::rpc::MethodInterface& method = method_of(request, backend);
  Arguments arguments = call_arguments(request, method, keep_params);
  ObjectValue result;
  {
    auto timing = application::server_timing("method_execution");
    const application::ProfileScope profile(request.method);
    result = co_await backend.registry().async_call(context, request.method, std::move(arguments.args), std::move(arguments.kwargs));
  }
  co_return result_value(std::move(result));
}

void log_params(const JsonRpcRequest& request, const backend::Backend& backend) {
  auto& log = rpc_log();
  if (!log.is_enabled_for(kelm::logging::DEBUG)) return;
  // Positional values are masked by the names the method declares for them ("self" first).
  std::span<const std::string> names;
  if (const auto* method = backend.get_method_interface(request.method)) {
    names = method->args;
    if (!names.empty() && names.front() == "self") names = names.subspan(1);
  }
  const std::string params = kelm::types::repr(kelm::logging::mask_secret_fields(request.params, names));
  log.debug("Method '{}', params (short): {:.250}", request.method, params);
  log.trace("Method '{}', params (full): {}", request.method, params);
}

JsonRpcResponse success_record(const JsonRpcRequest& request, Value result) {
  JsonRpcResponse response;
  response.id = request.id;
  response.jsonrpc20 = request.jsonrpc20;
  response.result = std::move(result);
  return response;
}

// A debug file whose failure is only logged. Blocking.
void write_debug_file(const JsonRpcRequest* request, const JsonRpcResponse& response, const std::optional<std::string>& error) {
  try {
    (void)write_debug_log(request, response, error);
  } catch (const std::exception& failure) {
    rpc_log().warning("Failed to write rpc debug log: {}", failure.what());
  }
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

DebugLog debug_mode(const JsonRpcServices& services) {
  return services.debug_options ? debug_log_mode(services.debug_options()) : DebugLog::none;
}

// Whether error records get details; read on the loop, where the session lives.
bool session_is_admin(const SessionPtr& session) {
  try {
    return session && session->is_admin();
  } catch (const std::exception& failure) {
    rpc_log().warning("Failed to get session details: {}", failure.what());
    return false;
  }
}

// The error record of `process_rpc_error` without its debug file.
JsonRpcResponse error_record(std::exception_ptr error, const JsonRpcRequest* request, bool admin) {
  JsonRpcResponse response;
  response.is_error = true;
  if (request != nullptr) {
    response.id = request->id;
    response.jsonrpc20 = request->jsonrpc20;
  }
  kelm::exceptions::ErrorAnswer answer = kelm::exceptions::error_answer(error);
  response.error_message = std::move(answer.message);
  response.error_class = std::move(answer.class_name);
  if (admin) response.error_details = error_details(answer.details, request);
  return response;
}

// The server-timing map of the running request, installed when there is none yet.
application::ServerTimingsPtr request_timings() {
  auto timings = application::contextvar_server_timing.get();
  if (!timings) {
    timings = std::make_shared<application::ServerTimings>();
    application::contextvar_server_timing.set(timings);
  }
  return timings;
}

// What the calls of a request need of its session, taken on the loop: other requests may use the
// same session there while the calls run in the pool.
// With `pull_rows`, reads may answer with a source of objects that the encoder reads.
struct Caller {
  explicit Caller(SessionPtr session, bool pull_rows = false)
      : admin(session_is_admin(session)),
        // The session rides along for the methods that act on it (backend_exit).
        context(call_context_of(session.get(), request_timings()).with_session(session)),
        session(std::move(session)) {
    if (pull_rows) context = context.pulling_results();
  }

  bool admin;
  backend::acl::CallContext context;
  SessionPtr session;
};

// Whose share of the pool a trip takes: none for an administrator (and without bound), else the
// session's user or host, or the client's address without a logged-in session.
std::optional<std::string> pool_share_key(const JsonRpcServices& services, const Caller& caller,
                                          const std::string& address) {
  if (!services.pool_shares || caller.admin) return std::nullopt;
  if (caller.session) {
    std::optional<std::string> user_type;
    try {
      user_type = caller.session->user_type();
    } catch (const std::exception& failure) {
      rpc_log().warning("Failed to get session details: {}", failure.what());
    }
    if (user_type) {
      const auto& host_id = caller.session->host_id();
      return *user_type + ":" + (host_id ? *host_id : caller.session->username());
    }
  }
  return "address:" + address;
}

// A trip of `work` to the pool within the caller's share of it.
template <typename Work>
asio::awaitable<void> run_on_pool(const JsonRpcServices& services, const std::optional<std::string>& share_key,
                                  Work& work) {
  PoolShares::Share share;
  if (share_key) share = co_await services.pool_shares->acquire(*share_key);
  co_await kelm::async::run_blocking(services.pool, work);
}

// The calls of one request, strictly one after another: a run of blocking calls on the thread of
// the pool task that the caller is in, a run of calls that must stay on the loop on the loop.
// Call-order responses in `responses`; `finish`, on the loop, accounts for them.
class CallBatch {
 public:
  CallBatch(const backend::Backend& backend, std::vector<JsonRpcRequest>& requests, const Caller& caller,
            const JsonRpcServices& services, DebugLog debug)
      : backend_(backend), requests_(requests), caller_(caller), services_(services), debug_(debug) {
    responses.reserve(requests_.size());
    statistics_.reserve(requests_.size());
  }

  bool done() const { return next_ == requests_.size(); }
  bool next_runs_on_loop() const { return next_place() == Place::loop; }
  // Once a call outran its fiber's share of the loop, the request's calls stay on the pool.
  bool next_runs_in_fiber() const { return !left_loop_ && next_place() == Place::fiber; }

  // The next run of blocking calls, on this pool thread; inside a fiber only those that may run
  // in one.
  void run_blocking_calls() {
    const bool in_fiber = kelm::async::in_fiber();
    // A read that outruns its share of the loop stops and runs again on the pool (below).
    if (in_fiber) kelm::async::bound_fiber_share();
    while (!done() && !next_runs_on_loop() && (!in_fiber || next_runs_in_fiber())) {
      JsonRpcRequest& request = begin_call();
      JsonRpcResponse response;
      {
        auto timing = application::server_timing("rpc_processing");
        try {
          response = blocking_call(request);
        } catch (const kelm::async::FiberShareSpent&) {
          // A read too large for the loop: it runs again on the pool.
          --next_;
          statistics_.pop_back();
          left_loop_ = true;
          return;
        } catch (...) {
          response = blocking_failure(request, std::current_exception());
        }
      }
      end_call(request, std::move(response));
    }
  }

  asio::awaitable<void> run_loop_calls() {
    while (next_runs_on_loop()) {
      JsonRpcRequest& request = begin_call();
      JsonRpcResponse response;
      std::exception_ptr failure;
      {
        auto timing = application::server_timing("rpc_processing");
        try {
          response = co_await loop_call(request);
        } catch (...) {
          failure = std::current_exception();
        }
      }
      if (failure) {
        log_failure(request, failure);
        response = co_await process_rpc_error(failure, &request, caller_.session, services_);
      }
      end_call(request, std::move(response));
    }
  }

  // The calls' metrics and statistics records; on the loop, once all calls ran.
  asio::awaitable<void> finish() {
    add_metric(services_, "worker:sum_jsonrpc_number", static_cast<double>(requests_.size()));
    for (const RpcCallStats& call : statistics_) {
      if (!call.error) add_metric(services_, "worker:avg_jsonrpc_duration", call.duration);
    }
    if (!services_.store_statistics || statistics_.empty()) co_return;
    const auto loop = co_await asio::this_coro::executor;
    services_.statistics->record(std::move(statistics_), services_.redis.value(), services_.worker_num, loop);
  }

  std::vector<JsonRpcResponse> responses;

 private:
  using Place = backend::rpc::MethodRegistry::Place;

  Place next_place() const { return done() ? Place::pool : backend_.registry().place_of(requests_[next_].method); }
  bool keep_params() const { return debug_ != DebugLog::none; }

  JsonRpcRequest& begin_call() {
    JsonRpcRequest& request = requests_[next_++];
    rpc_log().info("JSONRPC request processing: method={}, client={}, worker={}", request.method, request.info.client,
                   services_.worker_num);
    start_ = std::chrono::steady_clock::now();
    statistics_.push_back(rpc_call_stats(request));
    log_params(request, backend_);
    return request;
  }

  JsonRpcResponse blocking_call(JsonRpcRequest& request) {
    kelm::objects::ObjectSourcePtr rows;
    // A call in a fiber keeps its params, in case it runs again on the pool.
    const bool keep = keep_params() || kelm::async::in_fiber();
    JsonRpcResponse response = success_record(request, execute_here(request, backend_, caller_.context, keep,
                                                                    caller_.context.pulls_results() ? &rows : nullptr));
    response.rows = std::move(rows);
    if (debug_ == DebugLog::all) write_debug_file(&request, response, std::nullopt);
    return response;
  }

  JsonRpcResponse blocking_failure(const JsonRpcRequest& request, std::exception_ptr failure) {
    log_failure(request, failure);
    JsonRpcResponse response = error_record(failure, &request, caller_.admin);
    if (debug_ != DebugLog::none) write_debug_file(&request, response, response.error_message);
    return response;
  }

  asio::awaitable<JsonRpcResponse> loop_call(JsonRpcRequest& request) {
    JsonRpcResponse response = success_record(request, co_await execute_on_loop(request, backend_, caller_.context, keep_params()));
    if (debug_ == DebugLog::all) {
      auto write = [&request, &response] { write_debug_file(&request, response, std::nullopt); };
      co_await kelm::async::run_blocking(services_.pool, std::move(write));
    }
    co_return response;
  }

  void end_call(JsonRpcRequest& request, JsonRpcResponse response) {
    request.info.duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    finish_rpc_call_stats(statistics_.back(), request, response);
    responses.push_back(std::move(response));
  }

  static void log_failure(const JsonRpcRequest& request, std::exception_ptr failure) {
    rpc_log().log_exception(kelm::logging::ERROR, failure, "JSONRPC request failed: method={}", request.method);
  }

  const backend::Backend& backend_;
  std::vector<JsonRpcRequest>& requests_;
  const Caller& caller_;
  const JsonRpcServices& services_;
  DebugLog debug_;
  std::size_t next_ = 0;
  std::chrono::steady_clock::time_point start_;
  std::vector<RpcCallStats> statistics_;
  bool left_loop_ = false;
};

// Bodies up to this size are decoded on the loop: less work than a trip to the pool.
constexpr std::size_t kLoopDecodeLimit = 64 * 1024;

// Requests of a worker in progress (this one included) up to which database reads run in fibers
// on the loop. A fiber saves the trip to the pool and back, but the loop's one thread then does
// all of a request's work: with more requests at once, the pool's threads working beside the loop
// answer more of them per second.
constexpr int kMaxFiberRequests = 2;

// Counts a request in progress for its lifetime.
struct InProgress {
  explicit InProgress(std::atomic<int>& counter) : counter(counter), count(counter.fetch_add(1) + 1) {}
  InProgress(const InProgress&) = delete;
  InProgress& operator=(const InProgress&) = delete;
  ~InProgress() { counter.fetch_sub(1); }
  std::atomic<int>& counter;
  const int count;
};

// Whether the answers are small enough to encode on the loop rather than pay a trip to the pool.
bool small_answers(const std::vector<JsonRpcResponse>& responses) {
  std::size_t budget = 2048;
  for (const JsonRpcResponse& response : responses) {
    if (response.rows || !small_value(response.result, budget)) return false;
  }
  return true;
}


}  // namespace

backend::acl::CallContext call_context_of(const session::KELMSession* session,
                                          std::shared_ptr<backend::acl::ServerTimings> timings) {
  using backend::acl::CallContext;
  // The address comes with the request, whatever the session.
  auto address = application::contextvar_client_address.get();
  if (session == nullptr) return CallContext::no_session(std::move(timings)).with_client_address(std::move(address));
  const auto user_type = session->user_type();
  if (!user_type) return CallContext::unauthenticated(std::move(timings)).with_client_address(std::move(address));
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
  return CallContext::of(std::move(caller), std::move(timings)).with_client_address(std::move(address));
}

asio::awaitable<JsonRpcResponse> process_rpc_error(std::exception_ptr error, const JsonRpcRequest* request,
                                                   const SessionPtr& session, const JsonRpcServices& services) {
  JsonRpcResponse response = error_record(error, request, session_is_admin(session));
  if (debug_mode(services) != DebugLog::none) {
    auto write = [request, &response] { write_debug_file(request, response, response.error_message); };
    co_await kelm::async::run_blocking(services.pool, std::move(write));
  }
  co_return response;
}

asio::awaitable<std::vector<JsonRpcResponse>> process_rpcs(const backend::Backend& backend,
                                                           std::vector<JsonRpcRequest>& requests, SessionPtr session,
                                                           const JsonRpcServices& services) {
  const auto session_scope = application::contextvar_client_session.scoped(session);
  const Caller caller(std::move(session));
  const std::optional<std::string> share_key =
      pool_share_key(services, caller, caller.session ? caller.session->client_addr() : std::string());
  CallBatch calls(backend, requests, caller, services, debug_mode(services));
  while (!calls.done()) {
    if (calls.next_runs_on_loop()) {
      co_await calls.run_loop_calls();
    } else {
      auto run = [&calls] { calls.run_blocking_calls(); };
      co_await run_on_pool(services, share_key, run);
    }
  }
  co_await calls.finish();
  co_return std::move(calls.responses);
}

asio::awaitable<void> process_request(Request& request, Responder& responder, const JsonRpcServices& services) {
  add_metric(services, "worker:sum_jsonrpc_requests", 1);
  const InProgress in_progress(*services.requests_in_progress);
  const SessionPtr session = request.scope.session ? request.scope.session : application::contextvar_client_session.get();
  const auto session_scope = application::contextvar_client_session.scoped(session);
  const auto header = [&request](std::string_view name) { return std::string(request.headers.get(name).value_or("")); };
  const DebugLog debug = debug_mode(services);

  std::optional<std::string> response_serialization;
  std::optional<std::string> response_compression;
  std::optional<std::string> request_compression;
  std::string request_serialization = "json";
  std::exception_ptr failure;
  try {
    const std::optional<std::string> content_serialization = kelm::utils::serialization_of(header("Content-Type"));
    response_serialization = content_serialization ? content_serialization : kelm::utils::serialization_of(header("Accept"));
    response_compression = kelm::utils::compression_of(header("Accept-Encoding"));
    request_compression = kelm::utils::compression_of(header("Content-Encoding"));
    request_serialization = content_serialization.value_or("json");
  } catch (...) {
    failure = std::current_exception();
  }
  std::string data = std::move(request.body);
  const bool from_query = data.empty();
  if (from_query) data = kelm::utils::percent_decode(request.query);
  const std::string client = client_text(session);
  const Caller caller(session, true);
  const bool linked_blocks = !is_management_console(header("User-Agent"));

  // Everything from decompression to compression runs in one task of the pool, or in one fiber on
  // the loop for reads of the database; only calls that must stay on the loop come back to it in
  // between.
  std::shared_ptr<backend::Backend> rpc_backend;
  std::vector<JsonRpcRequest> requests;
  std::optional<CallBatch> calls;
  Response response{200, {}, {}};
  bool answered = false;
  // Large answers from rows leave in chunks from the loop while the pool writes them; HTTP/1.0
  // has no chunks, and an lz4 frame names its size in its head, so those leave whole.
  const bool may_stream = request.http_version == "1.1" && response_compression != "lz4";
  const asio::any_io_executor loop = co_await asio::this_coro::executor;
  bool streamed = false;
  const auto decode = [&] {
    if (!calls && !failure) {
      try {
        if (!from_query && request_compression) {
          auto timing = application::server_timing("decompression");
          data = kelm::utils::decompress_data(data, *request_compression);
        }
        if (data.empty()) throw kelm::exceptions::ValueError("Request data empty");
        {
          auto timing = application::server_timing("deserialization");
          const application::ProfileScope profile("jsonrpc_request_from_data");
          requests = jsonrpc_request_from_data(data, request_serialization, client);
        }
        std::string().swap(data);
        rpc_backend = services.backend();
        calls.emplace(*rpc_backend, requests, caller, services, debug);
      } catch (const kelm::exceptions::HttpError&) {
        throw;
      } catch (...) {
        failure = std::current_exception();
      }
    }
  };
  const auto step = [&] {
    decode();
    if (calls) calls->run_blocking_calls();
    if (calls && !calls->done()) return;

    // In a fiber the loop encodes only what is small; a larger answer goes to the pool.
    const bool in_fiber = kelm::async::in_fiber();
    const std::string serialization = response_serialization.value_or("json");
    LoopEncoding fiber_encoding = LoopEncoding::whole;
    if (calls && in_fiber) {
      fiber_encoding = loop_encoding(calls->responses, serialization);
      if (fiber_encoding == LoopEncoding::pool) return;
    }
    std::vector<JsonRpcResponse> responses;
    if (calls) {
      responses = std::move(calls->responses);
    } else {
      rpc_log().log_exception(kelm::logging::ERROR, failure, "Failed to process JSONRPC request");
      responses.push_back(error_record(failure, nullptr, caller.admin));
      if (debug != DebugLog::none) write_debug_file(nullptr, responses.back(), responses.back().error_message);
      response.status = 400;
    }
    response.headers.set("content-type", kelm::utils::media_type(serialization));
    response.headers.set("accept", std::string(kelm::utils::kAcceptedMediaTypes));
    response.headers.set("accept-encoding", std::string(kelm::utils::kAcceptedEncodings));
    // Rows are written on this pool thread or in this fiber only: a stream waits here for its
    // chunks to leave.
    std::optional<StreamedAnswer> stream;
    if (may_stream && responses.size() == 1 && responses.front().rows) {
      // The chunks' writes run under this request's context, which the pool task carries.
      stream.emplace(responder, kelm::async::context_executor(loop), Response{response.status, response.headers, {}},
                     response_compression.value_or(""));
    }
    std::optional<LoopBoundAnswer> bounded;
    if (fiber_encoding == LoopEncoding::bounded) bounded.emplace(stream ? &*stream : nullptr);
    AnswerSink* const sink = bounded ? static_cast<AnswerSink*>(&*bounded) : stream ? &*stream : nullptr;
    {
      auto timing = application::server_timing("serialization");
      try {
        encode_responses(responses, serialization, response.body, sink);
        if (stream && stream->sent()) {
          streamed = true;
          stream->finish(response.body);
        }
      } catch (const kelm::async::FiberShareSpent&) {
        // Nothing has left: the rows are written anew on the pool.
        response.body.clear();
        calls->responses = std::move(responses);
        return;
      } catch (...) {
        const std::exception_ptr rows_failure = std::current_exception();
        if (stream && stream->sent()) {
          // Part of the answer left: the connection ends without its end, so the client sees it
          // incomplete. A client that went away is no fault of ours.
          streamed = true;
          stream->abandon();
          const int level = stream->write_failed() ? kelm::logging::INFO : kelm::logging::ERROR;
          rpc_log().log_exception(level, rows_failure, "JSONRPC answer abandoned after its first chunks");
          answered = true;
          return;
        }
        // Reading the rows of a result failed: that call answers with its error.
        rpc_log().log_exception(kelm::logging::ERROR, rows_failure, "JSONRPC request failed while reading its result");
        const JsonRpcRequest* call = requests.size() == 1 ? &requests.front() : nullptr;
        responses.clear();
        responses.push_back(error_record(rows_failure, call, caller.admin));
        if (debug != DebugLog::none) write_debug_file(call, responses.back(), responses.back().error_message);
        encode_responses(responses, serialization, response.body);
      }
    }
    if (streamed) {
      answered = true;
      return;
    }
    if (response_compression && kelm::utils::worth_compressing(response.body.size())) {
      auto timing = application::server_timing("compression");
      response.headers.set("content-encoding", *response_compression);
      (void)kelm::utils::compress_body(response.body, *response_compression, kelm::utils::kCompressMinSize, linked_blocks);
    }
    answered = true;
  };
  // Every call that may read the database runs in the pool or in a fiber, whose database waits
  // yield to the loop: one slow statement run plainly on the loop would hold every connection of
  // this worker. Calls that ended on the loop with small answers are answered from the loop.
  // A small body is decoded on the loop, which tells whether the calls may take a fiber: files
  // (debug logs, MessagePack rows set aside) keep a request on the pool.
  // A fiber encodes only answers within the loop's share (loop_answer.hpp): a larger one is
  // written on the pool, within the caller's share of it.
  const bool fibers_allowed = debug == DebugLog::none && response_serialization.value_or("json") != "msgpack" &&
                              in_progress.count <= kMaxFiberRequests;
  if (fibers_allowed && data.size() <= kLoopDecodeLimit) decode();
  bool on_pool = true;
  const std::optional<std::string> share_key = pool_share_key(services, caller, request.scope.client.host);
  for (;;) {
    if (on_pool && fibers_allowed && calls && calls->next_runs_in_fiber()) {
      co_await kelm::async::run_in_fiber(step);
    } else if (on_pool) {
      co_await run_on_pool(services, share_key, step);
    } else {
      step();
    }
    if (answered) break;
    co_await calls->run_loop_calls();
    on_pool = !calls->done() || !small_answers(calls->responses);
  }
  // The answer goes out first: the statistics are written in the background and the caller need
  // not wait for their first command to be sent. A streamed answer has gone out already.
  std::exception_ptr send_failure;
  if (!streamed) {
    try {
      co_await responder.send(std::move(response));
    } catch (...) {
      send_failure = std::current_exception();
    }
  }
  if (calls) co_await calls->finish();
  if (send_failure) std::rethrow_exception(send_failure);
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
