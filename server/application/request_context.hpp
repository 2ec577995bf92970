#pragma once
// The request context: values that code deep inside a request (a backend method, the database
// layer) reads without having them passed through every call: the calling session and the
// server-timing map of the request.
//
// Each value belongs to the thread that runs the request's code: a value set there is not seen
// by other threads, and outside a request it is null. The code that serves a request sets the
// values for the request's scope (`scoped`) and they are restored when the scope ends.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "server/session/kelm_session.hpp"

namespace vozarerid::application {

// One context value of type T; `Tag` makes each variable a slot of its own.
template <typename T, typename Tag>
class ContextVar {
 public:
  // Restores the value that was current before it was made, when it goes out of scope.
  class Scope {
   public:
    explicit Scope(T value) : previous_(std::exchange(slot(), std::move(value))) {}
    ~Scope() { slot() = std::move(previous_); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    T previous_;
  };

  // The current value; a value-initialised T (null) when none was set.
  const T& get() const { return slot(); }
  // Makes `value` current and returns the value it replaces.
  T set(T value) const { return std::exchange(slot(), std::move(value)); }
  // Makes `value` current until the end of the returned scope.
  [[nodiscard]] Scope scoped(T value) const { return Scope(std::move(value)); }

 private:
  static T& slot() {
    thread_local T value{};
    return value;
  }
};

using SessionPtr = std::shared_ptr<session::KELMSession>;
// Step name to milliseconds (fractional) spent in it during the current request.
using ServerTimings = std::map<std::string, double>;
using ServerTimingsPtr = std::shared_ptr<ServerTimings>;

// The session of the current request, null outside a request.
inline constexpr ContextVar<SessionPtr, struct ClientSessionTag> contextvar_client_session{};
// The server-timing map of the current request; the statistics middleware installs a new map at
// the start of each request.
inline constexpr ContextVar<ServerTimingsPtr, struct ServerTimingTag> contextvar_server_timing{};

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
  std::string name_;
  ServerTimingsPtr timings_;
  std::chrono::steady_clock::time_point start_;
  int uncaught_exceptions_;
};

[[nodiscard]] inline ServerTiming server_timing(std::string name) { return ServerTiming(std::move(name)); }

}  // namespace vozarerid::application
