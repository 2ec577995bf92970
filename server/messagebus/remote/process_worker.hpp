#pragma once
// The process workers of a worker process: start requests from the server's "process" service
// channel, follow-ups (input, stop requests) from the worker's instance channel, each handed to
// the process runner of common/messagebus. Start-up and shutdown run on the worker's event loop.

#include <boost/asio/awaitable.hpp>

#include "server/messagebus/remote/remote_worker.hpp"

namespace vozarerid::messagebus {

// The process operation: its channels, message types and runner.
RemoteOperation process_operation();

// Starts the two workers unless option `disabled-features` holds "messagebus_execute_process"
// or the server has no role that serves processes.
boost::asio::awaitable<void> async_process_startup(RemoteWorkerSettings settings);
// Stops the workers and then every running process.
boost::asio::awaitable<void> async_process_shutdown();

}  // namespace vozarerid::messagebus
