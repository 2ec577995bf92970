#pragma once
// The terminal workers of a worker process: open requests from the server's "terminal" service
// channel, follow-ups (input, resizes, further opens, closes, and uploads into a terminal's
// working directory) from the worker's instance channel, each handed to the terminal runner of
// common/messagebus. Start-up and shutdown run on the worker's event loop.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/messagebus/message.hpp"
#include "server/messagebus/remote/remote_worker.hpp"

namespace vozarerid::messagebus {

// Where the file of an upload request that names a terminal but no destination goes: the working
// directory of that terminal, when it is registered here and its directory can be read.
std::optional<std::string> terminal_upload_destination(const kelm::messagebus::Message& upload_request);

// The terminal operation; upload requests and file chunks on the instance channel go to the
// file-transfer component, an upload without destination into its terminal's directory.
RemoteOperation terminal_operation();

// Starts the two workers unless option `disabled-features` holds "messagebus_terminal" (then
// none) or the server has no role that serves terminals. The caller owns them and hands them to
// `async_terminal_shutdown` on the same loop before that loop ends.
boost::asio::awaitable<std::unique_ptr<RemoteOperationService>> async_terminal_startup(RemoteWorkerSettings settings);
// Stops and destroys the workers (if any) and then closes every terminal.
boost::asio::awaitable<void> async_terminal_shutdown(std::unique_ptr<RemoteOperationService> service);

}  // namespace vozarerid::messagebus
