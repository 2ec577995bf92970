#pragma once
// File transfers of a depot server. Bus traffic does not reach a depot's own Redis; its workers
// take the same requests through their service client's bus connection to the configuration
// server: a listener subscribes the depot's file-transfer service channel and the worker's
// instance channel and queues the download and abort requests that arrive there, and a task on
// the worker's loop takes them from the queue every poll interval and serves them with the checks
// of the configuration server's workers. What the transfers send goes out over the same
// connection.
//
// The listener is called from the bus client's threads; the queue is its only shared state.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/client/messagebus.hpp"
#include "common/messagebus/message.hpp"
#include "server/messagebus/file_transfer_worker.hpp"

namespace kelm::async {
class BackgroundTask;
}

namespace vozarerid::messagebus {

// The subscription requests for those of the depot worker's two channels that `subscribed` lacks.
std::vector<kelm::messagebus::Message> filetransfer_subscription_requests(const FileTransferWorkerSettings& settings,
                                                                         const std::vector<std::string>& subscribed);

class FileTransferMessageListener : public kelm::client::MessagebusListener {
 public:
  explicit FileTransferMessageListener(FileTransferWorkerSettings settings);

  void messagebus_connection_established(kelm::client::Messagebus& bus) override;
  // Queues download and abort requests of the two channels; ignores the rest.
  void message_received(const kelm::messagebus::Message& message) override;
  std::vector<kelm::messagebus::Message> take_messages();
  const FileTransferWorkerSettings& settings() const { return settings_; }

 private:
  FileTransferWorkerSettings settings_;
  std::mutex mutex_;
  std::deque<kelm::messagebus::Message> queue_;
};

// Sends one message over the depot's bus connection (blocking; run in the file-transfer pool).
using BusSend = std::function<void(const kelm::messagebus::Message&)>;

// Starts the task that serves the listener's queue every `poll_interval` seconds; the caller
// owns it and hands it to `async_depot_file_transfer_shutdown` before the loop ends.
boost::asio::awaitable<std::shared_ptr<kelm::async::BackgroundTask>> async_depot_file_transfer_startup(
    std::shared_ptr<FileTransferMessageListener> listener, BusSend send, double poll_interval = 1.0);
// Ends that task (none: nothing to end) and stops every running transfer.
boost::asio::awaitable<void> async_depot_file_transfer_shutdown(std::shared_ptr<kelm::async::BackgroundTask> task);

}  // namespace vozarerid::messagebus
