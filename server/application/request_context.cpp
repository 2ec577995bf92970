/*
 * Keeps the request values as one record in a task value slot of the log context. Changes go into
 * a copy that is then installed, so a saved pointer to the earlier record is enough to restore it.
 */
#include "server/application/request_context.hpp"

#include <exception>

#include "common/logging/context.hpp"

namespace vozarerid::application {

namespace detail {
namespace {

std::size_t request_values_slot() {
  // The static allocates the slot once, even when threads race; later calls must reach the same
  // slot to find the record.
  static const std::size_t slot = kelm::logging::allocate_task_value_slot();
  return slot;
}

}  // namespace

std::shared_ptr<const RequestValues> current_request_values() noexcept {
  return std::static_pointer_cast<const RequestValues>(kelm::logging::task_value(request_values_slot()));
}

void install_request_values(std::shared_ptr<const RequestValues> values) noexcept {
  kelm::logging::exchange_task_value(request_values_slot(), std::move(values));
}

}  // namespace detail

RequestScope::RequestScope(std::optional<std::int64_t> request_id, std::optional<std::string> client_address)
    : previous_(detail::current_request_values()), previous_secrets_(kelm::logging::task_secrets()) {
  // The copy keeps the surrounding session, timings and profile frame.
  auto values = previous_ ? std::make_shared<RequestValues>(*previous_) : std::make_shared<RequestValues>();
  values->request_id = request_id;
  values->client_address = std::move(client_address);
  detail::install_request_values(std::move(values));
}

RequestScope::~RequestScope() {
  detail::install_request_values(std::move(previous_));
  kelm::logging::exchange_task_secrets(std::move(previous_secrets_));
}

ServerTiming::ServerTiming(std::string name)
    : timings_(contextvar_server_timing.get()), uncaught_exceptions_(std::uncaught_exceptions()) {
  if (!timings_) timings_ = std::make_shared<ServerTimings>();
  // Writing 0.0 at once leaves an entry even when the scope fails.
  entry_ = &((*timings_)[name] = 0.0);
  start_ = std::chrono::steady_clock::now();
}

ServerTiming::~ServerTiming() {
  // More exceptions in flight than at construction means this scope is being unwound. Comparing
  // counts also works for a scope opened during another unwinding.
  if (std::uncaught_exceptions() > uncaught_exceptions_) return;
  const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start_;
  *entry_ += elapsed.count();
  // Installing a record costs an allocation: only when the map is not the current one already.
  if (contextvar_server_timing.get() != timings_) contextvar_server_timing.set(timings_);
}

}  // namespace vozarerid::application
