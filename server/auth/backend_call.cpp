/*
 * Keeps one process-wide BackendCall behind a mutex: the setter swaps it, the getter hands out a
 * copy and throws std::logic_error while none is set.
 */
#include "server/auth/backend_call.hpp"

#include <memory>
#include <mutex>
#include <stdexcept>

namespace vozarerid::auth {
namespace {

std::mutex& call_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<const BackendCall>& stored_call() {
  static std::shared_ptr<const BackendCall> call;
  return call;
}

}  // namespace

BackendCall unprotected_backend_call() {
  std::lock_guard lock(call_mutex());
  if (!stored_call()) throw std::logic_error("No backend for authentication");
  return *stored_call();
}

void set_unprotected_backend_call(BackendCall call) {
  std::lock_guard lock(call_mutex());
  // An empty call clears the slot, so the getter throws again.
  stored_call() = call ? std::make_shared<const BackendCall>(std::move(call)) : nullptr;
}

}  // namespace vozarerid::auth
