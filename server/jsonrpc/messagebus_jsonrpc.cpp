/*
 * Answers JSON-RPC requests that arrive over the message bus and sends the replies back over it. A
 * config server reads them with a consumer group reader and acknowledges each one after replying;
 * a depot server takes them from an in-memory queue that a bus listener fills. Both turn the
 * message into a call record, run it through run_call and wrap the outcome with
 * jsonrpc_response_message. The role in the settings picks the loop, which runs as a background
 * task from async_jsonrpc_startup until async_jsonrpc_shutdown stops the reader, cancels the task
 * and waits for it.
 */
#include "server/jsonrpc/messagebus_jsonrpc.hpp"

#include <algorithm>
#include <exception>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/async/background_tasks.hpp"
#include "common/async/run_blocking.hpp"
#include "common/async/task_wait.hpp"
#include "common/client/service_client.hpp"
#include "common/logging/logger.hpp"
#include "common/messagebus/message_types.hpp"
#include "common/types/value.hpp"
#include "server/backend/core/backend.hpp"
#include "server/backend/service_clients/service_clients.hpp"
#include "server/messagebus/identities.hpp"
#include "server/messagebus/redis_transport.hpp"
#include "server/session/kelm_session.hpp"

namespace vozarerid::jsonrpc {
namespace {

namespace asio = boost::asio;
using kelm::messagebus::Message;
using kelm::messagebus::MessageType;

kelm::logging::KELMLogger& bus_rpc_log() { return kelm::logging::get_logger("vozarerid.jsonrpc.messagebus"); }

bool is_request(const Message& message) {
  return kelm::messagebus::message_type_from_text(message.type()) == MessageType::JSONRPC_REQUEST;
}

// The call record of a request message: 2.0, the message's rpc id as id.
JsonRpcRequest call_record(const Message& message, std::string client) {
  JsonRpcRequest request;
  request.method = kelm::types::to_text(message.get("method"));
  request.id = message.get("rpc_id");
  const Value& params = message.get("params");
  // A message without params becomes a call with an empty argument list, so the call never sees
  // null here.
  request.params = params.is_null() ? Value(List{}) : params;
  request.jsonrpc20 = true;
  request.info.client = std::move(client);
  return request;
}

// Runs one call; a failure outside the call's own processing becomes the request's error record.
asio::awaitable<JsonRpcResponse> run_call(const backend::Backend& backend, JsonRpcRequest request,
                                          const SessionPtr& session, const JsonRpcServices& services) {
  // Declared outside the try block because the error path below still needs the request for its
  // method name and its error record.
  std::vector<JsonRpcRequest> requests{std::move(request)};
  // C++ forbids co_await inside a catch handler, so the exception is kept here and
  // process_rpc_error is awaited after the handler has ended.
  std::exception_ptr failure;
  try {
    std::vector<JsonRpcResponse> responses = co_await process_rpcs(backend, requests, session, services);
    if (!responses.empty()) co_return std::move(responses.front());
    // Caught just below, so an empty result list also ends as an error record and the caller gets
    // a reply.
    throw std::runtime_error("No response");
  } catch (...) {
    failure = std::current_exception();
  }
  bus_rpc_log().log_exception(kelm::logging::ERROR, failure, "Failed to process JSONRPC request: method={}",
                              requests.front().method);
  co_return co_await process_rpc_error(failure, &requests.front(), session, services);
}

}  // namespace

// Both server roles listen on this name; depot id "a1" gives "service:depot:a1:jsonrpc".
std::string jsonrpc_service_channel(std::string_view depot_id) { return fmt::format("service:depot:{}:jsonrpc", depot_id); }

// Builds the reply to a request: it goes to the request's response channel, and ref_id carries the
// request's own message id so that the sender can match the two. Both result and error are put in
// the message; the one that doesn't apply keeps its default value.
Message jsonrpc_response_message(const Message& request, JsonRpcResponse response, std::string sender) {
  Value error;
  Value result;
  // Taken before the response is moved from below; the id goes out as text whatever type it had in
  // the call.
  const Value rpc_id = kelm::types::to_text(response.id);
  if (response.is_error) {
    Value wire = std::move(response).to_value();
    // Only the inner error object travels; the rest of the JSON-RPC record is dropped, since the
    // message has its own id fields.
    if (Value* object = wire.as_map().find("error"); object != nullptr) error = std::move(*object);
  } else {
    result = std::move(response.result);
  }
  Map fields{{"sender", std::move(sender)},
             {"channel", std::string(request.response_channel())},
             {"ref_id", std::string(request.id())},
             {"rpc_id", rpc_id}};
  // Appended, not listed above: an initializer list would copy the result.
  fields.append_unique("result", std::move(result));
  fields.append_unique("error", std::move(error));
  return Message::create(MessageType::JSONRPC_RESPONSE, std::move(fields));
}

// Handles one received entry: runs the call, sends the reply, then acknowledges. The order
// matters: if sending throws, the acknowledgement is never reached and the entry stays pending
// instead of being lost. The cost is that a call may run again after a failure between its
// processing and the acknowledgement.
asio::awaitable<void> process_message(messagebus::MessageReader& reader, messagebus::ReceivedMessage& received,
                                      const JsonRpcServices& services, const std::string& sender) {
  const Message& message = received.message;
  if (!is_request(message)) {
    bus_rpc_log().error("Wrong message type: {}", message.debug_form());
    // Acknowledged although not processed, because a message of the wrong type would fail the same
    // way on every delivery.
    co_await reader.ack_message(std::string(message.channel()), received.redis_id);
    co_return;
  }
  // The session lives for this request only; a request without context runs with none.
  SessionPtr session;
  std::string client = fmt::format("messagebus/{}", message.sender());
  if (received.context.is_map()) {
    session = session::KELMSession::from_serialized(received.context.as_map());
    // With a session, the client is named by address and user agent, replacing the "messagebus/"
    // plus sender form set above.
    client = session->client_addr() + "/" + session->user_agent();
  }
  // run_call takes the backend by reference, so this local has to last until the call has
  // finished.
  const auto backend = services.backend();
  JsonRpcResponse response = co_await run_call(*backend, call_record(message, std::move(client)), session, services);
  co_await reader.transport().send_message(jsonrpc_response_message(message, std::move(response), sender));
  co_await reader.ack_message(std::string(message.channel()), received.redis_id);
}

asio::awaitable<void> messagebus_jsonrpc_request_worker_configserver(std::shared_ptr<const JsonRpcServices> services,
                                                                     messagebus::Transport transport,
                                                                     BusRpcSettings settings,
                                                                     std::shared_ptr<BusRpcWorker> owner) {
  const std::string channel = jsonrpc_service_channel(settings.depot_id);
  const std::string worker_id = settings.worker_user_id;
  auto reader = std::make_shared<messagebus::ConsumerGroupMessageReader>(std::move(transport), channel, worker_id);
  // Published before reading starts, so that async_jsonrpc_shutdown can stop the reader while
  // get_messages is running.
  if (owner) owner->reader = reader;
  // Every bus call passes here: the shortest way, a blocking read of its own.
  reader->set_read_mode(messagebus::ReadMode::dedicated);
  // Its own pending entries first, then new ones.
  messagebus::ChannelStartIds start_ids;
  start_ids.emplace(channel, std::string("0"));
  co_await reader->set_channels(std::move(start_ids));
  bus_rpc_log().info("Processing JSONRPC requests on {} as {}", channel, worker_id);
  messagebus::MessageHandler handler = [reader, services,
                                        worker_id](messagebus::ReceivedMessage& received) -> asio::awaitable<void> {
    // Keeps one failed message from ending the read loop: the exception is logged here and doesn't
    // reach get_messages.
    try {
      co_await process_message(*reader, received, *services, worker_id);
    } catch (const std::exception& error) {
      // The entry stays pending and comes back when the reader starts anew.
      bus_rpc_log().log_exception(kelm::logging::ERROR, std::current_exception(), "Failed to process message: {}",
                                  error.what());
    }
  };
  co_await reader->get_messages(std::move(handler));
}

// Connects a bus client whose listener fills a queue, then answers the queued requests one after
// another. Work that blocks (creating the backend, connecting, waiting on the queue, sending) goes
// through run_blocking to the pool, so the loop's own thread stays free. Calls run without a
// session and with an empty client name.
asio::awaitable<void> messagebus_jsonrpc_request_worker_depotserver(std::shared_ptr<const JsonRpcServices> services,
                                                                    BusRpcSettings settings) {
  const asio::any_io_executor pool = services->pool;
  // The factory is a precondition of this role; it is checked before anything is connected.
  if (!settings.unprotected_backend) throw std::logic_error("Bus JSON-RPC on a depot server without backend");
  const std::shared_ptr<backend::Backend> backend = co_await kelm::async::run_blocking(pool, settings.unprotected_backend);
  auto queue = std::make_shared<JsonRpcRequestQueue>();
  auto listener = std::make_shared<JSONRPCRequestMessageListener>(jsonrpc_service_channel(settings.depot_id), queue);
  // The listener is handed over with the client request, so the queue must exist before this runs.
  auto take_client = [listener] { return backend::get_service_client("messagebus jsonrpc", listener); };
  const std::shared_ptr<kelm::client::ServiceClient> client = co_await kelm::async::run_blocking(pool, take_client);
  for (;;) {
    // The wait is limited to a second, so an idle queue doesn't hold a pool thread indefinitely;
    // an empty result just starts the next round.
    auto next = [queue] { return queue->pop(std::chrono::seconds(1)); };
    std::optional<Message> message = co_await kelm::async::run_blocking(pool, next);
    if (!message) continue;
    JsonRpcRequest call = call_record(*message, std::string());
    JsonRpcResponse response = co_await run_call(*backend, std::move(call), nullptr, *services);
    // The broker puts in this connection's user id for "@".
    auto send = [&client, reply = jsonrpc_response_message(*message, std::move(response), "@")] {
      client->messagebus().send_message(reply);
    };
    try {
      co_await kelm::async::run_blocking(pool, send);
    } catch (const std::exception& error) {
      // The request has already left the queue, so a reply that fails to send is logged and not
      // tried again; the loop goes on with the next request.
      bus_rpc_log().error("Failed to send message to messagebus: {}", error.what());
    }
  }
}

// Picks the loop by server role. With any other role it returns at once, so the background task
// simply ends without serving anything.
asio::awaitable<void> messagebus_jsonrpc_request_worker(std::shared_ptr<const JsonRpcServices> services,
                                                        messagebus::Transport transport, BusRpcSettings settings,
                                                        std::shared_ptr<BusRpcWorker> owner) {
  if (settings.server_role == "configserver") {
    co_await messagebus_jsonrpc_request_worker_configserver(std::move(services), std::move(transport), std::move(settings),
                                                            std::move(owner));
  } else if (settings.server_role == "depotserver") {
    co_await messagebus_jsonrpc_request_worker_depotserver(std::move(services), std::move(settings));
  }
}

asio::awaitable<std::shared_ptr<BusRpcWorker>> async_jsonrpc_startup(std::shared_ptr<const JsonRpcServices> services,
                                                                     messagebus::Transport transport,
                                                                     BusRpcSettings settings) {
  const auto executor = co_await asio::this_coro::executor;
  // Shared between the caller and the task: the config server loop later stores its reader in it,
  // and shutdown finds both reader and task there.
  auto worker = std::make_shared<BusRpcWorker>();
  worker->task = kelm::async::create_background_task(
      messagebus_jsonrpc_request_worker(std::move(services), std::move(transport), std::move(settings), worker), executor,
      "messagebus_jsonrpc_request_worker");
  co_return worker;
}

// Accepts a null worker, and one whose reader was never set, as on a depot server. The reader is
// stopped before the task is cancelled, and the wait makes sure the task has ended before the
// reader is let go.
asio::awaitable<void> async_jsonrpc_shutdown(std::shared_ptr<BusRpcWorker> worker) {
  if (!worker) co_return;
  if (worker->reader) co_await worker->reader->stop();
  if (worker->task) {
    // A depot server's loop runs until cancelled.
    worker->task->cancel();
    std::vector<std::shared_ptr<kelm::async::BackgroundTask>> tasks{worker->task};
    co_await kelm::async::wait_for_tasks(std::move(tasks));
  }
  worker->reader.reset();
}

void JsonRpcRequestQueue::push(Message message) {
  {
    std::lock_guard lock(mutex_);
    messages_.push_back(std::move(message));
  }
  // Notified after the lock is released, so the woken thread doesn't run straight into a mutex
  // still held.
  changed_.notify_one();
}

std::optional<Message> JsonRpcRequestQueue::pop(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The condition is tested before waiting and after each wake-up, so a message pushed earlier is
  // taken at once and a spurious wake-up doesn't return early.
  if (!changed_.wait_for(lock, timeout, [this] { return !messages_.empty(); })) return std::nullopt;
  Message message = std::move(messages_.front());
  messages_.pop_front();
  return message;
}

JSONRPCRequestMessageListener::JSONRPCRequestMessageListener(std::string channel, std::shared_ptr<JsonRpcRequestQueue> queue)
    : kelm::client::MessagebusListener(nullptr, std::set<MessageType>{MessageType::JSONRPC_REQUEST}),
      channel_(std::move(channel)),
      queue_(std::move(queue)) {}

void JSONRPCRequestMessageListener::messagebus_connection_established(kelm::client::Messagebus& messagebus) {
  const std::vector<std::string> subscribed = messagebus.subscribed_channels();
  // Already subscribed, so a repeated call for the same connection sends no second request.
  if (std::find(subscribed.begin(), subscribed.end(), channel_) != subscribed.end()) return;
  bus_rpc_log().info("Messagebus connection established, subscribing {}", channel_);
  messagebus.send_message(Message::create(MessageType::CHANNEL_SUBSCRIPTION_REQUEST,
                                          Map{{"sender", "@"},
                                              {"channel", "service:messagebus"},
                                              {"channels", List{channel_}},
                                              {"operation", "add"}}));
}

void JSONRPCRequestMessageListener::message_received(const Message& message) {
  // Only queues a copy and returns; the call itself runs in the depot server loop, so the bus
  // client's delivery isn't held up by it.
  if (is_request(message)) queue_->push(message);
}

}  // namespace vozarerid::jsonrpc
