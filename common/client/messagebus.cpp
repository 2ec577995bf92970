/*
 * Keeps one WebSocket connection to the message broker alive and carries messages and JSON-RPC
 * calls over it. The user's calls set the wish to be connected; a single bus thread acts on it,
 * opening a connection, blocking while it lasts and waiting before the next attempt. The
 * connection's handlers update the shared state, wake callers blocked in connect or jsonrpc, and
 * pass events and messages to listeners. Connection state is guarded by mutex_, listeners and
 * response waiters by listener_mutex_, and outgoing frames by send_mutex_. Once stopped, the bus
 * refuses a new connect.
 */
#include "common/client/messagebus.hpp"

#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "common/client/jsonrpc_interface.hpp"
#include "common/client/messagebus_wire.hpp"
#include "common/client/service_address.hpp"
#include "common/client/service_client.hpp"
#include "common/client/websocket_client.hpp"
#include "common/exceptions/errors.hpp"
#include "common/logging/context.hpp"
#include "common/logging/logger.hpp"
#include "common/utils/base64.hpp"
#include "common/utils/body_codec.hpp"
#include "common/utils/compression.hpp"
#include "common/utils/text.hpp"
#include "common/utils/uuid4.hpp"

namespace kelm::client {
namespace {

using messagebus::Message;
using messagebus::MessageType;

logging::KELMLogger& bus_log() { return logging::get_logger("kelm.client.messagebus"); }

constexpr double kDisconnectWait = 5.0;
// Bounds in seconds for a wait the server asks for; the random reconnect wait added in on_close
// comes on top of them.
constexpr double kMinRetryWait = 1.0;
constexpr double kMaxRetryWait = 7200.0;
// Used when the server closes with code 1013 but its reason holds no usable wait.
constexpr double kTryAgainLaterWait = 60.0;
constexpr int kTryAgainLater = 1013;

// Keeps a server's wish within limits: 0.5 becomes 1 and 10000 becomes 7200.
double bounded_wait(double seconds) { return std::clamp(seconds, kMinRetryWait, kMaxRetryWait); }

// Gives "10000" for the first bus, "10001" for the next, in hexadecimal. The atomic counter keeps
// the ids distinct when buses are made in several threads.
std::string next_id() {
  static std::atomic<unsigned> counter{0};
  return fmt::format("{:x}", 0x10000u + counter.fetch_add(1));
}

}  // namespace

// ---- Listeners ----

MessagebusListener::MessagebusListener(Messagebus* messagebus, std::optional<std::set<MessageType>> message_types)
    : messagebus_(messagebus), message_types_(std::move(message_types)) {}

// Starts from an empty set rather than none, so an empty vector gives a listener that wants no
// message type, while an absent set wants them all.
MessagebusListener::MessagebusListener(Messagebus* messagebus, const std::vector<std::string>& message_types)
    : messagebus_(messagebus), message_types_(std::set<MessageType>{}) {
  for (const std::string& text : message_types) {
    const auto type = messagebus::message_type_from_text(text);
    if (!type) throw exceptions::ValueError(fmt::format("Invalid message type '{}'", text));
    message_types_->insert(*type);
  }
}

bool MessagebusListener::wants(MessageType type) const { return !message_types_ || message_types_->contains(type); }

MessagebusListenerRegistration::MessagebusListenerRegistration(Messagebus& messagebus,
                                                               std::shared_ptr<MessagebusListener> listener)
    : messagebus_(messagebus), listener_(std::move(listener)) {
  // Set before registering, so that the first callback already finds the bus in the listener.
  listener_->set_messagebus(&messagebus_);
  messagebus_.register_messagebus_listener(listener_);
}

// Stops new callbacks only. One already handed out holds its own reference to the listener and may
// still run after this.
MessagebusListenerRegistration::~MessagebusListenerRegistration() { messagebus_.unregister_messagebus_listener(listener_); }

// ---- The bus client ----

struct Messagebus::Connection {
  // The client is built in place and held through a shared pointer, so that a sender can go on
  // using it while disconnect takes it out of the bus.
  Connection(WebSocketSettings settings, WebSocketHandlers handlers)
      : client(std::move(settings), std::move(handlers)) {}
  WebSocketClient client;
};

// One pending JSON-RPC call. It is filled by on_message and read by await_response, both under
// listener_mutex_.
struct Messagebus::ResponseWaiter {
  std::string rpc_id;
  std::optional<Message> response;
};

// The log context is bound here, at construction, and not when connect later starts the thread.
Messagebus::Messagebus(ServiceClient& service_client)
    : service_client_(service_client),
      id_(next_id()),
      connect_timeout_(service_client.connect_timeout()),
      run_in_creating_context_(logging::bind_context([this] { run(); })) {}

// The order matters: the bus thread starts callbacks, so it must have ended before the callback
// threads are joined. Both use this object, so neither may outlive it.
Messagebus::~Messagebus() {
  stop();
  if (thread_.joinable()) thread_.join();
  callbacks_.join_all();
}

void Messagebus::set_compression(std::string compression) {
  std::lock_guard lock(mutex_);
  compression_ = std::move(compression);
}

// Returns a copy, since another thread may replace the string once the lock is released. An empty
// text means that frames are neither compressed nor decompressed.
std::string Messagebus::compression() const {
  std::lock_guard lock(mutex_);
  return compression_;
}

std::string Messagebus::text_form() const {
  return fmt::format("Messagebus(id='{}', connected={})", id_, connected() ? "True" : "False");
}

std::vector<std::string> Messagebus::subscribed_channels() const {
  std::lock_guard lock(mutex_);
  return subscribed_channels_;
}

double Messagebus::next_connect_wait() const {
  std::lock_guard lock(mutex_);
  return next_connect_wait_;
}

// A listener registered twice is kept once and so gets each message once. A bus it already names
// is left in place.
void Messagebus::register_messagebus_listener(const std::shared_ptr<MessagebusListener>& listener) {
  std::lock_guard lock(listener_mutex_);
  if (std::find(listeners_.begin(), listeners_.end(), listener) != listeners_.end()) return;
  listeners_.push_back(listener);
  if (listener->messagebus() == nullptr) listener->set_messagebus(this);
}

void Messagebus::unregister_messagebus_listener(const std::shared_ptr<MessagebusListener>& listener) {
  std::lock_guard lock(listener_mutex_);
  std::erase(listeners_, listener);
}

// Callers iterate over this copy without the lock, so a callback may register or unregister
// listeners without a deadlock or a broken iteration.
std::vector<std::shared_ptr<MessagebusListener>> Messagebus::listeners() const {
  std::lock_guard lock(listener_mutex_);
  return listeners_;
}

// ---- Connecting ----

void Messagebus::connect(bool wait) {
  bus_log().debug("Connecting to messagebus (wait={}, id='{}')", wait, id_);
  // Only the call that turns the wish on goes further; while the bus is already wanted, a call
  // returns at once, even with wait.
  if (should_be_connected_) return;
  if (service_client_.addresses().empty()) throw exceptions::KelmServiceConnectionError("Service address undefined");
  {
    std::lock_guard lock(mutex_);
    if (stopped_) throw std::runtime_error(fmt::format("Messagebus stopped (id='{}')", id_));
    // The outcome of an earlier attempt is cleared before the wish is set, or the wait below could
    // end on an old result.
    connect_result_ = false;
    connect_error_ = nullptr;
    connect_error_status_ = 0;
    should_be_connected_ = true;
    // The thread is started once and kept across disconnect and connect; later calls merely wake
    // it.
    if (!thread_started_) {
      thread_started_ = true;
      thread_ = std::thread(run_in_creating_context_);
    }
  }
  changed_.notify_all();
  if (!wait) return;
  std::unique_lock lock(mutex_);
  // on_open and on_error both set connect_result_, so success and failure alike end this wait.
  if (!changed_.wait_for(lock, std::chrono::duration<double>(connect_timeout_), [this] { return connect_result_; })) {
    exceptions::KelmServiceTimeoutError timeout(
        fmt::format("Timed out after {} seconds while waiting for connect result", connect_timeout_));
    // The wish to be connected stays set, so the bus thread keeps trying after the caller has got
    // this time-out.
    connect_error_ = std::make_exception_ptr(timeout);
    throw timeout;
  }
  if (!connect_error_) return;
  std::string text;
  try {
    // Rethrown only to read its text; the type raised to the caller depends on the HTTP status
    // stored beside it.
    std::rethrow_exception(connect_error_);
  } catch (const std::exception& error) {
    text = error.what();
  }
  // Status 0 stands for a failure without an HTTP answer, and the connection error then carries no
  // status.
  switch (connect_error_status_) {
    case 401: throw exceptions::KelmServiceAuthenticationError(text, 401);
    case 403: throw exceptions::KelmServicePermissionError(text, 403);
    case 503: throw exceptions::KelmServiceUnavailableError(text, 503);
    default: throw exceptions::KelmServiceConnectionError(text, connect_error_status_ == 0 ? std::nullopt
                                                                                           : std::optional<int>(connect_error_status_));
  }
}

void Messagebus::disconnect(bool wait) {
  // Cleared before the socket is closed: on_close then leaves the service client's connected mark
  // alone, and the thread does not open a new connection.
  should_be_connected_ = false;
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(mutex_);
    // A connection still being opened must not stay open once nobody wants it.
    if (!connected_) {
      connection = std::move(connection_);
    } else {
      disconnect_result_ = false;
    }
  }
  if (!connected_) {
    if (connection) connection->client.close();
    return;
  }
  bus_log().notice("Disconnecting from KELM messagebus (id='{}')", id_);
  {
    std::lock_guard lock(mutex_);
    // Taken out under the mutex but closed after its release, because on_close and on_error lock
    // the same mutex.
    connection = std::move(connection_);
  }
  if (connection && connection->client.has_socket()) {
    try {
      // A failed close is only logged, so that the state below is still reset and waiting threads
      // are still woken.
      connection->client.close();
    } catch (const std::exception& error) {
      bus_log().error("Failed to close websocket: {} (id='{}')", error.what(), id_);
    }
  }
  connected_ = false;
  {
    std::lock_guard lock(mutex_);
    disconnect_result_ = true;
  }
  changed_.notify_all();
  if (!wait) return;
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, std::chrono::duration<double>(kDisconnectWait), [this] { return disconnect_result_; })) {
    bus_log().warning("Timed out after 5 seconds while waiting for disconnect result");
  }
}

void Messagebus::stop() {
  disconnect();
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so that a thread between testing its wait condition and falling asleep
    // cannot miss the notification.
    stopped_ = true;
  }
  changed_.notify_all();
}

// std::thread has no join with a time limit, so this first waits for thread_ended_, which run sets
// as its last step, and then joins. Returns true at once if the thread was never started and false
// when the time runs out.
bool Messagebus::join(double timeout) {
  {
    std::unique_lock lock(mutex_);
    if (!thread_started_) return true;
    if (!changed_.wait_for(lock, std::chrono::duration<double>(timeout), [this] { return thread_ended_; })) return false;
  }
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  return true;
}

// The bus thread's loop: sleep until a connection is wanted, sit out the reconnect wait, then run
// one connection to its end. Linux takes thread names of at most 15 characters, so the name is cut
// to "kelmservice-Mes"; a longer one would be refused.
void Messagebus::run() {
  ::pthread_setname_np(::pthread_self(), std::string(kMessagebusThreadName).substr(0, 15).c_str());
  bus_log().debug("Messagebus thread started (id='{}')", id_);
  try {
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        // After a lost connection that is still wanted the condition already holds, so the loop
        // goes on without delay. Otherwise it looks again at least once a second.
        changed_.wait_for(lock, std::chrono::seconds(1),
                          [this] { return stopped_.load() || (should_be_connected_ && !connected_); });
        if (stopped_) break;
      }
      if (!should_be_connected_ || connected_) continue;
      const double wait = next_connect_wait();
      if (wait > 0) {
        const long seconds = std::lround(wait);
        bus_log().info("Waiting {} seconds before reconnect (id='{}')", seconds, id_);
        for (long second = 0; second < seconds; ++second) {
          std::unique_lock lock(mutex_);
          // Other notifications, such as one from connect, do not shorten the wait; only stop
          // does.
          if (changed_.wait_for(lock, std::chrono::seconds(1), [this] { return stopped_.load(); })) break;
        }
        if (stopped_) break;
      }
      // The user may have disconnected during the wait, so the wish is tested again before a
      // connection is opened.
      if (!should_be_connected_) continue;
      {
        std::lock_guard lock(mutex_);
        // Must be cleared before the attempt, because on_close adds to this value; otherwise the
        // waits would grow with each failed attempt.
        next_connect_wait_ = 0.0;
      }
      run_connection();
    }
  } catch (const std::exception& error) {
    bus_log().error("Messagebus thread failed: {} (id='{}')", error.what(), id_);
  }
  bus_log().debug("Messagebus thread ended (id='{}')", id_);
  {
    std::lock_guard lock(mutex_);
    thread_ended_ = true;
  }
  changed_.notify_all();
}

// Runs one connection from start to end and returns when it is over. Settings are read afresh on
// each attempt, so a changed password or session cookie takes effect at the next reconnect.
void Messagebus::run_connection() {
  bus_log().notice("Connecting to KELM messagebus");
  std::shared_ptr<Connection> previous;
  {
    std::lock_guard lock(mutex_);
    // Moved out under the lock and closed below without it, since the handlers need the same
    // mutex.
    previous = std::move(connection_);
    connect_result_ = false;
    connect_error_ = nullptr;
    connect_error_status_ = 0;
  }
  if (previous) previous->client.close();

  const ServiceAddress address = normalize_service_address(service_client_.base_url());
  WebSocketSettings settings;
  settings.host = bare_host(address);
  settings.port = address.port;
  const std::string compression = this->compression();
  settings.target = "/messagebus/v1";
  // With "lz4" the target becomes "/messagebus/v1?compression=lz4", which tells the server how
  // frames are packed.
  if (!compression.empty()) settings.target += "?compression=" + compression;
  const HttpHeaders default_headers = service_client_.default_headers();
  for (const auto& [name, value] : default_headers.fields()) {
    // Extends the service client's user agent, so "agent/1" is sent as "agent/1/messagebus"; the
    // other headers go unchanged.
    settings.headers.emplace_back(name, utils::to_lower(name) == "user-agent" ? value + "/messagebus" : value);
  }
  const auto username = service_client_.username();
  const auto password = service_client_.password();
  // One of the two is enough: a password alone is sent as ":password" before the base64 step.
  if ((username && !username->empty()) || (password && !password->empty())) {
    settings.headers.emplace_back(
        "Authorization", "Basic " + utils::base64_encode(username.value_or("") + ":" + password.value_or("")));
  }
  if (const auto cookie = service_client_.session_cookie(); cookie) {
    // Split at the first equals sign, so any later ones belong to the value. The name is sent as
    // it stands and only the value is percent-encoded.
    const std::size_t equals = cookie->find('=');
    settings.cookie = cookie->substr(0, equals) + "=" + percent_encode_cookie_value(cookie->substr(equals + 1));
  }
  settings.verify = !service_client_.has_flag(ServiceVerificationFlag::accept_all);
  if (settings.verify) {
    std::error_code missing;
    // The error_code form of exists does not throw, so a path that cannot be examined counts as
    // missing and leaves ca_file unset.
    if (const auto file = service_client_.ca_cert_file(); file && std::filesystem::exists(*file, missing)) {
      settings.ca_file = *file;
    }
  }
  settings.client_cert_file = service_client_.client_cert_file().value_or("");
  settings.client_key_file = service_client_.client_key_file().value_or("");
  settings.client_key_password = service_client_.client_key_password().value_or("");
  settings.proxy = proxy_for(service_client_.proxy_url(), settings.host);
  settings.connect_timeout = connect_timeout_;
  settings.ping_interval = ping_interval;
  settings.ping_timeout = ping_timeout;
  // Decided once per connection: turning on TRACE later shows frames only after a reconnect.
  if (bus_log().is_enabled_for(logging::TRACE)) {
    settings.trace = [](std::string_view title, std::string_view text) {
      bus_log().trace("--- {} ---\n{}\n{}", title, text, std::string(23, '-'));
    };
  }

  // The handlers keep a bare pointer to the bus. They run in the bus thread, which the destructor
  // joins before the members go away.
  WebSocketHandlers handlers;
  handlers.on_open = [this] { on_open(); };
  handlers.on_error = [this](const std::exception& error) { on_error(error); };
  handlers.on_close = [this](std::optional<int> code, std::optional<std::string> reason) { on_close(code, reason); };
  handlers.on_message = [this](std::string data) { on_message(data); };
  handlers.on_ping = [this] { bus_log().debug("Ping message received (id='{}')", id_); };
  handlers.on_pong = [this] { bus_log().debug("Pong message received (id='{}')", id_); };
  auto connection = std::make_shared<Connection>(settings, std::move(handlers));
  {
    std::lock_guard lock(mutex_);
    // Stored before the client runs, so that disconnect can find and close a connection that is
    // still being opened.
    connection_ = connection;
  }
  // Sent for every attempt before the socket is opened, so listeners see it for failing attempts
  // too; on_open reports the established connection.
  notify(Event::open);
  bus_log().debug("Connecting to wss://{}:{}{} (ca_file='{}', client_cert='{}', key_password='{}', proxy={}, id='{}')",
              settings.host, settings.port, settings.target, settings.ca_file, settings.client_cert_file,
              settings.client_key_password.empty() ? "" : "***", settings.proxy ? settings.proxy->host : "none", id_);
  // Blocks for the whole life of the connection; the handlers above are called meanwhile.
  connection->client.run();
  std::lock_guard lock(mutex_);
  // disconnect may already have taken the connection out, so it is dropped only if it is still
  // this one.
  if (connection_ == connection) connection_.reset();
}

// ---- Handlers, run in the bus thread ----

void Messagebus::on_open() {
  bus_log().debug("Websocket opened (id='{}')", id_);
  if (!connected_) bus_log().notice("Connected to KELM messagebus (id='{}')", id_);
  {
    std::lock_guard lock(mutex_);
    next_connect_wait_ = 0.0;
    connected_ = true;
  }
  // Gives back the mark that on_close took from the service client. The exchange clears the flag,
  // so one loss is undone once.
  if (client_was_connected_.exchange(false)) service_client_.mark_connected_by_messagebus(true);
  {
    std::lock_guard lock(mutex_);
    // Set last, so that a caller released from connect already finds the bus connected and the
    // service client marked.
    connect_result_ = true;
  }
  changed_.notify_all();
  notify(Event::established);
}

// Records why an attempt failed and how long the server asks to wait. A refused handshake with
// status 503 gives the wait in its Retry-After header, another status in a line of its body; other
// errors give neither status nor wait.
void Messagebus::on_error(const std::exception& error) {
  bus_log().warning("Websocket error: {} (id='{}')", error.what(), id_);
  int status = 0;
  std::optional<double> wait;
  try {
    if (const auto* refused = dynamic_cast<const WebSocketHandshakeError*>(&error)) {
      status = refused->status();
      if (status == 503) {
        if (const auto value = refused->header("retry-after"); value) wait = whole_seconds(utils::trim(*value));
      } else {
        wait = retry_after_line(refused->response_data());
      }
    }
  } catch (const std::exception& failure) {
    bus_log().error("Error in websocket error handler: {}", failure.what());
  }
  {
    std::lock_guard lock(mutex_);
    // A missing or zero wait changes nothing, leaving the pause to the random part added in
    // on_close.
    if (wait && *wait != 0) {
      next_connect_wait_ = bounded_wait(*wait);
      bus_log().debug("Next connect wait: {} seconds (id='{}')", next_connect_wait_, id_);
    }
    // Called while the error is being handled: it is the current exception.
    connect_error_ = std::current_exception();
    // Outside a catch block there is no current exception. A new one then carries the text, but
    // the original type is lost.
    if (!connect_error_) connect_error_ = std::make_exception_ptr(std::runtime_error(error.what()));
    connect_error_status_ = status;
    connect_result_ = true;
  }
  changed_.notify_all();
  notify_failed(connect_error_);
}

// Prepares the next attempt: it takes back the service client's mark, notes the channels to
// restore and sets the wait. The bus thread reads that wait once run_connection has returned.
void Messagebus::on_close(std::optional<int> code, const std::optional<std::string>& reason) {
  bus_log().info("Websocket closed with status_code={} and message={}, (should_be_connected={}, id='{}')",
             code ? std::to_string(*code) : "None", reason.value_or("None"), should_be_connected_ ? "True" : "False",
             id_);
  connected_ = false;
  // Only an unwanted loss changes the service client. client_was_connected_ remembers it, so that
  // on_open restores the mark only where it was taken away here.
  if (should_be_connected_ && service_client_.connected()) {
    service_client_.mark_connected_by_messagebus(false);
    client_was_connected_ = true;
  }
  {
    std::lock_guard lock(mutex_);
    if (code == kTryAgainLater) {
      const auto wait = reason ? retry_after_in(*reason) : std::nullopt;
      next_connect_wait_ = wait ? bounded_wait(*wait) : kTryAgainLaterWait;
    }
    // Rebuilt from the last known subscriptions, which a close does not clear, so the list
    // survives several failed attempts in a row. Channels starting with "session:" are left out
    // and not restored.
    channels_to_resubscribe_.clear();
    for (const std::string& channel : subscribed_channels_) {
      if (!channel.starts_with("session:")) channels_to_resubscribe_.push_back(channel);
    }
    static thread_local std::mt19937 random(std::random_device{}());
    const int low = reconnect_wait_min;
    // uniform_int_distribution needs low <= high; a minimum of 10 with a maximum of 5 gives the
    // range 10 to 10.
    const int high = std::max(low, reconnect_wait_max.load());
    // Added to a wait already set. With the default range of 5 to 5, a close with code 1013 and no
    // stated wait gives 60 + 5 = 65 seconds.
    next_connect_wait_ += std::uniform_int_distribution<int>(low, high)(random);
  }
  notify(Event::closed);
}

// Handles one frame in the bus thread: the bus's own bookkeeping comes first, then pending
// JSON-RPC calls, then the listeners. An exception from a malformed frame is logged here and goes
// no further.
void Messagebus::on_message(std::string_view data) {
  try {
    const std::string compression = this->compression();
    // Shared by the listeners' callbacks rather than copied into each (a file chunk is large).
    const auto shared = std::make_shared<const Message>(
        compression.empty() ? Message::from_msgpack(data) : Message::from_msgpack(utils::decompress_data(data, compression)));
    const Message& message = *shared;
    const std::int64_t now = messagebus::timestamp();
    const bool expired = message.expired(now);
    if (expired) {
      bus_log().info("Received expired message: {} (expires={}, timestamp={})", message.debug_form(), message.expires(),
                 now);
    }
    const auto type = messagebus::message_type_from_text(message.type());
    if (type == MessageType::CHANNEL_SUBSCRIPTION_EVENT) {
      std::vector<std::string> channels;
      if (const types::Value& list = message.get("subscribed_channels"); list.is_list()) {
        for (const types::Value& channel : list.as_list()) channels.push_back(types::to_text(channel));
      }
      // Collected under the lock but sent after it, because send_message locks mutex_ itself. If
      // "a" and "b" were subscribed before the loss and the server now reports only "b", "a" is
      // requested again.
      std::vector<std::string> restore;
      {
        std::lock_guard lock(mutex_);
        subscribed_channels_ = channels;
        for (const std::string& channel : channels_to_resubscribe_) {
          if (std::find(channels.begin(), channels.end(), channel) == channels.end()) restore.push_back(channel);
        }
        // Cleared so that only the first subscription event after a reconnect restores channels;
        // later events would otherwise bring back channels dropped on purpose.
        channels_to_resubscribe_.clear();
      }
      bus_log().info("Current channel subscriptions: {}", types::repr(message.get("subscribed_channels")));
      if (!restore.empty()) {
        types::List list(restore.begin(), restore.end());
        bus_log().info("Restoring channel subscriptions: {}", types::repr(types::Value(list)));
        send_message(Message::create(MessageType::CHANNEL_SUBSCRIPTION_REQUEST,
                                     types::Map{{"sender", "@"},
                                                {"channel", "service:messagebus"},
                                                {"channels", std::move(list)},
                                                {"operation", "add"}}));
      }
    }
    // An expired response fills no waiter, so its caller goes on waiting until the time-out.
    if (type == MessageType::JSONRPC_RESPONSE && !expired) {
      const std::string rpc_id = types::to_text(message.get("rpc_id"));
      std::lock_guard lock(listener_mutex_);
      for (const auto& waiter : waiters_) {
        // The first response wins; a duplicate with the same rpc_id does not replace it.
        if (waiter->rpc_id == rpc_id && !waiter->response) waiter->response = message;
      }
    }
    // All pending calls share this condition variable, so all are woken and each checks its own
    // waiter.
    if (type == MessageType::JSONRPC_RESPONSE) response_arrived_.notify_all();
    for (const auto& listener : listeners()) {
      // A message whose type text is unknown cannot be matched against a filter and therefore goes
      // to every listener.
      if (type && !listener->wants(*type)) continue;
      if (expired) {
        dispatch(listener, "expired_message_received", [listener, shared] { listener->expired_message_received(*shared); });
      } else {
        dispatch(listener, "message_received", [listener, shared] { listener->message_received(*shared); });
      }
    }
  } catch (const std::exception& error) {
    bus_log().error("Failed to process websocket message: {} (id='{}')", error.what(), id_);
  }
}

void Messagebus::notify(Event event) {
  // Indexed by the value of Event, so the order must match the enumerators open, established,
  // closed.
  static constexpr const char* kNames[] = {"messagebus_connection_open", "messagebus_connection_established",
                                           "messagebus_connection_closed"};
  for (const auto& listener : listeners()) {
    dispatch(listener, kNames[static_cast<int>(event)], [this, listener, event] {
      switch (event) {
        case Event::open: listener->messagebus_connection_open(*this); break;
        case Event::established: listener->messagebus_connection_established(*this); break;
        case Event::closed: listener->messagebus_connection_closed(*this); break;
      }
    });
  }
}

// The exception pointer keeps the error alive for callbacks that run after on_error has returned.
// Rethrowing it in the callback gives the listener the original object, which it can test for its
// type.
void Messagebus::notify_failed(std::exception_ptr error) {
  for (const auto& listener : listeners()) {
    dispatch(listener, "messagebus_connection_failed", [this, listener, error] {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& failure) {
        listener->messagebus_connection_failed(*this, failure);
      }
    });
  }
}

void Messagebus::dispatch(const std::shared_ptr<MessagebusListener>& listener, const char* name,
                          std::function<void()> callback) {
  // The catch covers callbacks run directly in the bus thread, so one failing listener does not
  // keep the event from the next.
  try {
    if (threaded_callbacks) {
      // One listener gets its callbacks in the order of the frames: a thread of its own for each
      // would let a later message overtake an earlier one.
      callbacks_.start_in_order(listener.get(), std::move(callback));
    } else {
      callback();
    }
  } catch (const std::exception& error) {
    bus_log().error("Error running callback '{}' on listener {}: {} (id='{}')", name, fmt::ptr(listener.get()),
                error.what(), id_);
  }
}

// ---- Sending and JSON-RPC ----

void Messagebus::send_message(const Message& message) {
  if (!connected_) throw std::runtime_error(fmt::format("Messagebus not connected (id='{}')", id_));
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(mutex_);
    // The copied pointer keeps the connection object alive if disconnect takes it out during the
    // send.
    connection = connection_;
  }
  if (!connection) throw std::runtime_error(fmt::format("WebSocketApp not initialized (id='{}')", id_));
  bus_log().debug("Sending message: {} (id='{}')", message.debug_form(), id_);
  std::string data = message.to_msgpack();
  const std::string compression = this->compression();
  // Frames are compressed whatever their size.
  (void)utils::compress_body(data, compression, 0);
  // Taken only after packing, so threads compress side by side and queue just for the socket,
  // where one frame must be complete before the next begins.
  std::lock_guard lock(send_mutex_);
  connection->client.send_binary(std::move(data));
}

// Must come before the request is sent, since on_message fills only waiters already in the list.
// Each armed waiter has to be removed again, by await_response or, after a failed send, by the
// caller.
std::shared_ptr<Messagebus::ResponseWaiter> Messagebus::arm_response_waiter(const std::string& rpc_id) {
  auto waiter = std::make_shared<ResponseWaiter>();
  waiter->rpc_id = rpc_id;
  std::lock_guard lock(listener_mutex_);
  waiters_.push_back(waiter);
  return waiter;
}

// Without a timeout this waits until the response arrives. The condition looks at the stored
// response first, so one that came before this call is returned at once.
Message Messagebus::await_response(const std::shared_ptr<ResponseWaiter>& waiter, std::optional<double> timeout) {
  std::optional<Message> response;
  {
    std::unique_lock lock(listener_mutex_);
    const auto arrived = [&] { return waiter->response.has_value(); };
    if (timeout) {
      response_arrived_.wait_for(lock, std::chrono::duration<double>(*timeout), arrived);
    } else {
      response_arrived_.wait(lock, arrived);
    }
    response = waiter->response;
    // Removed on success and on time-out alike, under the lock that on_message holds while filling
    // waiters.
    std::erase(waiters_, waiter);
  }
  if (!response) {
    throw exceptions::KelmServiceTimeoutError(
        fmt::format("Timed out waiting for JSONRPCResponseMessage with rpc_id={}", waiter->rpc_id));
  }
  return *response;
}

// Sees only responses that arrive after this call has armed its waiter; jsonrpc arms its own
// before sending for that reason.
Message Messagebus::wait_for_jsonrpc_response_message(const std::string& rpc_id, std::optional<double> timeout) {
  return await_response(arm_response_waiter(rpc_id), timeout);
}

// Sends the request and sleeps in the caller's thread until on_message, in the bus thread,
// delivers the response with the same rpc_id. A list is taken as the parameters themselves, null
// as none, and any other value as the single parameter: 5 becomes [5].
types::Value Messagebus::jsonrpc(const std::string& method, const types::Value& params, bool return_result_only) {
  types::List list;
  if (params.is_list()) {
    list = params.as_list();
  } else if (!params.is_null()) {
    list.push_back(params);
  }
  const std::string rpc_id = utils::new_uuid4();
  const Message request = Message::create(MessageType::JSONRPC_REQUEST,
                                          types::Map{{"sender", "*"},
                                                     {"channel", "service:config:jsonrpc"},
                                                     {"rpc_id", rpc_id},
                                                     {"method", method},
                                                     {"params", std::move(list)},
                                                     {"expires", messagebus::timestamp(60)}});
  // Armed before the send, so that an early response is kept.
  auto waiter = arm_response_waiter(rpc_id);
  try {
    send_message(request);
  } catch (...) {
    // After a failed send no response will come, and without this the waiter would stay in the
    // list for good.
    std::lock_guard lock(listener_mutex_);
    std::erase(waiters_, waiter);
    throw;
  }
  const Message response = await_response(waiter, get_rpc_timeout(method));
  const types::Value& error = response.get("error");
  // In this form a server error is returned in the map beside the result, not thrown.
  if (!return_result_only) {
    return types::Map{{"jsonrpc", "2.0"}, {"id", rpc_id}, {"result", response.get("result")}, {"error", error}};
  }
  if (!error.is_null()) {
    bus_log().debug("JSON-RPC-response contains error: {}", types::repr(error));
    // The error's full text is the fallback for errors that are no map or have no "message".
    std::string message = types::repr(error);
    std::string error_class;
    if (error.is_map()) {
      if (const types::Value* text = error.as_map().find("message"); text != nullptr) message = types::to_text(*text);
      if (const types::Value* data = error.as_map().find("data"); data != nullptr && data->is_map()) {
        if (const types::Value* name = data->as_map().find("class"); name != nullptr) error_class = types::to_text(*name);
      }
    }
    // The class name sits in the error's "data" map. These two become a permission error; any
    // other error, including one without a class, becomes KelmRpcError with the whole response
    // attached.
    if (error_class == "BackendPermissionDeniedError" || error_class == "KelmServicePermissionError") {
      throw exceptions::KelmServicePermissionError(message);
    }
    throw exceptions::KelmRpcError(message, types::Value(response.to_dict()));
  }
  return response.get("result");
}

}  // namespace kelm::client
