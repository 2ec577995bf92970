/*
 * Bridges the bus client's threads and the worker's event loop. The listener appends matching
 * messages to a queue under a mutex, and a polling coroutine empties that queue in batches and
 * handles the messages one after another on the loop. Outgoing messages take the reverse way: each
 * is wrapped in a job and sent from the file-transfer pool, so a blocking send does not hold up
 * the loop. Shutdown must end the polling task before it stops the transfers.
 */
#include "server/messagebus/remote/file_transfer_depot.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/background_tasks.hpp"
#include "common/async/run_blocking.hpp"
#include "common/async/task_wait.hpp"
#include "common/logging/logger.hpp"
#include "common/messagebus/file_transfer.hpp"

namespace vozarerid::messagebus {

namespace asio = boost::asio;
using kelm::messagebus::Message;
using kelm::messagebus::MessageType;
using kelm::types::List;
using kelm::types::Map;

namespace {

kelm::logging::KELMLogger& depot_log() {
  static kelm::logging::KELMLogger& instance = kelm::logging::get_logger("vozarerid.messagebus.filetransfer");
  return instance;
}

struct BusSendJob {
  std::shared_ptr<BusSend> send;
  Message message;
  void operator()() const { (*send)(message); }
};

// Both arguments are taken by value because the coroutine may outlive the caller's full
// expression; the job then owns the message and a share of the send function while a pool thread
// uses them.
asio::awaitable<void> send_over_bus(std::shared_ptr<BusSend> send, Message message) {
  const BusSendJob job{std::move(send), std::move(message)};
  co_await kelm::async::run_blocking(kelm::messagebus::file_transfer_pool(), job);
}

// The loop has no exit of its own: when the task is cancelled, the aborted timer wait throws
// through `use_awaitable` and unwinds the coroutine.
asio::awaitable<void> serve_queue(std::shared_ptr<FileTransferMessageListener> listener, std::shared_ptr<BusSend> send,
                                  double poll_interval) {
  const kelm::messagebus::FileTransferSend transfer_send = [send](Message message) {
    return send_over_bus(send, std::move(message));
  };
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // The batch is taken out before the first message is handled, so the listener's mutex is free
    // during the awaits; what arrives meanwhile waits for the next round.
    for (Message& message : listener->take_messages()) {
      co_await handle_filetransfer_message(std::move(message), transfer_send, listener->settings());
    }
    // The pause starts after the batch is done, so a round lasts the handling time plus the
    // interval; 0.01 gives a 10 ms pause.
    timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(poll_interval)));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

std::vector<Message> filetransfer_subscription_requests(const FileTransferWorkerSettings& settings,
                                                        const std::vector<std::string>& subscribed) {
  std::vector<Message> requests;
  for (const std::string& channel : {settings.service_channel(), settings.instance_channel()}) {
    if (std::find(subscribed.begin(), subscribed.end(), channel) != subscribed.end()) continue;
    depot_log().info("Messagebus connection established, subscribing {}", channel);
    requests.push_back(Message::create(
        MessageType::CHANNEL_SUBSCRIPTION_REQUEST,
        Map{{"sender", "@"}, {"channel", "service:messagebus"}, {"channels", List{channel}}, {"operation", "add"}}));
  }
  return requests;
}

// The accepted types are given to the base class here; `message_received` itself compares nothing
// but the channel.
FileTransferMessageListener::FileTransferMessageListener(FileTransferWorkerSettings settings)
    : MessagebusListener(nullptr, std::set<MessageType>{MessageType::FILE_DOWNLOAD_REQUEST,
                                                        MessageType::FILE_DOWNLOAD_ABORT_REQUEST}),
      settings_(std::move(settings)) {}

void FileTransferMessageListener::messagebus_connection_established(kelm::client::Messagebus& bus) {
  for (const Message& request : filetransfer_subscription_requests(settings_, bus.subscribed_channels())) {
    bus.send_message(request);
  }
}

void FileTransferMessageListener::message_received(const Message& message) {
  if (message.channel() != settings_.service_channel() && message.channel() != settings_.instance_channel()) return;
  std::lock_guard lock(mutex_);
  queue_.push_back(message);
}

std::vector<Message> FileTransferMessageListener::take_messages() {
  std::lock_guard lock(mutex_);
  // Moving leaves hollow messages in the deque, hence the `clear` under the same lock; an empty
  // queue gives an empty vector.
  std::vector<Message> taken(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
  queue_.clear();
  return taken;
}

asio::awaitable<std::shared_ptr<kelm::async::BackgroundTask>> async_depot_file_transfer_startup(
    std::shared_ptr<FileTransferMessageListener> listener, BusSend send, double poll_interval) {
  depot_log().info("Starting file transfer worker on {} over the service connection", listener->settings().service_channel());
  co_return kelm::async::create_background_task(
      serve_queue(std::move(listener), std::make_shared<BusSend>(std::move(send)), poll_interval),
      co_await asio::this_coro::executor, "filetransfer-depot-worker");
}

// The task is awaited before the transfers are stopped, as it could otherwise start another one
// from its current batch. A null task skips straight to stopping the transfers.
asio::awaitable<void> async_depot_file_transfer_shutdown(std::shared_ptr<kelm::async::BackgroundTask> task) {
  if (task) {
    task->cancel();
    std::vector<std::shared_ptr<kelm::async::BackgroundTask>> tasks{std::move(task)};
    co_await kelm::async::wait_for_tasks(std::move(tasks));
  }
  co_await kelm::messagebus::stop_running_file_transfers();
}

}  // namespace vozarerid::messagebus
