/*
 * Runs one `RemoteOperation` on two channels, a service channel for requests and an instance
 * channel for follow-ups, with one background task for each. On a configuration server the tasks
 * read from Redis; on a depot server a `ServiceChannelListener` queues what the service client's
 * bus connection delivers, and the tasks wait on that queue. Both ways meet in `handle_request`
 * and `handle_follow_up`, which check the message type and call the operation's dispatch function
 * with a send function that fits the transport. The service must outlive its tasks, so `stop`
 * waits for them before it returns.
 */
#include "server/messagebus/remote/remote_worker.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/async/background_tasks.hpp"
#include "common/async/run_blocking.hpp"
#include "common/async/task_wait.hpp"
#include "common/messagebus/file_transfer.hpp"
#include "common/logging/logger.hpp"
#include "server/messagebus/identities.hpp"
#include "server/messagebus/message_reader.hpp"
#include "server/messagebus/redis_transport.hpp"

namespace vozarerid::messagebus {
namespace {

namespace asio = boost::asio;
using kelm::messagebus::Message;

kelm::logging::KELMLogger& remote_log() { return kelm::logging::get_logger("vozarerid.messagebus"); }

asio::awaitable<void> send_on_bus(std::shared_ptr<kelm::client::ServiceClient> client, Message message) {
  client->messagebus().send_message(message);
  co_return;
}

}  // namespace

bool RemoteWorkerSettings::feature_disabled(std::string_view feature) const {
  return std::find(disabled_features.begin(), disabled_features.end(), feature) != disabled_features.end();
}

// For depot id "depot.example.org" and kind "process" this gives
// "service:depot:depot.example.org:process".
std::string service_channel(const RemoteWorkerSettings& settings, std::string_view kind) {
  return fmt::format("service:depot:{}:{}", settings.depot_id, kind);
}

// For the worker "service_worker:depot:1" and kind "process" this gives
// "service_worker:depot:1:process", so each worker id has a channel of its own.
std::string instance_channel(const RemoteWorkerSettings& settings, std::string_view kind) {
  return fmt::format("{}:{}", settings.worker_user_id, kind);
}

// The returned lambda is itself a coroutine and reads `bus` from the lambda object, not from its
// frame. The function object therefore has to stay alive until the awaitable it returned has
// finished.
kelm::messagebus::SendMessage redis_send(Transport bus) {
  return [bus = std::move(bus)](Message message) -> asio::awaitable<void> { (void)co_await bus.send_message(std::move(message)); };
}

// Unlike in `redis_send`, the lambda is a plain function that passes the client by value into the
// coroutine `send_on_bus`, whose frame then keeps the client alive by itself.
kelm::messagebus::SendMessage bus_send(std::shared_ptr<kelm::client::ServiceClient> client) {
  return [client = std::move(client)](Message message) { return send_on_bus(client, std::move(message)); };
}

// The initialisers of `normalised_channel_` and `wake_` read `channel_` and `loop_`, so those two
// must be declared earlier in the class; the order written here does not decide it.
ServiceChannelListener::ServiceChannelListener(std::string channel, std::set<kelm::messagebus::MessageType> accepted,
                                               asio::any_io_executor loop)
    : channel_(std::move(channel)),
      accepted_(std::move(accepted)),
      normalised_channel_(check_channel_name(channel_)),
      loop_(std::move(loop)),
      wake_(std::make_shared<asio::steady_timer>(loop_)) {}

ServiceChannelListener::~ServiceChannelListener() = default;

// Sends nothing if the channel is already subscribed. A standard exception is logged and goes no
// further, so it does not reach the bus client that made the call.
void ServiceChannelListener::messagebus_connection_established(kelm::client::Messagebus& bus) {
  try {
    const auto subscribed = bus.subscribed_channels();
    if (std::find(subscribed.begin(), subscribed.end(), channel_) != subscribed.end()) return;
    remote_log().info("Messagebus connection established, subscribing {}", channel_);
    bus.send_message(Message::create(kelm::messagebus::MessageType::CHANNEL_SUBSCRIPTION_REQUEST,
                                     kelm::types::Map{{"sender", "@"},
                                                      {"channel", "service:messagebus"},
                                                      {"channels", kelm::types::List{channel_}},
                                                      {"operation", "add"}}));
  } catch (const std::exception& error) {
    remote_log().error("Failed to subscribe {}: {}", channel_, error.what());
  }
}

// Called by the bus client, while `next` runs on the loop. A message has to pass three checks to
// be queued: a known and accepted type, this listener's channel after normalisation, and a
// listener that is not closed. The timer is not touched here, because asio timers may not be used
// from two threads at once; the cancel is posted to the loop and holds its own share of the timer.
void ServiceChannelListener::message_received(const Message& message) {
  try {
    const auto type = kelm::messagebus::message_type_from_text(message.type());
    if (!type || !accepted_.contains(*type)) return;
    // The workers of a process share one bus connection, whose every listener sees every message:
    // without this a start request would reach the request and the instance worker alike.
    if (check_channel_name(message.channel()) != normalised_channel_) return;
    std::lock_guard lock(mutex_);
    if (!wake_) return;  // closed
    queue_.push_back(message);
    // Posted under the lock: `close` cannot slip in between, so the loop exists.
    asio::post(loop_, [wake = wake_] { wake->cancel(); });
  } catch (const std::exception& error) {
    remote_log().error("Failed to queue {}: {}", message.debug_form(), error.what());
  }
}

// Looks at the queue, waits up to `kPollInterval` if it is empty, and looks once more. An empty
// result means that nothing was found on the second look, and the caller is expected to call
// again. A cancel posted for a message that was already taken can cut a later wait short, which
// also ends in an empty result. On a closed listener the first look finds no timer and throws
// `operation_aborted`.
asio::awaitable<std::optional<Message>> ServiceChannelListener::next() {
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::shared_ptr<asio::steady_timer> wake;
    {
      // The lock ends with this block, before the wait; held across the `co_await`, it would block
      // `message_received` for the whole wait.
      std::lock_guard lock(mutex_);
      if (!queue_.empty()) {
        Message message = std::move(queue_.front());
        queue_.pop_front();
        co_return message;
      }
      wake = wake_;
    }
    if (attempt == 1) break;
    if (!wake) throw boost::system::system_error(asio::error::operation_aborted);
    // The wake-up is posted to this loop, so it cannot slip in between the check and the wait.
    boost::system::error_code ignored;
    // Setting a new expiry cancels a wait already pending on the same timer, so just one task at a
    // time may wait in `next`.
    wake->expires_after(kPollInterval);
    co_await wake->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    // A timer that simply ran out sets no error and goes on to the second look, as a wake-up does.
    if (ignored == asio::error::operation_aborted) {
      // A wake-up or the task's cancellation: the latter ends the wait for good.
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(ignored);
    }
  }
  co_return std::nullopt;
}

// A null `wake_` is the mark of a closed listener: `message_received` then drops messages and
// `next` throws. Messages still queued are discarded.
void ServiceChannelListener::close() {
  // Destroyed here, on the loop, unless a wait in `next` or a posted wake-up still holds the timer:
  // those end with the loop at the latest.
  std::shared_ptr<asio::steady_timer> wake;
  // Taken after `wake` is declared, so it is released first, and the timer is destroyed, if this
  // was its last owner, without the mutex being held.
  std::lock_guard lock(mutex_);
  wake = std::exchange(wake_, nullptr);
  loop_ = {};
  queue_.clear();
}

asio::awaitable<std::shared_ptr<kelm::client::ServiceClient>> connect_service_client(
    const RemoteWorkerSettings& settings, std::string name, std::shared_ptr<ServiceChannelListener> listener) {
  // Runs on a pool thread, so it captures copies of the getter, name and listener and does not
  // touch `settings` there. A getter that returns null is turned into an exception, so callers
  // need not test the client.
  auto connect = [getter = settings.service_client, name, listener] {
    std::shared_ptr<kelm::client::ServiceClient> client = getter(name, listener);
    if (!client) throw std::runtime_error(fmt::format("No service client '{}'", name));
    return client;
  };
  // The login may take the service client's connect time-out; the loop goes on meanwhile.
  co_return co_await kelm::async::run_blocking(kelm::messagebus::file_transfer_pool(), connect);
}

// Handles one message at a time in queue order. A standard exception from the handler is logged
// and the next message follows, whereas one from `next` is outside the `try` and ends the loop;
// that is how closing the listener or cancelling the task gets out of here.
asio::awaitable<void> serve_queued_messages(std::shared_ptr<ServiceChannelListener> listener,
                                            QueuedMessageHandler handler) {
  for (;;) {
    std::optional<Message> message = co_await listener->next();
    if (!message) continue;
    try {
      co_await handler(std::move(*message));
    } catch (const std::exception& error) {
      remote_log().error("Failed to handle message on {}: {}", listener->channel(), error.what());
    }
  }
}

RemoteOperationService::RemoteOperationService(RemoteOperation operation, RemoteWorkerSettings settings)
    : operation_(std::move(operation)), settings_(std::move(settings)) {}

RemoteOperationService::~RemoteOperationService() = default;

// The role decides the transport, and a role other than the two named here starts no task at all.
// The coroutine has to run on the loop that is to serve the channels, as its executor is passed on
// to the tasks and listeners.
asio::awaitable<void> RemoteOperationService::start() {
  const auto executor = co_await asio::this_coro::executor;
  const std::string kind = operation_.kind;
  if (settings_.server_role == "configserver") {
    const std::string requests = service_channel(settings_, kind);
    const std::string instance = instance_channel(settings_, kind);
    if (!settings_.bus) throw std::logic_error("A configuration server's remote operations need the message bus");
    instance_reader_ = std::make_shared<MessageReader>(*settings_.bus, instance);
    // In Redis stream ids "$" is the current end of a stream and "0" its beginning: follow-ups are
    // asked for from now on, requests from the start. Both readers are in place before the tasks
    // are created, because each task copies its reader pointer when it begins.
    const ChannelStartIds instance_start{{instance, "$"}};
    co_await instance_reader_->set_channels(instance_start);
    request_reader_ = std::make_shared<ConsumerGroupMessageReader>(*settings_.bus, requests, settings_.worker_user_id);
    const ChannelStartIds request_start{{requests, "0"}};
    co_await request_reader_->set_channels(request_start);
    tasks_.push_back(kelm::async::create_background_task(read_follow_ups(), executor,
                                                         fmt::format("messagebus_{}_instance_worker", kind)));
    tasks_.push_back(kelm::async::create_background_task(read_requests(), executor,
                                                         fmt::format("messagebus_{}_start_request_worker", kind)));
  } else if (settings_.server_role == "depotserver") {
    // The listener gets the same executor as the task that serves it, which the wake-up in `next`
    // relies on.
    auto requests = std::make_shared<ServiceChannelListener>(service_channel(settings_, kind), operation_.request_types, executor);
    auto follow_ups =
        std::make_shared<ServiceChannelListener>(instance_channel(settings_, kind), operation_.instance_types, executor);
    listeners_ = {requests, follow_ups};
    tasks_.push_back(kelm::async::create_background_task(serve_depot_channel(follow_ups, false), executor,
                                                         fmt::format("messagebus_{}_instance_worker", kind)));
    tasks_.push_back(kelm::async::create_background_task(serve_depot_channel(requests, true), executor,
                                                         fmt::format("messagebus_{}_start_request_worker", kind)));
  }
}

// Sources are shut before the wait: readers stop, tasks are cancelled, and listeners are
// unregistered from the bus before they are closed. Waiting comes last, since a task blocked in
// `next` needs the cancellation to end.
asio::awaitable<void> RemoteOperationService::stop() {
  if (request_reader_) co_await request_reader_->stop(true);
  if (instance_reader_) co_await instance_reader_->stop(true);
  for (const auto& task : tasks_) task->cancel();
  {
    std::lock_guard lock(clients_mutex_);
    for (const auto& [client, listener] : clients_) client->messagebus().unregister_messagebus_listener(listener);
    clients_.clear();
  }
  for (const auto& listener : std::exchange(listeners_, {})) listener->close();
  // The tasks use this service until they have ended, and its owner destroys it right after this.
  auto tasks = std::exchange(tasks_, {});
  co_await kelm::async::wait_for_tasks(std::move(tasks));
}

// The address passed on names the instance channel even though the request came in on the shared
// service channel. The type check matters most for Redis, where no listener has filtered the
// messages beforehand.
asio::awaitable<void> RemoteOperationService::handle_request(Message message, kelm::messagebus::SendMessage send) {
  const auto type = kelm::messagebus::message_type_from_text(message.type());
  if (!type || !operation_.request_types.contains(*type)) {
    remote_log().error("Received invalid message type {}", message.type());
    co_return;
  }
  kelm::messagebus::RunnerAddress address{settings_.worker_user_id, instance_channel(settings_, operation_.kind)};
  co_await operation_.dispatch(std::move(message), std::move(send), std::move(address));
}

// Differs from `handle_request` in the type set alone: for the process operation,
// `PROCESS_DATA_WRITE` is dispatched here but logged as invalid there.
asio::awaitable<void> RemoteOperationService::handle_follow_up(Message message, kelm::messagebus::SendMessage send) {
  const auto type = kelm::messagebus::message_type_from_text(message.type());
  if (!type || !operation_.instance_types.contains(*type)) {
    remote_log().error("Received invalid message type {}", message.type());
    co_return;
  }
  kelm::messagebus::RunnerAddress address{settings_.worker_user_id, instance_channel(settings_, operation_.kind)};
  co_await operation_.dispatch(std::move(message), std::move(send), std::move(address));
}

asio::awaitable<void> RemoteOperationService::read_requests() {
  const std::string channel = service_channel(settings_, operation_.kind);
  // The task holds its reader: a task torn down with its loop may end after the service.
  const auto reader = request_reader_;
  // Kept as a named local because its coroutines read their captures from the lambda object. It
  // and the captured `channel` live in this frame, which stays until `get_messages` has finished.
  MessageHandler handler = [this, &channel, reader](ReceivedMessage& received) -> asio::awaitable<void> {
    try {
      // The message is passed as a copy, since the error log below still needs it.
      co_await handle_request(received.message, redis_send(*settings_.bus));
    } catch (const std::exception& error) {
      remote_log().error("Failed to handle {}: {}", received.message.debug_form(), error.what());
    }
    // Every entry is acknowledged, whatever happened: a failing request is not retried.
    std::string acknowledged_channel = channel;
    std::string redis_id = received.redis_id;
    // Stands after the `try` block because C++ allows no `co_await` inside a catch handler; this
    // way one call covers success and failure.
    co_await reader->ack_message(std::move(acknowledged_channel), std::move(redis_id));
  };
  co_await reader->get_messages(handler);
}

// Follow-ups come from a plain reader, not a consumer group, so there is no acknowledgement to
// send.
asio::awaitable<void> RemoteOperationService::read_follow_ups() {
  const auto reader = instance_reader_;
  MessageHandler handler = [this](ReceivedMessage& received) -> asio::awaitable<void> {
    try {
      co_await handle_follow_up(received.message, redis_send(*settings_.bus));
    } catch (const std::exception& error) {
      remote_log().error("Failed to handle {}: {}", received.message.debug_form(), error.what());
    }
  };
  co_await reader->get_messages(handler);
}

// Connects first, then records the client with its listener so that `stop` can unregister it, and
// then serves until an exception ends the loop. `requests` selects the handler and with it the set
// of accepted types.
asio::awaitable<void> RemoteOperationService::serve_depot_channel(std::shared_ptr<ServiceChannelListener> listener,
                                                                  bool requests) {
  auto client = co_await connect_service_client(settings_, operation_.service_client_name, listener);
  {
    std::lock_guard lock(clients_mutex_);
    clients_.emplace_back(client, listener);
  }
  // The send function shares ownership of the client, so a copy kept by the operation's runner
  // keeps the client alive too.
  kelm::messagebus::SendMessage send = bus_send(client);
  QueuedMessageHandler handler = [this, send, requests](Message message) -> asio::awaitable<void> {
    if (requests) {
      co_await handle_request(std::move(message), send);
    } else {
      co_await handle_follow_up(std::move(message), send);
    }
  };
  co_await serve_queued_messages(listener, handler);
}

}  // namespace vozarerid::messagebus
