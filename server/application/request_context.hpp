#pragma once
// The request context: values that code deep inside a request (a backend method, the database
// layer, a log record) reads without having them passed through every call: the request id, the
// calling session, the client address and the server-timing map of the request.
//
// The values belong to the task that runs (request handler, WebSocket connection, background
// task), never to a thread: they travel with the log context (common/logging/context.hpp), so a
// task spawned on `context_executor` keeps its values across co_await and other tasks never see
// them; a child task starts with a copy of its parent's values; work handed to the thread pool
// with `run_blocking` or `bind_context` runs with the values of the task that handed it over.
// Outside a request every value is null. Setting a value installs a new immutable record for the
// current task only.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/logging/task_secrets.hpp"
#include "common/utils/timing_table.hpp"
#include "server/session/kelm_session.hpp"

namespace vozarerid::application {

using SessionPtr = std::shared_ptr<session::KELMSession>;
// Step name to milliseconds (fractional) spent in it during the current request, in the order
// the steps were entered.
using ServerTimings = kelm::utils::TimingTable;
using ServerTimingsPtr = std::shared_ptr<ServerTimings>;
// The innermost open scope of the call profiler (server/application/call_profiler.hpp).
struct ProfileFrame;
using ProfileFramePtr = std::shared_ptr<const ProfileFrame>;

// The values of one task at one moment; never changed once installed.
struct RequestValues {
  std::optional<std::int64_t> request_id;
  SessionPtr client_session;
  std::optional<std::string> client_address;
  ServerTimingsPtr server_timing;
  ProfileFramePtr profile_frame;
};

namespace detail {
// The running task's record; null when no value was ever set in it.
std::shared_ptr<const RequestValues> current_request_values() noexcept;
void install_request_values(std::shared_ptr<const RequestValues> values) noexcept;
}  // namespace detail

// One context value: the member `Member` of the running task's record.
template <typename T, T RequestValues::*Member>
class ContextVar {
 public:
  // Puts back the value that was current before it was made, when it goes out of scope.
  class Scope {
   public:
    explicit Scope(T value) : previous_(set_value(std::move(value))) {}
    ~Scope() { set_value(std::move(previous_)); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    T previous_;
  };

  // The current value; a value-initialised T (null) when none was set.
  T get() const {
    const auto values = detail::current_request_values();
    return values ? (*values).*Member : T{};
  }
  // Makes `value` current for the running task and returns the value it replaces.
  T set(T value) const { return set_value(std::move(value)); }
  // Makes `value` current until the end of the returned scope.
  [[nodiscard]] Scope scoped(T value) const { return Scope(std::move(value)); }

 private:
  static T set_value(T value) {
    const auto current = detail::current_request_values();
    auto next = current ? std::make_shared<RequestValues>(*current) : std::make_shared<RequestValues>();
    T previous = std::exchange((*next).*Member, std::move(value));
    detail::install_request_values(std::move(next));
    return previous;
  }
};

// An integer that tells apart the requests in flight in a worker (set by the base middleware).
inline constexpr ContextVar<std::optional<std::int64_t>, &RequestValues::request_id> contextvar_request_id{};
// The session of the current request, null outside a request.
inline constexpr ContextVar<SessionPtr, &RequestValues::client_session> contextvar_client_session{};
// The client's address after the trusted-proxy rewrite (set by the base middleware).
inline constexpr ContextVar<std::optional<std::string>, &RequestValues::client_address> contextvar_client_address{};
// The server-timing map of the current request; the statistics middleware installs a new map at
// the start of each request.
inline constexpr ContextVar<ServerTimingsPtr, &RequestValues::server_timing> contextvar_server_timing{};
// The call profiler's open scope of the current task; null outside one.
inline constexpr ContextVar<ProfileFramePtr, &RequestValues::profile_frame> contextvar_profile_frame{};

// The context of one request for the scope it lives in: the request id and client address are
// set (in one record), and when the scope ends the record of before the request is put back whole,
// so nothing that was set during the request (its session, its timings, the credentials it
// masks in the log) outlives it in the task.
class RequestScope {
 public:
  RequestScope(std::optional<std::int64_t> request_id, std::optional<std::string> client_address);
  ~RequestScope();
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

 private:
  std::shared_ptr<const RequestValues> previous_;
  kelm::logging::TaskSecrets previous_secrets_;
};

// Measures the scope it lives in under `name`: the entry is set to 0.0 when the scope begins and
// the elapsed milliseconds are added to it when the scope ends, so a later measurement with the
// same name in the same request replaces the earlier one. The map (a new one when none was
// current) becomes the current map at the end. A scope left by an exception adds nothing.
//
//   { auto timing = server_timing("database"); run_query(); }
class ServerTiming {
 public:
  explicit ServerTiming(std::string name);
  ~ServerTiming();
  ServerTiming(const ServerTiming&) = delete;
  ServerTiming& operator=(const ServerTiming&) = delete;

  // The map the measurement is entered into, so the block can read its own entry afterwards.
  const ServerTimingsPtr& timings() const { return timings_; }

 private:
  ServerTimingsPtr timings_;
  // The entry in `timings_`: entries are never erased, so it stays put while the map lives.
  double* entry_;
  std::chrono::steady_clock::time_point start_;
  int uncaught_exceptions_;
};

[[nodiscard]] inline ServerTiming server_timing(std::string name) { return ServerTiming(std::move(name)); }

}  // namespace vozarerid::application
