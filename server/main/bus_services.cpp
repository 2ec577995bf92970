/*
 * Builds the start and stop steps of a worker's file transfer, process and terminal services.
 * `worker_bus_services` reads the configuration once, derives the settings and returns named pairs
 * of callables; nothing is started until the caller runs them. The callables share one
 * RunningBusServices object: a start step stores its running service there and the matching stop
 * step takes it out again. Which file transfer path runs depends on the server role, while the
 * process and terminal steps are the same for every role.
 */
#include "server/main/bus_services.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/async/background_tasks.hpp"
#include "common/async/run_blocking.hpp"
#include "common/client/service_client.hpp"
#include "common/logging/logger.hpp"
#include "common/messagebus/file_transfer.hpp"
#include "server/backend/service_clients/service_clients.hpp"
#include "server/config/config.hpp"
#include "server/messagebus/file_transfer_worker.hpp"
#include "server/messagebus/identities.hpp"
#include "server/messagebus/remote/file_transfer_depot.hpp"
#include "server/messagebus/remote/process_worker.hpp"
#include "server/messagebus/remote/terminal_worker.hpp"
#include "server/webapp/web_app.hpp"

namespace vozarerid::main {
namespace {

namespace asio = boost::asio;

// The pooled service connection of a depot's file transfers, with the listener on its bus.
struct DepotConnection {
  std::shared_ptr<messagebus::FileTransferMessageListener> listener;
  // Called through `run_blocking`, on the file transfer pool instead of the worker's loop. Copies
  // of this object share the one listener.
  std::shared_ptr<kelm::client::ServiceClient> operator()() const {
    return backend::get_service_client("messagebus filetransfer", listener);
  }
};

// What the worker's bus services run between their start-up and their shutdown. Shared by both
// steps of each service; the shutdown, which runs on the worker's loop before that loop ends,
// stops and drops what the start-up left here.
struct RunningBusServices {
  // Set only on a configuration server. At most one of the two file transfer members is set, since
  // the role selects the path.
  std::shared_ptr<messagebus::FileTransferWorker> file_transfers;
  // Set only on a depot server, and left null when its service connection failed.
  std::shared_ptr<kelm::async::BackgroundTask> depot_file_transfers;
  std::unique_ptr<messagebus::RemoteOperationService> processes;
  std::unique_ptr<messagebus::RemoteOperationService> terminals;
};

// A configuration server reads the bus from its own Redis; a depot server through its service
// connection to the configuration server.
asio::awaitable<void> file_transfer_startup(std::shared_ptr<RunningBusServices> running, std::string role,
                                            messagebus::Transport bus, messagebus::FileTransferWorkerSettings settings) {
  if (role == "configserver") {
    running->file_transfers = co_await messagebus::async_file_transfer_startup(std::move(bus), std::move(settings));
    co_return;
  }
  // Any other role runs no file transfers, and both members stay null.
  if (role != "depotserver") co_return;
  // The listener is created before the connection because it is handed over when the client is
  // obtained; the same listener then feeds the transfer task below.
  const DepotConnection connect{std::make_shared<messagebus::FileTransferMessageListener>(settings)};
  std::shared_ptr<kelm::client::ServiceClient> client;
  std::optional<std::string> failure;
  try {
    client = co_await kelm::async::run_blocking(kelm::messagebus::file_transfer_pool(), connect);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  // A failed connection is logged and the start-up ends normally, so the worker goes on without
  // file transfers. This code does not try again.
  if (failure) {
    kelm::logging::get_logger("vozarerid.messagebus.filetransfer")
        .error("No file transfers over the service connection: {}", *failure);
    co_return;
  }
  // The captured pointer keeps the client alive for as long as the transfer task holds this
  // callback.
  messagebus::BusSend send = [client](const kelm::messagebus::Message& message) {
    client->messagebus().send_message(message);
  };
  running->depot_file_transfers = co_await messagebus::async_depot_file_transfer_startup(connect.listener, std::move(send));
}

asio::awaitable<void> file_transfer_shutdown(std::shared_ptr<RunningBusServices> running) {
  // Both shutdowns are called whatever the role, so at least one of them gets a null pointer.
  // `exchange` empties the member before the wait, so a second call would find nothing left to
  // stop.
  co_await messagebus::async_file_transfer_shutdown(std::exchange(running->file_transfers, nullptr));
  co_await messagebus::async_depot_file_transfer_shutdown(std::exchange(running->depot_file_transfers, nullptr));
}

// Remote processes and terminals; on a depot server they reach the configuration server through
// the process's pooled service clients.
messagebus::RemoteWorkerSettings remote_worker_settings(const config::Config& config, const messagebus::Transport& bus,
                                                        const std::string& worker_id) {
  messagebus::RemoteWorkerSettings settings;
  settings.server_role = config.get_server_role();
  // For other roles the depot ID keeps its default value.
  if (settings.server_role == "configserver" || settings.server_role == "depotserver") {
    settings.depot_id = config.get_depotserver_id();
  }
  settings.worker_user_id = messagebus::get_user_id_for_service_worker(worker_id);
  settings.disabled_features = config.get_string_list("disabled_features");
  settings.bus = bus;
  // The client is looked up when a service calls this, not while the settings are built.
  settings.service_client = [](const std::string& name, const std::shared_ptr<kelm::client::MessagebusListener>& listener) {
    return backend::get_service_client(name, listener);
  };
  return settings;
}

}  // namespace

std::vector<webapp::BusService> worker_bus_services(const config::Config& config, const messagebus::Transport& bus,
                                                    const std::string& worker_id) {
  std::string role = config.get_server_role();
  const messagebus::RemoteWorkerSettings remote = remote_worker_settings(config, bus, worker_id);
  // File transfers use the same depot ID and worker user ID as the remote services.
  messagebus::FileTransferWorkerSettings file_transfers{remote.depot_id, remote.worker_user_id};
  auto running = std::make_shared<RunningBusServices>();
  // This lambda is itself a coroutine, so its captures live in the function object and not in the
  // coroutine frame: that object must stay alive until the start-up has finished. The same holds
  // for the terminals below.
  auto start_processes = [running, remote]() -> asio::awaitable<void> {
    running->processes = co_await messagebus::async_process_startup(remote);
  };
  // The move happens when the stop step is called, not here, so it takes whatever the start step
  // has stored by then.
  auto stop_processes = [running] { return messagebus::async_process_shutdown(std::move(running->processes)); };
  auto start_terminals = [running, remote]() -> asio::awaitable<void> {
    running->terminals = co_await messagebus::async_terminal_startup(remote);
  };
  auto stop_terminals = [running] { return messagebus::async_terminal_shutdown(std::move(running->terminals)); };
  // Here the lambda only calls a coroutine, whose by-value parameters give the coroutine frame its
  // own copies.
  return {{"filetransfer", [running, role, bus, file_transfers] { return file_transfer_startup(running, role, bus, file_transfers); },
           [running] { return file_transfer_shutdown(running); }},
          {"process", start_processes, stop_processes},
          {"terminal", start_terminals, stop_terminals}};
}

}  // namespace vozarerid::main
