#pragma once
// The server's file-transfer worker: download and abort requests from the service channel
// "service:depot:<own host id>:filetransfer" (one consumer of its consumer group per worker, so
// that each request reaches one worker) and abort requests from the worker's instance channel
// "<worker user id>:filetransfer", which its downloads name as back channel. Downloads are
// checked against the server's limits before the file-transfer component sends them.
//
// The server sends files of its log directory only. The check opens the resolved path once, not
// following a final link, and judges the file that is open (its real path and size), which the
// download then sends from: a link swapped in after the check cannot point it elsewhere.
//
// Everything runs on the worker's event loop; file checks run in the file-transfer pool.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/messagebus/file_transfer.hpp"
#include "common/messagebus/message.hpp"
#include "common/system/unique_fd.hpp"
#include "server/messagebus/redis_transport.hpp"

namespace vozarerid::messagebus {

inline constexpr std::int64_t FILE_DOWNLOAD_MAX_SIZE = 500000000;

// The directories the server sends files from: `LOG_DIR` below the fixed-path root.
std::vector<std::filesystem::path> file_download_allowed_paths();

struct FileTransferWorkerSettings {
  // The own host id (the depot id of the service channel).
  std::string depot_id;
  // The worker's user id, "service_worker:<node>:<number>".
  std::string worker_id;

  std::string service_channel() const { return "service:depot:" + depot_id + ":filetransfer"; }
  std::string instance_channel() const { return worker_id + ":filetransfer"; }
};

// The outcome of a download check: refused (the requester has been told), or allowed with the
// checked file open when the request is a download.
struct FileTransferCheck {
  bool allowed = false;
  std::shared_ptr<kelm::system::UniqueFd> file;
};

// Checks a download request (other messages pass): a path is given, exists, lies in one of the
// allowed directories and is at most FILE_DOWNLOAD_MAX_SIZE bytes. A refusal is logged and
// answered with a FileTransferErrorMessage from `sender`; messages show the path as requested.
boost::asio::awaitable<FileTransferCheck> check_filetransfer_message(const kelm::messagebus::Message& message,
                                                                     const kelm::messagebus::FileTransferSend& send,
                                                                     std::string sender);

// Hands one file-transfer message that reached the server to the component (download and abort
// requests; anything else is logged as invalid). Used by the Redis readers here and by the
// depot server's bus connection.
boost::asio::awaitable<void> handle_filetransfer_message(kelm::messagebus::Message message,
                                                         kelm::messagebus::FileTransferSend send,
                                                         const FileTransferWorkerSettings& settings);

// The readers and tasks of a running worker.
struct FileTransferWorker;

// Reads both channels of `worker` until `async_file_transfer_shutdown`; the readers are set up by
// the start-up.
boost::asio::awaitable<void> messagebus_filetransfer_start_request_worker(std::shared_ptr<FileTransferWorker> worker);

// Sets up the readers (so that nothing sent after the return is missed) and starts the worker as
// a background task. The caller owns the worker and hands it to `async_file_transfer_shutdown`
// on the same loop before that loop ends.
boost::asio::awaitable<std::shared_ptr<FileTransferWorker>> async_file_transfer_startup(Transport transport,
                                                                                        FileTransferWorkerSettings settings);
// Stops the readers and the worker's tasks, waiting for them (none: nothing to stop), and then
// every running transfer.
boost::asio::awaitable<void> async_file_transfer_shutdown(std::shared_ptr<FileTransferWorker> worker);

}  // namespace vozarerid::messagebus
