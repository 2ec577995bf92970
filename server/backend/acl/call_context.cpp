/*
 * Builds the description of who makes a backend call and measures how long parts of the call take.
 * Named factories fix the origin, and the with-style methods return changed copies, leaving the
 * original context as it was. ThreadCallTimings publishes a context's timings for the current
 * thread or fiber, where thread_call_timings finds them, and TimingScope writes durations into
 * such a table.
 */
#include "server/backend/acl/call_context.hpp"

#include <exception>
#include <utility>

#include "common/async/fiber.hpp"

namespace vozarerid::backend::acl {

namespace {
thread_local ServerTimings* current_call_timings = nullptr;
// The running call's timings follow the fiber that runs it.
[[maybe_unused]] const bool call_timings_follow_fibers = kelm::async::register_fiber_local(
    {[]() -> void* { return current_call_timings; },
     [](void* value) { current_call_timings = static_cast<ServerTimings*>(value); }});
}  // namespace

// A null table is replaced by a fresh one, so contexts start out with somewhere to record.
CallContext::CallContext(Origin origin, std::shared_ptr<const Caller> caller, std::shared_ptr<ServerTimings> timings)
    : origin_(origin),
      caller_(std::move(caller)),
      timings_(timings ? std::move(timings) : std::make_shared<ServerTimings>()) {}

CallContext CallContext::internal(std::shared_ptr<ServerTimings> timings) {
  return CallContext(Origin::internal, nullptr, std::move(timings));
}

CallContext CallContext::no_session(std::shared_ptr<ServerTimings> timings) {
  return CallContext(Origin::no_session, nullptr, std::move(timings));
}

CallContext CallContext::unauthenticated(std::shared_ptr<ServerTimings> timings) {
  return CallContext(Origin::unauthenticated, nullptr, std::move(timings));
}

CallContext CallContext::of(Caller caller, std::shared_ptr<ServerTimings> timings) {
  return CallContext(Origin::caller, std::make_shared<const Caller>(std::move(caller)), std::move(timings));
}

CallContext CallContext::with_session(std::any session) const {
  CallContext context = *this;
  context.session_ = std::move(session);
  return context;
}

CallContext CallContext::with_client_address(std::optional<std::string> address) const {
  CallContext context = *this;
  context.client_address_ = std::move(address);
  return context;
}

CallContext CallContext::pulling_results() const {
  CallContext context = *this;
  context.pulls_results_ = true;
  return context;
}

TimingScope::TimingScope(ServerTimings* timings, std::string name)
    : timings_(timings), name_(std::move(name)), uncaught_exceptions_(std::uncaught_exceptions()) {
  // The entry exists from the start with 0.0, replacing an earlier value under this name. The
  // clock is read afterwards, so the insertion is not measured.
  if (timings_ != nullptr) (*timings_)[name_] = 0.0;
  start_ = std::chrono::steady_clock::now();
}

TimingScope::~TimingScope() {
  // Compares with the count at construction, not with zero. A throw inside the scope raises it
  // from 0 to 1 and the entry stays 0.0, while a scope opened during unwinding starts at 1 and
  // still records.
  if (timings_ == nullptr || std::uncaught_exceptions() > uncaught_exceptions_) return;
  const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start_;
  (*timings_)[name_] += elapsed.count();
}

ServerTimings* thread_call_timings() noexcept { return current_call_timings; }

// Holds a plain pointer, so the context's timings must outlive this object. Nested objects must
// end in reverse order, since each one restores the pointer it found.
ThreadCallTimings::ThreadCallTimings(const CallContext& context) noexcept : previous_(current_call_timings) {
  current_call_timings = context.timings().get();
}

ThreadCallTimings::~ThreadCallTimings() { current_call_timings = previous_; }

}  // namespace vozarerid::backend::acl
