#pragma once
// The message-bus client that every ServiceClient owns: one WebSocket connection to the
// service's broker ("/messagebus/v1"), run in a thread of its own ("kelmservice-Messagebus") that
// reconnects after every loss while the users want the bus connected. Programs receive messages
// through registered MessagebusListener objects and send them with `send_message`.
//
// Thread-safety: every public member may be called from any thread, listener callbacks included.
// The connection handlers run in the bus thread; listener callbacks run in callback threads
// (`threaded_callbacks`, the default: each listener's one after another, in the order of the
// frames, beside those of other listeners) or one after another in the bus thread. The
// settings below are read when a connection starts: change them before `connect`.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/client/connection_listener.hpp"
#include "common/messagebus/message.hpp"
#include "common/types/value.hpp"

namespace kelm::client {

class Messagebus;
class ServiceClient;

// Every callback does nothing unless overridden. `message_types` none: every message.
class MessagebusListener {
 public:
  explicit MessagebusListener(Messagebus* messagebus = nullptr,
                              std::optional<std::set<messagebus::MessageType>> message_types = std::nullopt);
  // The types as texts; ValueError for a text that names no message type.
  MessagebusListener(Messagebus* messagebus, const std::vector<std::string>& message_types);
  virtual ~MessagebusListener() = default;

  virtual void messagebus_connection_open(Messagebus&) {}
  virtual void messagebus_connection_established(Messagebus&) {}
  virtual void messagebus_connection_closed(Messagebus&) {}
  virtual void messagebus_connection_failed(Messagebus&, const std::exception&) {}
  // A message that has not expired.
  virtual void message_received(const messagebus::Message&) {}
  // A message whose expiry time has passed; it must not be processed.
  virtual void expired_message_received(const messagebus::Message&) {}

  Messagebus* messagebus() const { return messagebus_.load(); }
  void set_messagebus(Messagebus* messagebus) { messagebus_.store(messagebus); }
  const std::optional<std::set<messagebus::MessageType>>& message_types() const { return message_types_; }
  bool wants(messagebus::MessageType type) const;

 private:
  std::atomic<Messagebus*> messagebus_;
  std::optional<std::set<messagebus::MessageType>> message_types_;
};

// Registers a listener for a scope (setting its bus client) and unregisters it at the end, also
// by an exception.
class MessagebusListenerRegistration {
 public:
  MessagebusListenerRegistration(Messagebus& messagebus, std::shared_ptr<MessagebusListener> listener);
  ~MessagebusListenerRegistration();
  MessagebusListenerRegistration(const MessagebusListenerRegistration&) = delete;
  MessagebusListenerRegistration& operator=(const MessagebusListenerRegistration&) = delete;

 private:
  Messagebus& messagebus_;
  std::shared_ptr<MessagebusListener> listener_;
};

inline constexpr const char* kMessagebusThreadName = "kelmservice-Messagebus";

class Messagebus {
 public:
  explicit Messagebus(ServiceClient& service_client);
  ~Messagebus();
  Messagebus(const Messagebus&) = delete;
  Messagebus& operator=(const Messagebus&) = delete;

  // Settings, read when a connection starts.
  std::atomic<double> ping_interval{15.0};
  std::atomic<double> ping_timeout{10.0};
  std::atomic<int> reconnect_wait_min{5};
  std::atomic<int> reconnect_wait_max{5};
  std::atomic<bool> threaded_callbacks{true};
  void set_compression(std::string compression);
  std::string compression() const;

  // Identifies the bus object within the process in log lines.
  const std::string& id() const { return id_; }
  // "Messagebus(id=<id>, connected=<flag>)".
  std::string text_form() const;

  void register_messagebus_listener(const std::shared_ptr<MessagebusListener>& listener);
  void unregister_messagebus_listener(const std::shared_ptr<MessagebusListener>& listener);

  // Starts (once) the connection; with `wait` returns when the first attempt has an outcome and
  // raises its failure mapped to the service errors (401 authentication, 403 permission,
  // 503 unavailable, else connection error) or KelmServiceTimeoutError. The thread goes on trying
  // either way until `disconnect`.
  void connect(bool wait = true);
  void disconnect(bool wait = true);
  // Disconnects and ends the thread (within about 1 s); the bus cannot be started again.
  void stop();
  // Waits up to `timeout` seconds for the thread to end after `stop`.
  bool join(double timeout);
  bool connected() const { return connected_.load(); }
  bool should_be_connected() const { return should_be_connected_.load(); }
  std::vector<std::string> subscribed_channels() const;

  // Sends one message as one binary frame. RuntimeError "Messagebus not connected (id=<id>)".
  void send_message(const messagebus::Message& message);

  // A JSON-RPC call to the configuration server over the bus; waits for the method's read time-out.
  types::Value jsonrpc(const std::string& method, const types::Value& params = {}, bool return_result_only = true);
  // KelmServiceTimeoutError "Timed out waiting for JSONRPCResponseMessage with rpc_id=<id>".
  messagebus::Message wait_for_jsonrpc_response_message(const std::string& rpc_id,
                                                        std::optional<double> timeout = std::nullopt);

  // The seconds the thread waits before the next attempt (tests and logs).
  double next_connect_wait() const;

 private:
  struct Connection;
  struct ResponseWaiter;
  enum class Event { open, established, closed };

  void run();
  void run_connection();
  void on_open();
  void on_error(const std::exception& error);
  void on_close(std::optional<int> code, const std::optional<std::string>& reason);
  void on_message(std::string_view data);
  void notify(Event event);
  void notify_failed(std::exception_ptr error);
  void dispatch(const std::shared_ptr<MessagebusListener>& listener, const char* name, std::function<void()> callback);
  std::vector<std::shared_ptr<MessagebusListener>> listeners() const;
  std::shared_ptr<ResponseWaiter> arm_response_waiter(const std::string& rpc_id);
  messagebus::Message await_response(const std::shared_ptr<ResponseWaiter>& waiter, std::optional<double> timeout);

  ServiceClient& service_client_;
  std::string id_;
  std::thread thread_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> should_be_connected_{false};
  std::atomic<bool> connected_{false};
  std::atomic<bool> client_was_connected_{false};
  double connect_timeout_;
  // The thread's body under the log context of the thread that made the bus client.
  std::function<void()> run_in_creating_context_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool thread_started_ = false;
  bool thread_ended_ = false;
  bool connect_result_ = false;
  std::exception_ptr connect_error_;
  int connect_error_status_ = 0;
  bool disconnect_result_ = false;
  double next_connect_wait_ = 0.0;
  std::vector<std::string> subscribed_channels_;
  std::vector<std::string> channels_to_resubscribe_;
  std::string compression_ = "lz4";
  std::shared_ptr<Connection> connection_;

  mutable std::mutex listener_mutex_;
  std::vector<std::shared_ptr<MessagebusListener>> listeners_;
  std::condition_variable response_arrived_;
  std::vector<std::shared_ptr<ResponseWaiter>> waiters_;
  std::mutex send_mutex_;
  CallbackThreads callbacks_;
};

}  // namespace kelm::client
