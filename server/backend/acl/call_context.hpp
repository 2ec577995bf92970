#pragma once
// The call context: who a backend call runs for and where its timings go. The JSON-RPC endpoint
// and JSON-RPC over the message bus build one from the request's session once per request; every
// other caller (the unprotected backend's users, setup, tests) states its context explicitly,
// usually `CallContext::internal()`. The registry hands it to the access policy and to each
// handler, and inner calls pass the same context on.
//
// A context is a cheap value: the caller is shared and immutable, the timings are shared with
// whoever created the context (the request), so copies made for the executor pool or a coroutine
// frame all add to the same map.

#include <any>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "common/utils/timing_table.hpp"

namespace vozarerid::backend::acl {

// Step name to milliseconds (fractional) spent in it during one request.
using ServerTimings = kelm::utils::TimingTable;

enum class CallerKind { user, client, depot };

// The authenticated caller of a request, as its session says.
struct Caller {
  CallerKind kind = CallerKind::user;
  // User name, or the host id of a host.
  std::string name;
  std::set<std::string> groups = {};
  // The host id of a host; none (or empty) for a user.
  std::optional<std::string> host_id = {};
  // The host authenticated as a client (host type "KelmClient").
  bool client_host = false;
  bool is_admin = false;
  bool is_read_only = false;
};

class CallContext {
 public:
  // The source of the caller.
  enum class Origin {
    // In-process code that may do everything (unprotected backend, setup, command line).
    internal,
    // A request without a session.
    no_session,
    // A request whose session has not authenticated.
    unauthenticated,
    // A request of an authenticated caller.
    caller,
  };

  static CallContext internal(std::shared_ptr<ServerTimings> timings = nullptr);
  static CallContext no_session(std::shared_ptr<ServerTimings> timings = nullptr);
  static CallContext unauthenticated(std::shared_ptr<ServerTimings> timings = nullptr);
  static CallContext of(Caller caller, std::shared_ptr<ServerTimings> timings = nullptr);

  Origin origin() const { return origin_; }
  bool is_internal() const { return origin_ == Origin::internal; }
  // The authenticated caller; null for the other origins.
  const Caller* caller() const { return caller_.get(); }
  bool is_admin() const { return is_internal() || (caller_ && caller_->is_admin); }
  bool is_read_only() const { return caller_ && caller_->is_read_only; }

  // Never null: a context created without a map gets its own.
  const std::shared_ptr<ServerTimings>& timings() const { return timings_; }

  // The request's session, in the form of the layer that serves requests (empty for in-process
  // callers and requests without one). The backend does not read it: it only hands it back to
  // that layer's callbacks, such as the end of the session (backend_exit).
  const std::any& session() const { return session_; }
  // This context carrying `session`.
  CallContext with_session(std::any session) const;

  // The address of the request's client (after the trusted-proxy rewrite); none for in-process
  // callers and requests whose address is unknown.
  const std::optional<std::string>& client_address() const { return client_address_; }
  CallContext with_client_address(std::optional<std::string> address) const;

  // The caller encodes results itself and takes lists of objects made while it encodes
  // (kelm::objects::ObjectSource), so large reads are never held whole.
  bool pulls_results() const { return pulls_results_; }
  CallContext pulling_results() const;

 private:
  CallContext(Origin origin, std::shared_ptr<const Caller> caller, std::shared_ptr<ServerTimings> timings);

  Origin origin_;
  std::shared_ptr<const Caller> caller_;
  std::shared_ptr<ServerTimings> timings_;
  std::any session_;
  std::optional<std::string> client_address_;
  bool pulls_results_ = false;
};

// Measures the scope it lives in under `name` in `timings` (nothing when null): the entry is set
// to 0.0 when the scope begins and the elapsed milliseconds are added to it when the scope ends,
// so a later measurement with the same name replaces the earlier one. A scope left by an exception
// adds nothing.
class TimingScope {
 public:
  TimingScope(ServerTimings* timings, std::string name);
  ~TimingScope();
  TimingScope(const TimingScope&) = delete;
  TimingScope& operator=(const TimingScope&) = delete;

 private:
  ServerTimings* timings_;
  std::string name_;
  std::chrono::steady_clock::time_point start_;
  int uncaught_exceptions_;
};

// The timings of the blocking call running on this thread, for the database session, which is
// itself bound to its thread (server/backend/mysql/session.hpp) and opened deep below the
// handlers; null outside a call. The registry binds them around each blocking method.
ServerTimings* thread_call_timings() noexcept;

class ThreadCallTimings {
 public:
  explicit ThreadCallTimings(const CallContext& context) noexcept;
  ~ThreadCallTimings();
  ThreadCallTimings(const ThreadCallTimings&) = delete;
  ThreadCallTimings& operator=(const ThreadCallTimings&) = delete;

 private:
  ServerTimings* previous_;
};

}  // namespace vozarerid::backend::acl
