/*
 * Directs terminal messages to the terminal runner and uploads to the file-transfer component, and
 * starts and stops the service that feeds both. `terminal_operation` bundles the dispatcher with
 * the types each channel accepts, and a `RemoteOperationService` hands it the accepted messages.
 * Terminals are found through the runner's registry, not through the service, so shutdown has to
 * end them separately.
 */
#include "server/messagebus/remote/terminal_worker.hpp"

#include <memory>

#include "common/logging/logger.hpp"
#include "common/messagebus/file_transfer.hpp"
#include "common/messagebus/terminal.hpp"

namespace vozarerid::messagebus {
namespace {

namespace asio = boost::asio;
using kelm::messagebus::Message;
using kelm::messagebus::MessageType;

bool is_upload(const Message& message) {
  const auto type = kelm::messagebus::message_type_from_text(message.type());
  return type == MessageType::FILE_UPLOAD_REQUEST || type == MessageType::FILE_CHUNK;
}

asio::awaitable<void> dispatch_terminal_message(Message message, kelm::messagebus::SendMessage send,
                                                kelm::messagebus::RunnerAddress address) {
  if (!is_upload(message)) {
    co_await kelm::messagebus::terminal::process_messagebus_message(std::move(message), std::move(send),
                                                                    std::move(address));
    co_return;
  }
  // The chunks come back on this instance channel, so they reach the upload's worker.
  kelm::messagebus::FileTransferOptions options{.sender = address.sender, .back_channel = address.back_channel};
  // Looked up while `message` is still intact, as both branches move it. Chunks and requests with
  // a destination of their own give no value and take the general path.
  if (auto destination = terminal_upload_destination(message)) {
    co_await kelm::messagebus::start_file_upload(std::move(message), *destination, std::move(send), std::move(options));
  } else {
    co_await kelm::messagebus::process_messagebus_message(std::move(message), std::move(send), std::move(options));
  }
}

}  // namespace

std::optional<std::string> terminal_upload_destination(const Message& upload_request) {
  if (kelm::messagebus::message_type_from_text(upload_request.type()) != MessageType::FILE_UPLOAD_REQUEST) {
    return std::nullopt;
  }
  const auto& terminal_id = upload_request.get("terminal_id");
  const auto& destination = upload_request.get("destination_dir");
  // An empty `destination_dir` counts as none: "" selects the terminal's directory, "/srv" leaves
  // the request as it is.
  if (terminal_id.is_null() || (!destination.is_null() && !kelm::types::to_text(destination).empty())) {
    return std::nullopt;
  }
  const auto terminal = kelm::messagebus::terminal::find_terminal(kelm::types::to_text(terminal_id));
  if (!terminal) return std::nullopt;
  // Read anew for each request, so it follows the shell's `cd`.
  return terminal->get_cwd();
}

RemoteOperation terminal_operation() {
  // Open requests are accepted on both channels, so a further open can be sent to the worker that
  // holds the terminal. Uploads need that worker too and come only on its instance channel.
  return RemoteOperation{
      .kind = "terminal",
      .service_client_name = "messagebus terminal",
      .request_types = {MessageType::TERMINAL_OPEN_REQUEST},
      .instance_types = {MessageType::TERMINAL_DATA_WRITE, MessageType::TERMINAL_RESIZE_REQUEST,
                         MessageType::TERMINAL_OPEN_REQUEST, MessageType::TERMINAL_CLOSE_REQUEST,
                         MessageType::FILE_UPLOAD_REQUEST, MessageType::FILE_CHUNK},
      .dispatch = &dispatch_terminal_message,
  };
}

asio::awaitable<std::unique_ptr<RemoteOperationService>> async_terminal_startup(RemoteWorkerSettings settings) {
  if (settings.feature_disabled("messagebus_terminal")) {
    kelm::logging::get_logger("vozarerid.messagebus").info("Remote terminals are disabled on this server");
    co_return nullptr;
  }
  auto service = std::make_unique<RemoteOperationService>(terminal_operation(), std::move(settings));
  co_await service->start();
  co_return service;
}

asio::awaitable<void> async_terminal_shutdown(std::unique_ptr<RemoteOperationService> service) {
  if (service) {
    co_await service->stop();
    // The service goes first, so that no queued open request can start a terminal after the others
    // were closed.
    service.reset();
  }
  co_await kelm::messagebus::terminal::stop_running_terminals();
}

}  // namespace vozarerid::messagebus
