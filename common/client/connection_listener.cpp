#include "common/client/connection_listener.hpp"

#include <pthread.h>

#include "common/client/service_client.hpp"
#include "common/logging/context.hpp"
#include "common/logging/logger.hpp"

namespace kelm::client {

ListenerRegistration::ListenerRegistration(ServiceClient& client, std::shared_ptr<ServiceConnectionListener> listener)
    : client_(client), listener_(std::move(listener)) {
  client_.register_connection_listener(listener_);
}

ListenerRegistration::~ListenerRegistration() { client_.unregister_connection_listener(listener_); }

std::thread start_callback_thread(std::function<void()> callback) {
  return std::thread(logging::bind_context([callback = std::move(callback)] {
    // The kernel keeps 15 characters of a thread name.
    ::pthread_setname_np(::pthread_self(), std::string(kCallbackThreadName).substr(0, 15).c_str());
    try {
      callback();
    } catch (const std::exception& error) {
      logging::get_logger("kelm.client").log(logging::ERROR, logging::stack_info, "Error in {}: {}",
                                             kCallbackThreadName, error.what());
    } catch (...) {
      logging::get_logger("kelm.client").error("Error in {}: unknown error", kCallbackThreadName);
    }
  }));
}

}  // namespace kelm::client
