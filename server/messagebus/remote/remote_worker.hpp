#pragma once
// What the workers of remote operations (processes, terminals) share. A request arrives on the
// server's service channel "service:depot:<host id>:<kind>", taken by one worker; the follow-ups
// of the operation arrive on that worker's instance channel "<worker user id>:<kind>".
//
// On a configuration server the workers read those channels from Redis. On a depot server they
// subscribe them over the depot's bus connection to the configuration server: a
// `ServiceChannelListener` takes the messages in the bus client's callback threads and queues
// them for the worker's task on the event loop.

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/client/messagebus.hpp"
#include "common/client/service_client.hpp"
#include "common/messagebus/message.hpp"
#include "common/messagebus/runner.hpp"
#include "server/messagebus/redis_transport.hpp"

namespace kelm::async {
class BackgroundTask;
}

namespace vozarerid::messagebus {

// The pooled service client of a purpose with `listener` registered on its bus connection
// (server/backend/service_clients); blocking, called in a thread of its own.
using ServiceClientGetter = std::function<std::shared_ptr<kelm::client::ServiceClient>(
    const std::string& name, const std::shared_ptr<kelm::client::MessagebusListener>& listener)>;

struct RemoteWorkerSettings {
  // "configserver" or "depotserver"; a server of any other role runs no worker.
  std::string server_role;
  // This server's host id.
  std::string depot_id;
  // "service_worker:<node>:<number>".
  std::string worker_user_id;
  std::vector<std::string> disabled_features;
  // Depot servers only.
  ServiceClientGetter service_client;
  // Configuration servers only: the worker's bus in its own Redis.
  std::optional<Transport> bus = {};

  bool feature_disabled(std::string_view feature) const;
};

// "service:depot:<host id>:<kind>".
std::string service_channel(const RemoteWorkerSettings& settings, std::string_view kind);
// "<worker user id>:<kind>".
std::string instance_channel(const RemoteWorkerSettings& settings, std::string_view kind);

// Sends through the server's own Redis (configuration server).
kelm::messagebus::SendMessage redis_send(Transport bus);
// Sends through a bus connection (depot server); the bus client only queues the frame.
kelm::messagebus::SendMessage bus_send(std::shared_ptr<kelm::client::ServiceClient> client);

class ServiceChannelListener : public kelm::client::MessagebusListener {
 public:
  // How long `next` waits for a message.
  static constexpr std::chrono::milliseconds kPollInterval{1000};

  ServiceChannelListener(std::string channel, std::set<kelm::messagebus::MessageType> accepted,
                         boost::asio::any_io_executor loop);
  ~ServiceChannelListener() override;

  const std::string& channel() const { return channel_; }
  // Subscribes the channel unless the bus has it already (also after each reconnection).
  void messagebus_connection_established(kelm::client::Messagebus& bus) override;
  // Queues messages of the accepted types on its own channel; others are ignored.
  void message_received(const kelm::messagebus::Message& message) override;

  // On the loop: the next queued message, or none after `kPollInterval` without one. Ends with
  // operation_aborted once the listener is closed.
  boost::asio::awaitable<std::optional<kelm::messagebus::Message>> next();
  // On the loop, before it is destroyed: the listener lets go of the loop and ignores messages from
  // then on. The bus client holds its listeners beyond their unregistration (its callback threads
  // run the callbacks queued before) and may outlive the loop; a listener destroyed in one of its
  // threads then must own no timer of the loop, and a message must not be posted to it.
  void close();

 private:
  std::string channel_;
  std::set<kelm::messagebus::MessageType> accepted_;
  std::string normalised_channel_;
  std::mutex mutex_;
  // Both empty once closed.
  boost::asio::any_io_executor loop_;
  std::shared_ptr<boost::asio::steady_timer> wake_;
  std::deque<kelm::messagebus::Message> queue_;
};

// Gets the service client for `name` with `listener` in the bus component's blocking pool, so that
// the login and the bus connection do not block the loop.
boost::asio::awaitable<std::shared_ptr<kelm::client::ServiceClient>> connect_service_client(
    const RemoteWorkerSettings& settings, std::string name, std::shared_ptr<ServiceChannelListener> listener);

// A handler of one queued message on a depot server.
using QueuedMessageHandler = std::function<boost::asio::awaitable<void>(kelm::messagebus::Message)>;
// Takes the listener's messages one at a time until cancelled; failures are logged.
boost::asio::awaitable<void> serve_queued_messages(std::shared_ptr<ServiceChannelListener> listener,
                                                   QueuedMessageHandler handler);

class MessageReader;
class ConsumerGroupMessageReader;

// One kind of remote operation, described once for both server roles.
struct RemoteOperation {
  // "process", "terminal": the last word of the service and instance channels.
  std::string kind;
  // The service client's purpose on a depot server ("messagebus process").
  std::string service_client_name;
  // Accepted on the service channel (the requests that open an operation) and on the instance
  // channel (its follow-ups); anything else is logged as "Received invalid message type <type>".
  std::set<kelm::messagebus::MessageType> request_types;
  std::set<kelm::messagebus::MessageType> instance_types;
  // Hands one accepted message to the runner, with the send operation of the server's role and
  // the worker's names.
  std::function<boost::asio::awaitable<void>(kelm::messagebus::Message, kelm::messagebus::SendMessage,
                                             kelm::messagebus::RunnerAddress)>
      dispatch;
};

// The two workers of one kind of operation in one worker process: the request worker (one
// consumer of the service channel's group) and the instance worker. Used on the event loop only.
class RemoteOperationService {
 public:
  RemoteOperationService(RemoteOperation operation, RemoteWorkerSettings settings);
  ~RemoteOperationService();
  RemoteOperationService(const RemoteOperationService&) = delete;
  RemoteOperationService& operator=(const RemoteOperationService&) = delete;

  const RemoteWorkerSettings& settings() const { return settings_; }
  // Starts both workers as background tasks; on a configuration server the readers stand on
  // their channels before this returns, so no follow-up of an operation can be missed.
  boost::asio::awaitable<void> start();
  // Stops the readers and the depot server's tasks, waiting for them (bounded), so that the
  // service can be destroyed right after.
  boost::asio::awaitable<void> stop();

 private:
  boost::asio::awaitable<void> handle_request(kelm::messagebus::Message message, kelm::messagebus::SendMessage send);
  boost::asio::awaitable<void> handle_follow_up(kelm::messagebus::Message message, kelm::messagebus::SendMessage send);
  boost::asio::awaitable<void> read_requests();
  boost::asio::awaitable<void> read_follow_ups();
  boost::asio::awaitable<void> serve_depot_channel(std::shared_ptr<ServiceChannelListener> listener, bool requests);

  RemoteOperation operation_;
  RemoteWorkerSettings settings_;
  std::shared_ptr<ConsumerGroupMessageReader> request_reader_;
  std::shared_ptr<MessageReader> instance_reader_;
  std::vector<std::shared_ptr<kelm::async::BackgroundTask>> tasks_;
  // A depot server's listeners, closed when the service stops.
  std::vector<std::shared_ptr<ServiceChannelListener>> listeners_;
  std::mutex clients_mutex_;
  std::vector<std::pair<std::shared_ptr<kelm::client::ServiceClient>, std::shared_ptr<ServiceChannelListener>>> clients_;
};

}  // namespace vozarerid::messagebus
