/*
 * Describes the process operation as data for the generic `RemoteOperationService` and wraps that
 * service's start and stop. The function that starts it hands ownership to the caller, who gives
 * it back at shutdown.
 */
#include "server/messagebus/remote/process_worker.hpp"

#include <memory>

#include "common/logging/logger.hpp"
#include "common/messagebus/process.hpp"

namespace vozarerid::messagebus {
namespace {

using kelm::messagebus::MessageType;

}  // namespace

// The start request is in both type sets, so it is dispatched from the instance channel as well as
// from the service channel.
RemoteOperation process_operation() {
  return RemoteOperation{
      .kind = "process",
      .service_client_name = "messagebus process",
      .request_types = {MessageType::PROCESS_START_REQUEST},
      .instance_types = {MessageType::PROCESS_DATA_WRITE, MessageType::PROCESS_START_REQUEST,
                         MessageType::PROCESS_STOP_REQUEST},
      .dispatch = &kelm::messagebus::process::process_messagebus_message,
  };
}

boost::asio::awaitable<std::unique_ptr<RemoteOperationService>> async_process_startup(RemoteWorkerSettings settings) {
  if (settings.feature_disabled("messagebus_execute_process")) {
    kelm::logging::get_logger("vozarerid.messagebus").info("Remote processes are disabled on this server");
    co_return nullptr;
  }
  auto service = std::make_unique<RemoteOperationService>(process_operation(), std::move(settings));
  co_await service->start();
  co_return service;
}

// The workers go first, since a running one could still start a process after the others were
// ended. A null service, as returned when the feature is disabled, skips that step.
boost::asio::awaitable<void> async_process_shutdown(std::unique_ptr<RemoteOperationService> service) {
  if (service) {
    co_await service->stop();
    service.reset();
  }
  co_await kelm::messagebus::process::stop_running_processes();
}

}  // namespace vozarerid::messagebus
