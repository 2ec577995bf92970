#pragma once
// The process workers of a worker process: start requests from the server's "process" service
// channel, follow-ups (input, stop requests) from the worker's instance channel, each handed to
// the process runner of common/messagebus. Start-up and shutdown run on the worker's event loop.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "server/messagebus/remote/remote_worker.hpp"

namespace vozarerid::messagebus {

// The process operation: its channels, message types and runner.
RemoteOperation process_operation();

// Starts the two workers unless option `disabled-features` holds "messagebus_execute_process"
// (then none) or the server has no role that serves processes. The caller owns them and hands
// them to `async_process_shutdown` on the same loop before that loop ends.
boost::asio::awaitable<std::unique_ptr<RemoteOperationService>> async_process_startup(RemoteWorkerSettings settings);
// Stops and destroys the workers (if any) and then ends every running process.
boost::asio::awaitable<void> async_process_shutdown(std::unique_ptr<RemoteOperationService> service);

}  // namespace vozarerid::messagebus
