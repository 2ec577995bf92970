#pragma once
// The terminal workers of a worker process: open requests from the server's "terminal" service
// channel, follow-ups (input, resizes, further opens, closes, and uploads into a terminal's
// working directory) from the worker's instance channel, each handed to the terminal runner of
// common/messagebus. Start-up and shutdown run on the worker's event loop.

#include <functional>

#include <boost/asio/awaitable.hpp>

#include "common/messagebus/message.hpp"
#include "common/messagebus/runner.hpp"
#include "server/messagebus/remote_worker.hpp"

namespace vozarerid::messagebus {

// The file-transfer runner's entry point, for the uploads that arrive on a terminal's channel.
using FileTransferDispatch = std::function<boost::asio::awaitable<void>(
    kelm::messagebus::Message, kelm::messagebus::SendMessage, kelm::messagebus::RunnerAddress)>;

// An upload request that names a terminal but no destination gets the working directory of that
// terminal when it is registered here and its directory can be read.
void set_upload_destination(kelm::messagebus::Message& upload_request);

// The terminal operation; with `uploads`, upload requests and file chunks on the instance channel
// go to it (without, they are refused as invalid types).
RemoteOperation terminal_operation(FileTransferDispatch uploads = {});

// Starts the two workers unless option `disabled-features` holds "messagebus_terminal" or the
// server has no role that serves terminals.
boost::asio::awaitable<void> async_terminal_startup(RemoteWorkerSettings settings, FileTransferDispatch uploads = {});
// Stops the workers and then closes every terminal.
boost::asio::awaitable<void> async_terminal_shutdown();

}  // namespace vozarerid::messagebus
