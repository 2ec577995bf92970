#pragma once
// JSON-RPC over the message bus: requests published to "service:depot:<own host id>:jsonrpc" run
// through the endpoint's call machinery (`process_rpcs`) and are answered with a response message
// on the request's back channel, or its sender's channel without one.
//
// A configuration server's workers read that channel from Redis as one consumer group, so each
// request runs in exactly one worker, under the session rebuilt from the entry's context (the
// broker attaches the sender's session) for that request only. A depot server's workers subscribe
// the channel over their pooled service connection to the configuration server; the bus client's
// listener thread hands requests to a queue that the worker's loop drains, and they run on the
// unprotected backend (only administrators can publish there).

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/client/messagebus.hpp"
#include "common/messagebus/message.hpp"
#include "server/jsonrpc/jsonrpc.hpp"
#include "server/messagebus/message_reader.hpp"
#include "server/messagebus/redis_transport.hpp"

namespace kelm::async {
class BackgroundTask;
}

namespace vozarerid::jsonrpc {

// "service:depot:<depot id>:jsonrpc".
std::string jsonrpc_service_channel(std::string_view depot_id);

// What the loops over the bus run with besides the call machinery; filled once by the assembly
// code from the options and the worker's identity.
struct BusRpcSettings {
  // "configserver" or "depotserver"; a server without role runs no loop.
  std::string server_role;
  // This server's host id, whose JSON-RPC channel the loop reads.
  std::string depot_id;
  // "service_worker:<node>:<number>": the sender of the responses and the reader's consumer.
  std::string worker_user_id;
  // A depot server runs the requests on this backend (only administrators can publish there);
  // called once, in the pool.
  std::function<std::shared_ptr<backend::Backend>()> unprotected_backend;
};

// The response message to `request` for one response record: `sender` as given, the channel the
// request's back channel or sender, `ref_id` the request's id, `rpc_id` the record's id as text,
// and either `result` (taken from the record) or the record's 2.0 error object in `error`.
kelm::messagebus::Message jsonrpc_response_message(const kelm::messagebus::Message& request, JsonRpcResponse response,
                                                   std::string sender);

// Answers one entry read on a configuration server: a non-request is logged ("Wrong message type:
// <message>") and acknowledged; a request runs under the session of the entry's context (none
// without one), its response is sent from `sender` through the reader's transport and then the
// entry acknowledged. A failure to send escapes and leaves the entry pending.
boost::asio::awaitable<void> process_message(messagebus::MessageReader& reader, messagebus::ReceivedMessage& received,
                                             const JsonRpcServices& services, const std::string& sender);

// The running JSON-RPC over the bus of one worker: its task and, on a configuration server, the
// reader that its shutdown stops. Owned by whoever started it, until its shutdown on its loop.
struct BusRpcWorker {
  std::shared_ptr<kelm::async::BackgroundTask> task;
  std::shared_ptr<messagebus::ConsumerGroupMessageReader> reader;
};

// The configuration server's loop over its consumer-group reader, which it hands to `owner` (if
// any); ends when the reader stops.
boost::asio::awaitable<void> messagebus_jsonrpc_request_worker_configserver(std::shared_ptr<const JsonRpcServices> services,
                                                                            messagebus::Transport transport,
                                                                            BusRpcSettings settings,
                                                                            std::shared_ptr<BusRpcWorker> owner = nullptr);
// The depot server's loop over the listener's queue; runs until cancelled.
boost::asio::awaitable<void> messagebus_jsonrpc_request_worker_depotserver(std::shared_ptr<const JsonRpcServices> services,
                                                                           BusRpcSettings settings);
// The loop of the server role; returns at once for a server without role.
boost::asio::awaitable<void> messagebus_jsonrpc_request_worker(std::shared_ptr<const JsonRpcServices> services,
                                                               messagebus::Transport transport, BusRpcSettings settings,
                                                               std::shared_ptr<BusRpcWorker> owner = nullptr);

// Starts `messagebus_jsonrpc_request_worker` as a background task of the running loop; the caller
// owns it and hands it to `async_jsonrpc_shutdown` on the same loop before that loop ends.
boost::asio::awaitable<std::shared_ptr<BusRpcWorker>> async_jsonrpc_startup(std::shared_ptr<const JsonRpcServices> services,
                                                                            messagebus::Transport transport,
                                                                            BusRpcSettings settings);
// Stops the configuration server's reader when there is one and ends the task (bounded wait).
boost::asio::awaitable<void> async_jsonrpc_shutdown(std::shared_ptr<BusRpcWorker> worker);

// Requests handed from the bus client's callback threads to the worker's loop.
class JsonRpcRequestQueue {
 public:
  void push(kelm::messagebus::Message message);
  // The next request, or none after `timeout` without one.
  std::optional<kelm::messagebus::Message> pop(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<kelm::messagebus::Message> messages_;
};

// The depot side's listener: subscribes the depot's JSON-RPC channel whenever a connection is
// established without it, and queues every request message that arrives.
class JSONRPCRequestMessageListener : public kelm::client::MessagebusListener {
 public:
  JSONRPCRequestMessageListener(std::string channel, std::shared_ptr<JsonRpcRequestQueue> queue);
  void messagebus_connection_established(kelm::client::Messagebus& messagebus) override;
  void message_received(const kelm::messagebus::Message& message) override;

 private:
  std::string channel_;
  std::shared_ptr<JsonRpcRequestQueue> queue_;
};

}  // namespace vozarerid::jsonrpc
