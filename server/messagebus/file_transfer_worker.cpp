/*
 * Serves file transfer requests that arrive over the message bus. Start-up prepares two readers,
 * one for the service channel and one for this instance's own channel, and each runs in a
 * background task. Every entry is checked, handed to the shared transfer code and then
 * acknowledged, whether or not it succeeded. A download is allowed only for a file inside the
 * permitted directories, and the descriptor opened during that check is passed on instead of the
 * path. Shutdown stops the readers first, then waits for their tasks, then stops running
 * transfers.
 */
#include "server/messagebus/file_transfer_worker.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "common/async/background_tasks.hpp"
#include "common/async/run_blocking.hpp"
#include "common/async/task_wait.hpp"
#include "common/logging/logger.hpp"
#include "common/utils/fixed_paths.hpp"
#include "server/config/config.hpp"
#include "server/config/constants.hpp"
#include "server/messagebus/identities.hpp"
#include "server/messagebus/message_reader.hpp"
#include "server/messagebus/redis_transport.hpp"

namespace vozarerid::messagebus {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using kelm::messagebus::FileTransferSend;
using kelm::messagebus::Message;
using kelm::messagebus::MessageType;
using kelm::system::UniqueFd;
using kelm::types::Map;

namespace {

kelm::logging::KELMLogger& worker_log() {
  static kelm::logging::KELMLogger& instance = kelm::logging::get_logger("vozarerid.messagebus.filetransfer");
  return instance;
}

// The real path of an existing file, or none.
std::optional<fs::path> real_path(const std::string& path) {
  // Given a null buffer, realpath allocates the result itself, so it has to be released with free
  // once the path has copied it.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  fs::path result(resolved);
  ::free(resolved);
  return result;
}

// Blocking file system work packed as a function object, so that it can run on a thread pool. It
// holds its own copies of the path and the directories and shares nothing with the calling
// coroutine.
struct DownloadCheck {
  std::string path;
  std::vector<fs::path> allowed;

  // The refusal text, or the checked file open for reading.
  std::variant<std::string, std::shared_ptr<UniqueFd>> operator()() const {
    if (path.empty()) return std::string("No path specified");
    const std::optional<fs::path> resolved = real_path(path);
    const std::string missing = fmt::format("File {} does not exist", path);
    if (!resolved) return missing;
    // Once: what is checked below is what is sent.
    auto file = std::make_shared<UniqueFd>(::open(resolved->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    // ELOOP means the last path component became a symbolic link after it was resolved, since
    // O_NOFOLLOW refuses to follow one.
    if (file->get() < 0) return errno == ELOOP ? fmt::format("File {} is not in allowed paths", path) : missing;
    std::error_code error;
    // Asks the kernel where the open descriptor really points. O_NOFOLLOW covers only the last
    // component, so a parent directory swapped between resolving and opening shows up here.
    const fs::path opened = fs::read_symlink(fmt::format("/proc/self/fd/{}", file->get()), error);
    bool inside = false;
    for (const fs::path& directory : allowed) {
      const std::optional<fs::path> real_directory = real_path(directory.string());
      // The directory is resolved as well, so that two real paths are compared even if the
      // permitted directory is reached through a link. A directory that does not exist matches
      // nothing, and a failed link read rejects the file for all of them.
      inside = inside || (!error && real_directory && kelm::messagebus::path_strictly_inside(opened, *real_directory));
    }
    if (!inside) return fmt::format("File {} is not in allowed paths", path);
    struct stat info {};
    if (::fstat(file->get(), &info) != 0) return missing;
    // The size comes from the open descriptor, not from a second path lookup. A file of exactly
    // the maximum size still passes.
    if (info.st_size > FILE_DOWNLOAD_MAX_SIZE) return fmt::format("File {} is too large", path);
    return file;
  }
};

}  // namespace

// The readers and tasks of a running worker, owned by whoever started it until its shutdown.
struct FileTransferWorker {
  explicit FileTransferWorker(Transport bus) : transport(std::move(bus)) {}

  Transport transport;
  FileTransferWorkerSettings settings;
  std::shared_ptr<ConsumerGroupMessageReader> filetransfer_request_reader;
  std::shared_ptr<MessageReader> instance_reader;
  // Filled by start-up and by the request worker, emptied by shutdown. The request worker's
  // coroutine holds a shared pointer back to this struct.
  std::vector<std::shared_ptr<kelm::async::BackgroundTask>> tasks;
};

namespace {

// The entry is taken by reference and must stay valid until this coroutine has finished;
// everything else is held by value.
asio::awaitable<void> handle_entry(std::shared_ptr<MessageReader> reader, std::string channel,
                                   FileTransferWorkerSettings settings, FileTransferSend send,
                                   ReceivedMessage& received) {
  // Catches standard exceptions itself, so refused and failed messages also reach the
  // acknowledgement below and are not left pending.
  co_await handle_filetransfer_message(received.message, std::move(send), settings);
  std::optional<std::string> failure;
  try {
    co_await reader->ack_message(channel, received.redis_id);
  } catch (const std::exception& error) {
    // A failed acknowledgement is logged and goes no further, so it does not end the read loop.
    failure = error.what();
  }
  if (failure) worker_log().error("Failed to acknowledge message {}: {}", received.redis_id, *failure);
}

// Parameters are taken by value because the coroutine can run as a background task that outlives
// its caller's variables.
asio::awaitable<void> read_channel(std::shared_ptr<MessageReader> reader, std::string channel,
                                   FileTransferWorkerSettings settings, Transport transport) {
  // A coroutine lambda keeps its captures in the closure, not in the coroutine frame, so this
  // function object, or the copy in use, must live until the awaited send is done.
  FileTransferSend send = [transport](Message message) -> asio::awaitable<void> {
    co_await transport.send_message(std::move(message));
  };
  // Not a coroutine itself: it returns the awaitable of handle_entry, whose frame has its own
  // copies of these values.
  MessageHandler handler = [reader, channel, settings, send](ReceivedMessage& received) {
    return handle_entry(reader, channel, settings, send, received);
  };
  co_await reader->get_messages(handler);
}

}  // namespace

std::vector<fs::path> file_download_allowed_paths() {
  return {fs::path(kelm::utils::fixed_path(config::LOG_DIR))};
}

// Only download requests are checked; other types pass at once without a file. A refusal is logged
// and sent to the request's response channel, with the request's id as ref_id so that the
// requester can match it.
asio::awaitable<FileTransferCheck> check_filetransfer_message(const Message& message, const FileTransferSend& send,
                                                              std::string sender) {
  if (message.message_class().type() != MessageType::FILE_DOWNLOAD_REQUEST) co_return FileTransferCheck{true, nullptr};
  const kelm::types::Value& path = message.get("path");
  // A null path becomes an empty string, which the check answers with "No path specified" instead
  // of failing on the conversion.
  const DownloadCheck check{path.is_null() ? std::string() : path.as_string(), file_download_allowed_paths()};
  // Resolving and opening can block on the disk, so the check runs on the transfer pool and the
  // event loop stays free.
  auto outcome = co_await kelm::async::run_blocking(kelm::messagebus::file_transfer_pool(), check);
  if (auto* file = std::get_if<std::shared_ptr<UniqueFd>>(&outcome)) co_return FileTransferCheck{true, std::move(*file)};
  const std::string& text = std::get<std::string>(outcome);
  worker_log().error("{}", text);
  Map fields{{"sender", std::move(sender)},
             {"channel", std::string(message.response_channel())},
             {"ref_id", std::string(message.id())},
             {"file_id", message.get("file_id")},
             {"error", Map{{"message", text}, {"code", nullptr}, {"details", nullptr}}}};
  co_await send(Message::create(MessageType::FILE_TRANSFER_ERROR, std::move(fields)));
  co_return FileTransferCheck{};
}

asio::awaitable<void> handle_filetransfer_message(Message message, FileTransferSend send,
                                                  const FileTransferWorkerSettings& settings) {
  const std::optional<MessageType> type = message.message_class().type();
  std::optional<std::string> failure;
  try {
    // Abort requests take the same route, but the check lets them through with a null file.
    if (type == MessageType::FILE_DOWNLOAD_REQUEST || type == MessageType::FILE_DOWNLOAD_ABORT_REQUEST) {
      FileTransferCheck check = co_await check_filetransfer_message(message, send, settings.worker_id);
      if (check.allowed) {
        // The back channel is the one instance_reader listens on, so messages sent there come back
        // to this worker. Passing the opened file along keeps the result of the check tied to what
        // is transferred.
        kelm::messagebus::FileTransferOptions options{
            .sender = settings.worker_id, .back_channel = settings.instance_channel(), .opened_file = check.file};
        co_await kelm::messagebus::process_messagebus_message(std::move(message), send, std::move(options));
      }
    } else {
      worker_log().error("Received invalid message type {}", message.type());
    }
  } catch (const std::exception& error) {
    // Also covers a refusal that could not be sent.
    failure = error.what();
  }
  if (failure) worker_log().error("Failed to process file transfer message: {}", *failure);
}

// Runs until the service channel's reader is stopped. The instance channel needs a separate task
// because read_channel does not return while its reader is active.
asio::awaitable<void> messagebus_filetransfer_start_request_worker(std::shared_ptr<FileTransferWorker> worker) {
  if (!worker) co_return;
  const auto executor = co_await asio::this_coro::executor;
  // The instance channel beside the service channel, in a task of its own.
  worker->tasks.push_back(kelm::async::create_background_task(
      read_channel(worker->instance_reader, worker->settings.instance_channel(), worker->settings, worker->transport),
      executor, "filetransfer-instance-reader"));
  co_await read_channel(worker->filetransfer_request_reader, worker->settings.service_channel(), worker->settings,
                        worker->transport);
}

asio::awaitable<std::shared_ptr<FileTransferWorker>> async_file_transfer_startup(Transport transport,
                                                                                 FileTransferWorkerSettings settings) {
  auto worker = std::make_shared<FileTransferWorker>(std::move(transport));
  worker->settings = std::move(settings);
  worker->filetransfer_request_reader = std::make_shared<ConsumerGroupMessageReader>(
      worker->transport, worker->settings.service_channel(), worker->settings.worker_id);
  worker->instance_reader = std::make_shared<MessageReader>(worker->transport);
  // In Redis "0" lies before the first entry of a stream and "$" is its current end: requests
  // queued before the start count, older entries on the instance channel do not.
  const ChannelStartIds service{{worker->settings.service_channel(), "0"}};
  co_await worker->filetransfer_request_reader->set_channels(service);
  const ChannelStartIds instance{{worker->settings.instance_channel(), "$"}};
  co_await worker->instance_reader->set_channels(instance);
  worker_log().info("Starting file transfer worker on {}", worker->settings.service_channel());
  // Started only after both readers have their channels, since the task begins reading at once. If
  // setting the channels throws, no task exists yet.
  worker->tasks.push_back(kelm::async::create_background_task(messagebus_filetransfer_start_request_worker(worker),
                                                              co_await asio::this_coro::executor,
                                                              "filetransfer-request-worker"));
  co_return worker;
}

asio::awaitable<void> async_file_transfer_shutdown(std::shared_ptr<FileTransferWorker> worker) {
  if (worker) {
    // The readers have to stop before the wait below, as their tasks end only when reading ends.
    co_await worker->filetransfer_request_reader->stop(true);
    co_await worker->instance_reader->stop(true);
    // Stopped readers end their tasks at the tasks' next turn on the loop.
    auto tasks = std::exchange(worker->tasks, {});
    // The list was moved out of the worker first, so a second shutdown finds no tasks to wait for.
    co_await kelm::async::wait_for_tasks(std::move(tasks));
  }
  // Runs for a null worker too, and comes last so that the readers can no longer start a transfer
  // after it.
  co_await kelm::messagebus::stop_running_file_transfers();
}

}  // namespace vozarerid::messagebus
