/*
 * Serves one websocket connection to the message bus, from its opening to the cleanup of its
 * readers, channels and tasks. run() receives frames one after another; on_receive() checks a
 * message and queues it, and publisher_task() sends the queue to Redis in batches and answers
 * failures. In the other direction reader_task() forwards messages of subscribed channels to the
 * socket, with write_lock_ keeping frames apart. Changes to readers_ happen under
 * subscription_lock_, which on_disconnect() also takes to shut out later ones. run() calls
 * on_disconnect() even after a failed on_connect(), so the cleanup depends on what was set up.
 */
#include "server/messagebus/websocket/messagebus_websocket.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <set>
#include <stdexcept>
#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/async/sleep.hpp"
#include "common/async/background_tasks.hpp"
#include "common/exceptions/error_answer.hpp"
#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/messagebus/message_types.hpp"
#include "common/types/value.hpp"
#include "common/utils/compression.hpp"
#include "common/utils/msgpack.hpp"
#include "common/utils/text.hpp"
#include "common/utils/uuid4.hpp"
#include "server/messagebus/identities.hpp"
#include "server/messagebus/message_reader.hpp"
#include "server/messagebus/redis_transport.hpp"
#include "server/messagebus/websocket/connection_sweep.hpp"
#include "server/redis/errors.hpp"

namespace vozarerid::messagebus {
namespace {

namespace asio = boost::asio;
using kelm::messagebus::Message;
using kelm::messagebus::MessageType;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

kelm::logging::KELMLogger& broker_log() { return kelm::logging::get_logger("vozarerid.messagebus.websocket"); }

// Wall clock time since the Unix epoch, which can jump when the system clock is set; here it feeds
// trace times, not timeouts.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Works on a copy of the trace map and sets it back. A trace that is not a map is replaced by a
// new one, and an entry of the same name is overwritten.
void add_trace_time(Message& message, const char* name, std::int64_t time) {
  if (!is_trace_message(message)) return;
  const Value& current = message.get("trace");
  Map trace = current.is_map() ? current.as_map() : Map{};
  trace.insert_or_assign(name, time);
  message.set("trace", Value(std::move(trace)));
}

// "$" for event and session channels (only what comes from now on), ">" for the others, so that
// a participant catches up on its user channel after the last entry it acknowledged.
std::string plain_start_id(const std::string& channel) {
  // "event:host_connected" gives "$" and "user:x" gives ">". The connection's own session channel
  // does not come through here: subscribe() starts it at "0".
  return channel.starts_with("event:") || channel.starts_with("session:") ? "$" : ">";
}

std::string message_too_large(std::size_t limit) {
  return fmt::format("Message too large, at most {} bytes are accepted", limit);
}

// A batch of received messages goes to Redis in one round trip; the queue before it holds at most
// so many messages or bytes (a larger message still goes alone).
constexpr std::size_t kPublishBatch = 64;
constexpr std::size_t kPublishQueueLength = 256;
constexpr std::size_t kPublishQueueBytes = std::size_t{1} << 20;

// A connection whose slot could not be refreshed closes with "try again later".
constexpr std::uint16_t kSlotLostCloseCode = 1013;

// A connection beyond the bus connections allowed for its session or address.
class ConnectionLimitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// While config_jsonrpc_channel is empty, every depot JSON-RPC channel counts as foreign, since no
// channel name equals it.
bool foreign_jsonrpc_channel(std::string_view channel, std::string_view config_jsonrpc_channel) {
  return channel.starts_with("service:depot:") && channel.ends_with(":jsonrpc") && channel != config_jsonrpc_channel;
}

}  // namespace

// The limit for a frame on the wire, with some room above the message limit because compressed
// data that does not shrink grows a little. For 64000 bytes it is 64000 + 1000 + 4096 = 69096.
std::size_t websocket_message_limit(std::size_t max_message_size) {
  return max_message_size + max_message_size / 64 + 4096;
}

// One set of counters for the whole process, made at the first call and shared by its connections.
MessagebusWebsocketStatistics& statistics() {
  static MessagebusWebsocketStatistics counters;
  return counters;
}

// A reader with the channels it reads and the task that runs it. It is shared with reader_task(),
// so it outlives its removal from readers_ until that task has ended. A connection has at most one
// plain reader for all its plain channels, while a service channel gets a reader of its own.
struct MessagebusWebsocket::ReaderEntry {
  std::shared_ptr<MessageReader> reader;
  // The service channel of a consumer-group reader; empty for the plain reader.
  std::string service_channel;
  std::vector<std::string> channels;
  std::shared_ptr<kelm::async::BackgroundTask> task;
  bool consumer_group() const { return !service_channel.empty(); }
};

// A checked message for its stream (with the context it is sent with), or, without message, the
// answer to a refused one.
struct MessagebusWebsocket::Outgoing {
  // Its presence decides the kind of item: with it the publisher sends to a stream, without it the
  // publisher sends error to the websocket.
  std::optional<Message> message;
  Value context;
  Map error;
  std::string ref_id;
  std::size_t bytes = 0;
  // A session channel not this connection's own: whether a reader counts it is asked on the way.
  bool unread_counted = false;
  // What it was charged in the budget of such channels.
  UnreadBudget::Charge unread_charge;
};

// The queue between the receiving side and publisher_task(). The two timers stand in for condition
// variables: they are set to a time that does not come, and cancel() is the signal. A signal
// without a waiter is lost, so the state has to be changed before the cancel and looked at again
// right before each wait.
struct MessagebusWebsocket::Publisher {
  explicit Publisher(const asio::any_io_executor& executor)
      : queued_wake(executor, asio::steady_timer::time_point::max()),
        room_wake(executor, asio::steady_timer::time_point::max()) {}

  // Messages and error answers share one queue, which keeps an answer behind the messages received
  // before it.
  std::deque<Outgoing> queue;
  // Of the queued messages and of the batch on its way.
  std::size_t bytes = 0;
  // Set from the taking of a batch until its results are handled, when the queue may already be
  // empty but the messages have not arrived yet.
  bool busy = false;
  bool stopping = false;
  // The publisher has ended: whatever comes now goes out directly.
  bool ended = false;
  // The publisher waits on the first for work, the receiving side on the second for room or for
  // the queue to drain; cancelling one wakes its waiter, which then looks again.
  asio::steady_timer queued_wake;
  asio::steady_timer room_wake;

  // Looked at before an item is added, so the byte limit can be passed by one message: with
  // 1,000,000 bytes held a message of 300,000 still gets in, and the next one waits. A message
  // larger than the whole limit therefore cannot block itself.
  bool full() const { return queue.size() >= kPublishQueueLength || bytes >= kPublishQueueBytes; }
  bool idle() const { return queue.empty() && !busy; }

  // Returns when the timer is cancelled; the resulting error code is dropped, so the caller must
  // look at its condition again. Setting the expiry also cancels a wait already pending on this
  // timer, so a timer is meant for one waiter at a time.
  static asio::awaitable<void> wait(asio::steady_timer& timer) {
    timer.expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
};

// The host id goes before the user name. An empty host id counts as none, and a user without
// administrator rights gets no participant at all.
std::optional<std::string> MessagebusWebsocket::participant_of(const session::KELMSession& session) {
  if (session.host_id() && !session.host_id()->empty()) return get_user_id_for_host(*session.host_id());
  if (!session.username().empty() && session.is_admin()) return get_user_id_for_user(session.username());
  return std::nullopt;
}

// The session must belong to a host or an administrator, as participant_of() decides, otherwise
// the constructor throws. No task starts here: the executor is known only in run().
MessagebusWebsocket::MessagebusWebsocket(Transport transport, std::shared_ptr<application::WebSocket> websocket,
                                         std::shared_ptr<session::KELMSession> session, std::string compression,
                                         MessagebusWebsocketSettings settings)
    : transport_(std::move(transport)),
      websocket_(std::move(websocket)),
      session_(std::move(session)),
      settings_(std::move(settings)),
      unread_budget_(settings_.max_unread_bytes) {
  codec_.compression = std::move(compression);
  codec_.pool = settings_.pool;
  codec_.max_size = settings_.max_message_size;
  // A message far above the limit is not even read whole.
  websocket_->set_max_message_size(websocket_message_limit(settings_.max_message_size));
  auto participant = participant_of(*session_);
  if (!participant) throw std::logic_error("Bus connection without host or administrator session");
  participant_.user_id = *participant;
  participant_.is_admin = session_->is_admin();
  participant_.is_read_only = session_->is_read_only();
  // The participant's id is also the name of its user channel.
  channels_.user_channel = participant_.user_id;
  channels_.configserver_id = settings_.configserver_id;
}

MessagebusWebsocket::~MessagebusWebsocket() = default;

// Either the session's host type says so, or the participant's id equals the one made from the
// configured server id. If that id cannot be turned into a user id, the answer is no.
bool MessagebusWebsocket::is_configserver_host() const {
  if (!session_->host_id() || session_->host_id()->empty()) return false;
  if (session_->host_type() == session::kConfigserverType) return true;
  try {
    return get_user_id_for_host(settings_.configserver_id) == participant_.user_id;
  } catch (const kelm::exceptions::ValueError&) {
    return false;
  }
}

// Drops finished tasks before adding one, so tasks_ does not grow with the life of the connection.
// on_disconnect() waits for what is left in it, which is what allows the tasks to use this.
void MessagebusWebsocket::start_task(asio::awaitable<void> task, std::string name) {
  std::erase_if(tasks_, [](const auto& t) { return t->done(); });
  tasks_.push_back(kelm::async::create_background_task(std::move(task), websocket_executor_, std::move(name)));
}

// Returns the close code: the peer's own or 1000 after a normal end, 1003 after a text frame, 1013
// when a connection limit refused it and 1011 after other failures.
asio::awaitable<std::uint16_t> MessagebusWebsocket::run() {
  // Needed before on_connect(), which starts tasks and registers the sweep on this executor.
  websocket_executor_ = co_await asio::this_coro::executor;
  bool failed = false;
  try {
    co_await on_connect();
    for (;;) {
      auto frame = co_await websocket_->receive();
      if (!frame) {
        close_code_ = websocket_->peer_close_code().value_or(1000);
        break;
      }
      if (!frame->binary) {
        broker_log().error("Text frame received on messagebus websocket, closing");
        close_code_ = 1003;
        co_await websocket_->close(close_code_);
        break;
      }
      // Awaited before the next frame is read: when the publisher queue is full, on_receive()
      // waits, and the client is held back instead of memory filling up.
      co_await on_receive(std::move(frame->data), now_ms());
    }
  } catch (const ConnectionLimitError& error) {
    broker_log().warning("{}", error.what());
    close_code_ = 1013;
    failed = true;
  } catch (const std::exception& error) {
    broker_log().error("Messagebus websocket failed: {}", error.what());
    close_code_ = 1011;
    failed = true;
  }
  // Closed here and not in the handlers above, because co_await is not allowed inside a catch
  // block.
  if (failed) {
    try {
      co_await websocket_->close(close_code_);
    } catch (const std::exception& close_error) {
      broker_log().debug("Closing the websocket failed: {}", close_error.what());
    }
  }
  // What was received before the end still reaches its streams.
  if (publisher_) {
    co_await wait_published();
    // Set before the wake-up, since the publisher looks at it as soon as it runs. Without the two
    // lines it would go on waiting for work and on_disconnect() would wait for its task without
    // end.
    publisher_->stopping = true;
    publisher_->queued_wake.cancel();
  }
  co_await on_disconnect();
  co_return close_code_;
}

// The order matters. The slot comes first, so a refused connection leaves no count, channel or
// event behind; the question for the connected event comes before the count is raised; the sweep
// comes last, when the slot and the session channel it depends on exist.
asio::awaitable<void> MessagebusWebsocket::on_connect() {
  broker_log().info("Websocket client connected to messagebus");
  if (settings_.worker_user_id.empty()) throw std::runtime_error("Not running in a worker process");
  worker_user_id_ = settings_.worker_user_id;
  {
    const std::string session_id = session_->session_id.value_or("");
    ConnectionSlot slot = transport_.connection_slot(session_id, session_->client_addr(), kelm::utils::new_uuid4());
    // A session without an id passes 0 in place of the configured session limit. The result is 0
    // when the slot was granted, 1 when the session has too many connections, and another value
    // when the address has.
    const int refused = co_await transport_.take_connection_slot(
        slot, session_id.empty() ? 0 : static_cast<std::int64_t>(settings_.max_connections_per_session),
        static_cast<std::int64_t>(settings_.max_connections_per_address), slot_stale_ms());
    if (refused != 0) {
      throw ConnectionLimitError(fmt::format("Too many messagebus connections for {} {}, closing",
                                             refused == 1 ? "session" : "address",
                                             refused == 1 ? session_id : session_->client_addr()));
    }
    // Kept only once it was granted, so that on_disconnect() does not release a slot this
    // connection never held.
    slot_ = std::move(slot);
  }
  try {
    config_jsonrpc_channel_ = check_channel_name(get_config_service_channel("service:config:jsonrpc", settings_.configserver_id));
  } catch (const kelm::exceptions::ValueError&) {
    // Not a configuration server: no channel is its JSON-RPC channel.
  }
  const char* event = nullptr;
  if (session_->host_id() && !session_->host_id()->empty()) {
    // For the configuration server's own host counted_type_ stays empty, which suppresses the
    // connected event here and the disconnected event in on_disconnect().
    if (!is_configserver_host()) {
      counted_type_ = session_->host_type() == session::kClientType ? "client" : "depot";
      counted_id_ = *session_->host_id();
      event = "host_connected";
    }
  } else {
    counted_type_ = "user";
    counted_id_ = session_->username();
    event = "user_connected";
  }
  if (event != nullptr) {
    std::vector<std::string> ids{counted_id_};
    // Asked before this connection is counted, otherwise it would find itself. With one connection
    // already open the list is not empty and no second event goes out.
    if (!(co_await transport_.get_websocket_connected_users(std::move(ids), counted_type_)).empty()) event = nullptr;
  }
  co_await transport_.update_websocket_count(*session_, 1);
  // Set after the call has succeeded: a connection that failed earlier must not lower the count at
  // its end.
  count_raised_ = true;
  channels_.session_channel = co_await transport_.create_session_channel(participant_.user_id, "connection session");
  // Runs beside the receive loop, so the first frames need not wait for it. subscription_lock_
  // keeps it apart from subscription requests of the client.
  start_task(process_channel_subscription(std::nullopt), "messagebus_subscription");
  if (event != nullptr) co_await publish_connection_event(event);
  // Used by the bus from its opening on; the sweep renews that every interval.
  session_->update_messagebus_last_used();
  SweptConnection swept;
  // The callbacks hold a bare pointer to this connection, so on_disconnect() removes the entry
  // before anything else.
  swept.keep_session = [this] { keep_session(); };
  swept.slot = slot_;
  swept.slot_lost = [this] { end_for_lost_slot(); };
  sweep_id_ = ConnectionSweep::of(websocket_executor_)
                  .add(std::move(swept), transport_,
                       ConnectionSweepTiming{settings_.session_refresh_interval, settings_.manager_interval,
                                             slot_stale_ms()});
}

// Sent straight to the transport, not through the publisher queue, so it also works at the
// disconnect when the publisher has stopped.
asio::awaitable<void> MessagebusWebsocket::publish_connection_event(const char* event) {
  // The worker is named without its prefix: "service_worker:main" becomes "main". An id shorter
  // than the prefix would make substr throw.
  Map data{{"client_address", session_->client_addr()},
           {"worker", std::string(worker_user_id_).substr(std::string_view("service_worker:").size())}};
  if (counted_type_ == "user") {
    data.insert_or_assign("user", Map{{"id", counted_id_}, {"username", counted_id_}});
  } else {
    data.insert_or_assign("host", Map{{"type", session_->host_type().value_or("")}, {"id", counted_id_}});
  }
  Message message = Message::create(MessageType::EVENT, Map{{"sender", worker_user_id_},
                                                            {"channel", std::string("event:") + event},
                                                            {"event", event},
                                                            {"data", std::move(data)}});
  co_await transport_.send_message(std::move(message));
}

namespace {

// A general error that tells of no failure.
Map general_notice(std::string message) { return Map{{"message", std::move(message)}, {"code", Value()}, {"details", Value()}}; }

}  // namespace

// Details of a failure go to administrators alone; others get the message with empty details.
Map general_error(const std::exception_ptr& error, bool is_admin) {
  kelm::exceptions::ErrorAnswer answer = kelm::exceptions::error_answer(error);
  Value details;
  if (is_admin) details = std::move(answer.details);
  return Map{{"message", std::move(answer.message)}, {"code", Value()}, {"details", std::move(details)}};
}

// Runs the checks in order: size, decoding, routing, write access, message type, unread budget. A
// check that fails throws, and the end of the method turns the exception into an answer that is
// queued like a message. The connection stays open.
asio::awaitable<void> MessagebusWebsocket::on_receive(std::string frame, std::int64_t received_at) {
  std::string ref_id;
  std::exception_ptr failure;
  try {
    // Without compression the frame is as large as the message, so it can be refused before
    // decoding. With compression the size is known only while unpacking, where the codec's limit
    // raises DecompressedSizeError.
    if (codec_.compression.empty() && frame.size() > settings_.max_message_size) {
      throw std::runtime_error(message_too_large(settings_.max_message_size));
    }
    Map map;
    try {
      map = co_await codec_.decode(std::move(frame));
    } catch (const kelm::utils::DecompressedSizeError&) {
      throw std::runtime_error(message_too_large(settings_.max_message_size));
    }
    // Taken before the message is validated, so that the answer to a malformed message can still
    // name it.
    if (const Value* id = map.find("id"); id != nullptr && id->is_string()) ref_id = id->as_string();
    // Replaces whatever sender the client gave; a participant cannot send in another's name.
    map.insert_or_assign("sender", participant_.user_id);
    Message message = Message::from_dict(std::move(map));
    const std::size_t size = message.msgpack_size();
    if (size > settings_.max_message_size) {
      throw std::runtime_error(message_too_large(settings_.max_message_size));
    }
    // Must come before the access check, which has to see the channels the message will really
    // use.
    route_incoming(message, channels_);
    const std::string channel(message.channel());
    // Write access to the back channel is needed too, since the receiver's answer goes there on
    // the sender's behalf.
    const std::array<std::string, 2> targets{channel, std::string(message.back_channel())};
    for (const std::string& target : targets) {
      if (!co_await check_channel_access(transport_, target, ChannelOperation::write, participant_, config_jsonrpc_channel_)) {
        broker_log().warning("Access to channel {} denied for {}", target, participant_.user_id);
        throw std::runtime_error(fmt::format("Write access to channel '{}' denied", channel));
      }
    }
    MessageTypeRequest type_request{message.type(), participant_.is_admin, participant_.is_read_only,
                                    channel.starts_with("service:"),
                                    foreign_jsonrpc_channel(channel, config_jsonrpc_channel_)};
    if (!message_type_allowed(type_request, settings_.disabled_features)) {
      throw std::runtime_error(fmt::format(
          "Access to message type '{}' denied - check config and log files on server", message.type()));
    }
    // Counted while on its way (a channel that turns out to be read gives its bytes back), so that
    // messages queued before the first is written do not pass the budget together.
    bool unread_counted = channel.starts_with("session:") && channel != channels_.session_channel;
    UnreadBudget::Charge charge;
    // The context is stored with the message and is charged with it: a message of 1000 bytes with
    // a context of 300 is costed as 1300.
    if (unread_counted) charge = unread_budget_.cost(channel, size + context_bytes());
    if (unread_counted && !unread_budget_.fits(charge)) {
      // Over its budget a connection writes only into channels that someone reads.
      bool unread = unread_channels_.contains(channel);
      if (!unread) {
        std::vector<std::string> asked(1, channel);
        unread = !(co_await transport_.unread_channels(std::move(asked))).empty();
      }
      if (unread) {
        throw std::runtime_error(fmt::format(
            "Too much data for channels without reader: at most {} bytes per connection", unread_budget_.limit()));
      }
      // Someone reads the channel, so the message passes without a charge even though the budget
      // is used up.
      unread_counted = false;
    }
    ++statistics().messages_received;
    if (message.type() == "channel_subscription_request") {
      // After the messages sent before it.
      co_await wait_published();
      co_await process_channel_subscription(std::move(message));
    } else {
      add_trace_time(message, "broker_ws_receive", received_at);
      Outgoing item;
      item.bytes = size;
      item.unread_counted = unread_counted;
      if (unread_counted) {
        item.unread_charge = charge;
        // Taken before publish() can suspend; publisher_task() gives it back if the channel turns
        // out to be read.
        unread_budget_.take(channel, charge);
      }
      item.message.emplace(std::move(message));
      // The session as it is at receipt, not as it may be when the batch leaves.
      item.context = Value(session_->serialize());
      item.ref_id = std::move(ref_id);
      co_await publish(std::move(item));
    }
    co_return;
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  // Outside the handler because publish() must be awaited. Going through the queue keeps the
  // answer behind the results of earlier messages.
  Map error = general_error(failure, participant_.is_admin);
  broker_log().warning("{}", error.at("message").as_string());
  Outgoing answer;
  answer.error = std::move(error);
  answer.ref_id = std::move(ref_id);
  co_await publish(std::move(answer));
}

std::size_t MessagebusWebsocket::context_bytes() {
  // The session's fields keep their sizes but for a few integers: measured once.
  if (!context_bytes_) context_bytes_ = kelm::utils::msgpack_encode(Value(session_->serialize())).size();
  return *context_bytes_;
}

// Hands an item to the publisher and returns once it is queued, not once it is sent;
// wait_published() is there for that. Waits while the queue is full.
asio::awaitable<void> MessagebusWebsocket::publish(Outgoing item) {
  if (!publisher_) {
    // Made with the first message: an idle connection keeps none.
    publisher_ = std::make_shared<Publisher>(websocket_executor_);
    start_task(publisher_task(publisher_), "messagebus_publisher");
  }
  if (publisher_->ended) {
    // Nothing is queued before it any more.
    if (item.message) {
      co_await transport_.send_message(std::move(*item.message), std::move(item.context));
    } else {
      co_await send_general_error(std::move(item.error), std::move(item.ref_id));
    }
    co_return;
  }
  Publisher& p = *publisher_;
  while (p.full() && !p.ended) co_await Publisher::wait(p.room_wake);
  p.bytes += item.bytes;
  p.queue.push_back(std::move(item));
  p.queued_wake.cancel();
}

// Returns when the queue is empty and no batch is on its way, or at once if there is no publisher.
// The check of ended keeps it from waiting for a publisher that can no longer drain anything.
asio::awaitable<void> MessagebusWebsocket::wait_published() {
  if (!publisher_) co_return;
  while (!publisher_->idle() && !publisher_->ended) co_await Publisher::wait(publisher_->room_wake);
}

// Takes items from the front in turn: a lone error answer, or a run of messages as one batch. A
// failure is logged and the loop goes on with the next items. With stopping set it still empties
// the queue before it ends.
asio::awaitable<void> MessagebusWebsocket::publisher_task(std::shared_ptr<Publisher> publisher) {
  Publisher& p = *publisher;
  // Whoever waits for room or for the queue to drain must not wait for an ended publisher.
  struct EndMark {
    Publisher& p;
    // A destructor, so that the mark is set on every way out, cancellation and exceptions
    // included.
    ~EndMark() {
      p.ended = true;
      p.room_wake.cancel();
    }
  } end_mark{p};
  for (;;) {
    while (p.queue.empty() && !p.stopping) {
      co_await Publisher::wait(p.queued_wake);
      // wait() drops its error code, so an ordinary wake-up and the cancellation of this task look
      // alike until the state is asked here.
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
    }
    // The loop above was left with an empty queue, which means stopping is set and nothing remains
    // to be sent.
    if (p.queue.empty()) co_return;
    p.busy = true;
    std::size_t bytes = 0;
    try {
      if (!p.queue.front().message) {
        Outgoing answer = std::move(p.queue.front());
        p.queue.pop_front();
        // A place in the queue is free as soon as the item is taken out, before it is sent.
        p.room_wake.cancel();
        co_await send_general_error(std::move(answer.error), std::move(answer.ref_id));
      } else {
        // The messages at the front, up to the next answer: an answer leaves after the messages
        // before it.
        std::vector<OutgoingMessage> batch;
        std::vector<std::string> ref_ids;
        std::vector<UnreadBudget::Charge> charges;
        // With message, message, answer, message in the queue, the first round takes two messages,
        // the second the answer and the third the last message.
        while (!p.queue.empty() && p.queue.front().message && batch.size() < kPublishBatch) {
          Outgoing& item = p.queue.front();
          bytes += item.bytes;
          charges.push_back(item.unread_charge);
          batch.push_back(OutgoingMessage{std::move(*item.message), std::move(item.context), item.unread_counted});
          ref_ids.push_back(std::move(item.ref_id));
          p.queue.pop_front();
        }
        std::vector<std::string> channels;
        // The names are copied because the batch is moved away in the next call and the results
        // refer to messages by position only.
        for (const auto& outgoing : batch) channels.emplace_back(outgoing.message.channel());
        p.room_wake.cancel();
        const std::vector<SentMessage> sent = co_await transport_.send_messages(std::move(batch));
        for (std::size_t i = 0; i < sent.size(); ++i) {
          // An unread channel is remembered twice over: on_receive() refuses further data for it
          // once the budget is used up, and on_disconnect() deletes it. For a channel that is read
          // the charge goes back.
          if (sent[i].unread) {
            unread_channels_.insert(channels[i]);
          } else {
            unread_budget_.give_back(channels[i], charges[i]);
          }
          // One failed message is answered with its own ref_id and does not hold up the others of
          // the batch.
          if (!sent[i].failure) continue;
          Map error = general_error(sent[i].failure, participant_.is_admin);
          broker_log().warning("{}", error.at("message").as_string());
          co_await send_general_error(std::move(error), std::move(ref_ids[i]));
        }
      }
    } catch (const std::exception& error) {
      broker_log().error("Messagebus publisher failed: {}", error.what());
    }
    // Lowered only now, also after a failure, so that full() counts the batch while it is on its
    // way. An error answer was queued with 0 bytes and takes nothing off.
    p.bytes -= bytes;
    p.busy = false;
    p.room_wake.cancel();
  }
}

// Writes to the websocket directly and only logs a failure, so callers can go on with their work.
// Without a ref_id the field is left out.
asio::awaitable<void> MessagebusWebsocket::send_general_error(Map error, std::string ref_id) {
  Map fields{{"sender", worker_user_id_}, {"channel", channels_.session_channel}, {"error", std::move(error)}};
  if (!ref_id.empty()) fields.insert_or_assign("ref_id", std::move(ref_id));
  try {
    co_await send_to_websocket(Message::create(MessageType::GENERAL_ERROR, std::move(fields)));
  } catch (const std::exception& send_error) {
    broker_log().error("Failed to send error to messagebus websocket: {}", send_error.what());
  }
}

// The distinct channels in the order of the readers. A service channel can have more than one
// reader and appears once.
std::vector<std::string> MessagebusWebsocket::subscribed_channels() const {
  std::vector<std::string> all;
  for (const auto& entry : readers_) {
    for (const auto& channel : entry->channels) {
      if (std::find(all.begin(), all.end(), channel) == all.end()) all.push_back(channel);
    }
  }
  return all;
}

// Counts per reader and not per name: a service channel subscribed twice counts as 2 here but
// appears once in subscribed_channels(). The limit per connection uses this number.
std::size_t MessagebusWebsocket::subscription_count() const {
  std::size_t count = 0;
  for (const auto& entry : readers_) count += entry->channels.size();
  return count;
}

asio::awaitable<void> MessagebusWebsocket::delete_temporary_channel(const std::string& channel) {
  const auto it = temporary_channels_.find(channel);
  if (it == temporary_channels_.end()) co_return;
  const std::string stream_channel = it->second;
  // Removed before the await, so that no one else finds the entry and deletes the channel a second
  // time while this call is suspended.
  temporary_channels_.erase(it);
  co_await transport_.delete_channel(stream_channel);
}

// Without a request it makes the connection's first subscription, to its user and session
// channels. The exception is kept until the lock is released, as otherwise every later
// subscription and on_disconnect() would wait for the lock without end.
asio::awaitable<void> MessagebusWebsocket::process_channel_subscription(std::optional<Message> request) {
  co_await subscription_lock_.lock();
  std::exception_ptr failure;
  try {
    // on_disconnect() sets this under the same lock: a subscription that comes later adds no
    // reader that nobody would stop.
    if (!closing_) {
      const std::string answer_channel =
          request ? std::string(request->back_channel()) : channels_.session_channel;
      Message answer = Message::create(MessageType::CHANNEL_SUBSCRIPTION_EVENT,
                                       Map{{"sender", worker_user_id_}, {"channel", answer_channel}});
      if (request) answer.set("ref_id", std::string(request->id()));
      std::string operation = "add";
      std::vector<std::string> requested;
      if (request) {
        // An operation that is not a string becomes empty, which subscribe() refuses as invalid.
        operation = request->get("operation").is_string() ? request->get("operation").as_string() : "";
        for (const auto& channel : request->get("channels").as_list()) requested.push_back(channel.as_string());
      } else {
        requested = {channels_.user_channel, channels_.session_channel};
      }
      // The answer is sent after the readers were changed, so its list describes subscriptions
      // that are in place.
      co_await subscribe(answer, operation, requested);
      co_await transport_.send_message(std::move(answer));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  subscription_lock_.unlock();
  if (failure) std::rethrow_exception(failure);
}

// Takes channels away first and adds new ones afterwards, which lets "set" swap channels at the
// limit. Refusals are written into the answer instead of being thrown. The caller must hold
// subscription_lock_, because readers_ is iterated across awaits.
asio::awaitable<void> MessagebusWebsocket::subscribe(Message& answer, const std::string& operation,
                                                     const std::vector<std::string>& requested) {
  const auto refuse = [&answer](std::string text) {
    answer.set("error", Map{{"message", std::move(text)}, {"code", Value()}, {"details", Value()}});
    answer.set("subscribed_channels", List{});
  };
  if (operation != "set" && operation != "add" && operation != "remove") {
    refuse(fmt::format("Invalid operation '{}'", operation));
    co_return;
  }
  if (requested.size() > settings_.max_channels_per_request) {
    refuse(fmt::format("Too many channels in subscription request: {}, at most {} are accepted", requested.size(),
                       settings_.max_channels_per_request));
    co_return;
  }
  std::vector<std::string> channels;
  for (const auto& name : requested) {
    // Duplicates are dropped after the names are resolved, so two names for the same channel count
    // as one. The limit per request above still counts names as sent.
    std::string channel = resolve_channel(name, channels_);
    if (std::find(channels.begin(), channels.end(), channel) == channels.end()) channels.push_back(std::move(channel));
  }
  const auto is_requested = [&](const std::string& c) {
    return std::find(channels.begin(), channels.end(), c) != channels.end();
  };
  // The connection's session channel carries its answers and stays for its whole life.
  std::set<std::string> removals;
  // With a and b subscribed, "set" of b and c removes a, "remove" of b removes b, and "add"
  // removes nothing.
  for (const auto& channel : subscribed_channels()) {
    if (channel == channels_.session_channel) continue;
    if ((operation == "remove" && is_requested(channel)) || (operation == "set" && !is_requested(channel))) {
      removals.insert(channel);
    }
  }
  for (auto it = readers_.begin(); it != readers_.end();) {
    auto& entry = **it;
    std::vector<std::string> gone;
    for (const auto& channel : entry.channels) {
      if (removals.contains(channel)) gone.push_back(channel);
    }
    // Three cases: a reader that loses nothing is left alone, one that loses all its channels is
    // stopped and dropped, and one that loses some goes on with the rest.
    if (gone.empty()) {
      ++it;
    } else if (gone.size() == entry.channels.size()) {
      co_await entry.reader->stop(false);
      // Its task ends on its own; the connection still waits for it at the end.
      if (entry.task) tasks_.push_back(entry.task);
      it = readers_.erase(it);
    } else {
      std::erase_if(entry.channels, [&](const std::string& c) { return removals.contains(c); });
      co_await entry.reader->remove_channels(std::move(gone));
      ++it;
    }
  }
  // After the readers have let go of the channels, so that none is deleted while still being read.
  for (const auto& channel : removals) co_await delete_temporary_channel(channel);
  if (operation != "remove") {
    std::vector<std::string> plain;
    std::vector<std::string> start_ids;
    const std::vector<std::string> before = subscribed_channels();
    std::size_t count = subscription_count();
    for (const auto& channel : channels) {
      // Asking again for a plain channel takes no further place, so it works even at the limit. A
      // service channel gets a new reader each time and is counted again.
      const bool plain_again = !channel.starts_with("service:") &&
                               std::find(before.begin(), before.end(), channel) != before.end();
      if (!plain_again && count >= settings_.max_channels_per_connection) {
        broker_log().warning("Subscription limit reached for {}", participant_.user_id);
        // Channels accepted earlier in the same request are already collected and still get their
        // reader; the refusal does not undo them or the removals.
        co_await add_plain_channels(std::move(plain), std::move(start_ids));
        refuse(fmt::format("Too many channel subscriptions: at most {} per connection are accepted",
                           settings_.max_channels_per_connection));
        co_return;
      }
      if (!plain_again) ++count;
      if (!co_await check_channel_access(transport_, channel, ChannelOperation::read, participant_, config_jsonrpc_channel_)) {
        broker_log().warning("Access to channel {} denied for {}", channel, participant_.user_id);
        co_await add_plain_channels(std::move(plain), std::move(start_ids));
        refuse(fmt::format("Read access to channel '{}' denied", channel));
        co_return;
      }
      if (channel.starts_with("service:")) {
        // Joins the participant and the unique part of the session channel: participant P on
        // "session:1234" becomes "P:1234". Two connections of one participant thus appear as two
        // consumers.
        const std::string consumer =
            fmt::format("{}:{}", participant_.user_id, channels_.session_channel.substr(std::string_view("session:").size()));
        auto entry = std::make_shared<ReaderEntry>();
        entry->reader = std::make_shared<ConsumerGroupMessageReader>(transport_, channel, consumer);
        // The connection passes messages on without their context.
        entry->reader->set_context_wanted(false);
        entry->service_channel = channel;
        entry->channels = {channel};
        ChannelStartIds start;
        start.emplace(channel, "0");
        co_await entry->reader->set_channels(std::move(start));
        // Listed before its task starts, so the cleanup finds the reader from its first moment on.
        readers_.push_back(entry);
        entry->task = kelm::async::create_background_task(reader_task(entry), websocket_executor_,
                                                          "messagebus_reader");
        continue;
      }
      if (channel.starts_with("session:")) {
        if (channel != channels_.session_channel && !temporary_channels_.contains(channel)) {
          try {
            // Remembered under the requested name together with the channel that has to be deleted
            // when the subscription is removed or the connection ends.
            temporary_channels_.emplace(channel, co_await transport_.create_session_channel(
                                                     participant_.user_id, "temporary",
                                                     channel.substr(std::string_view("session:").size()), false));
          } catch (const ChannelExistsError&) {
            // Made by someone else, who also removes it.
          }
        }
      } else if (channel.starts_with("host:") || channel.starts_with("user:")) {
        Map info;
        info.insert_or_assign("owner-id", participant_.user_id);
        co_await transport_.create_channel(channel, std::move(info));
      } else if (channel.starts_with("event:")) {
        co_await transport_.create_channel(channel);
      }
      // Plain channels are collected and handed to the shared reader in one call after the loop.
      plain.push_back(channel);
      // The connection's own session channel was made for it at the connect: it is read from its
      // start, so that an answer sent there before this subscription was complete is not lost.
      start_ids.push_back(channel == channels_.session_channel ? "0" : plain_start_id(channel));
    }
    co_await add_plain_channels(std::move(plain), std::move(start_ids));
  }
  List subscribed;
  for (auto& channel : subscribed_channels()) subscribed.emplace_back(std::move(channel));
  answer.set("subscribed_channels", std::move(subscribed));
}

// Adds to the one plain reader or makes it if there is none, which is what keeps it single. The
// two vectors run in parallel: start_ids[i] belongs to channels[i].
asio::awaitable<void> MessagebusWebsocket::add_plain_channels(std::vector<std::string> channels,
                                                              std::vector<std::string> start_ids) {
  if (channels.empty()) co_return;
  std::shared_ptr<ReaderEntry> plain;
  for (const auto& entry : readers_) {
    if (!entry->consumer_group()) plain = entry;
  }
  ChannelStartIds start;
  for (std::size_t i = 0; i < channels.size(); ++i) start.insert_or_assign(channels[i], start_ids[i]);
  if (plain) {
    for (auto& channel : channels) {
      if (std::find(plain->channels.begin(), plain->channels.end(), channel) == plain->channels.end()) {
        plain->channels.push_back(channel);
      }
    }
    co_await plain->reader->add_channels(std::move(start));
    co_return;
  }
  plain = std::make_shared<ReaderEntry>();
  plain->reader = std::make_shared<MessageReader>(transport_, fmt::format("{}/{}", participant_.user_id, channels_.session_channel));
  // The connection passes messages on without their context.
  plain->reader->set_context_wanted(false);
  plain->channels = std::move(channels);
  // The reader gets its channels before its task runs, so it does not begin with nothing to read.
  co_await plain->reader->set_channels(std::move(start));
  readers_.push_back(plain);
  plain->task = kelm::async::create_background_task(reader_task(plain), websocket_executor_, "messagebus_reader");
}

// Runs one reader until it is stopped or fails; a failure ends this reader and is logged, while
// the connection goes on. The handler holds the entry, so the reader stays alive for the
// acknowledgement.
asio::awaitable<void> MessagebusWebsocket::reader_task(std::shared_ptr<ReaderEntry> entry) {
  try {
    MessageHandler forward = [this, entry](ReceivedMessage& received) -> asio::awaitable<void> {
      // Messages of service channels and of the user channel are acknowledged; session and event
      // messages are not. Decided here, before the message is moved away.
      const bool acknowledge =
          entry->consumer_group() || received.message.channel() == channels_.user_channel;
      const std::string channel(received.message.channel());
      co_await send_to_websocket(std::move(received.message), std::move(received.packed));
      // Comes after the forwarding: if encoding throws, this is not reached and the message stays
      // unacknowledged.
      if (acknowledge) co_await entry->reader->ack_message(channel, received.redis_id);
    };
    co_await entry->reader->get_messages(std::move(forward));
  } catch (const std::exception& error) {
    broker_log().error("Messagebus reader {} failed: {}", entry->reader->to_string(), error.what());
  }
}

// A message that comes already packed is passed on as it is and gets no send time in its trace;
// others are stamped and encoded. Encoding happens before the lock is taken, so other writers can
// send meanwhile.
asio::awaitable<void> MessagebusWebsocket::send_to_websocket(Message message, std::string packed) {
  std::string frame;
  if (packed.empty()) {
    add_trace_time(message, "broker_ws_send", now_ms());
    frame = co_await codec_.encode(message);
  } else {
    frame = co_await codec_.encode_packed(std::move(packed));
  }
  if (!websocket_->connected()) co_return;
  co_await write_lock_.lock();
  try {
    // Asked again because the connection may have closed while this call waited for the lock.
    if (websocket_->connected()) {
      co_await websocket_->send(std::move(frame), true);
      ++statistics().messages_sent;
    }
  } catch (const std::exception& error) {
    broker_log().debug("Message to messagebus websocket dropped: {}", error.what());
  }
  write_lock_.unlock();
}

// Called by the sweep. Marks the session as used, or ends the connection once the session is
// deleted. ending_ makes sure that the notice and the closing are started once, however many
// sweeps follow.
void MessagebusWebsocket::keep_session() {
  if (ending_) return;
  if (session_->deleted) {
    ending_ = true;
    broker_log().info("Session {} deleted, closing websocket", session_->session_id.value_or(""));
    // A task of its own, because this callback cannot await. The closing ends the receive loop in
    // run(), which then does the cleanup.
    start_task(end_with(general_notice("Session deleted"), 1000), "messagebus_session_end");
    return;
  }
  session_->update_messagebus_last_used();
}

void MessagebusWebsocket::end_for_lost_slot() {
  if (ending_) return;
  ending_ = true;
  // Its slot would soon count no more: the connection ends rather than go on uncounted, and its
  // client comes back later.
  broker_log().error("The messagebus connection slot could not be refreshed, closing the connection");
  start_task(end_with(std::nullopt, kSlotLostCloseCode), "messagebus_slot_lost");
}

// The notice goes first, since nothing can be sent after the close. Failures are only logged:
// run() cleans up in any case.
asio::awaitable<void> MessagebusWebsocket::end_with(std::optional<Map> notice, std::uint16_t code) {
  try {
    if (notice) co_await send_general_error(std::move(*notice), std::string());
    co_await websocket_->close(code);
  } catch (const std::exception& error) {
    broker_log().debug("Closing the websocket failed: {}", error.what());
  }
}

// Undoes what on_connect() and the subscriptions set up, as far as it was reached. The steps stand
// in separate try blocks, so a failure in one does not keep the slot, the channels or the tasks
// from being dealt with.
asio::awaitable<void> MessagebusWebsocket::on_disconnect() {
  broker_log().info("Websocket client disconnected from messagebus");
  if (sweep_id_) ConnectionSweep::of(websocket_executor_).remove(*std::exchange(sweep_id_, std::nullopt));
  // Waits for a subscription in progress; once closing_ is set later ones do nothing, so readers_
  // stays as it is for the loops below.
  co_await subscription_lock_.lock();
  closing_ = true;
  subscription_lock_.unlock();
  for (const auto& entry : readers_) {
    try {
      co_await entry->reader->stop(false);
    } catch (const std::exception& error) {
      broker_log().error("Failed to stop {}: {}", entry->reader->to_string(), error.what());
    }
  }
  try {
    // Lowered before the question for connected users: an empty answer then means that this was
    // the last connection, and the disconnected event is due.
    if (count_raised_) co_await transport_.update_websocket_count(*session_, -1);
    if (!channels_.session_channel.empty()) co_await transport_.delete_channel(channels_.session_channel);
    if (!counted_type_.empty()) {
      std::vector<std::string> ids{counted_id_};
      if ((co_await transport_.get_websocket_connected_users(std::move(ids), counted_type_)).empty()) {
        co_await publish_connection_event(counted_type_ == "user" ? "user_disconnected" : "host_disconnected");
      }
    }
  } catch (const std::exception& error) {
    broker_log().error("Messagebus disconnect failed: {}", error.what());
  }
  try {
    if (slot_) co_await transport_.release_connection_slot(*slot_);
    // Deleted above already; the rest are channels this connection wrote into without anyone
    // reading them.
    unread_channels_.erase(channels_.session_channel);
    if (!unread_channels_.empty()) {
      std::vector<std::string> unread(unread_channels_.begin(), unread_channels_.end());
      co_await transport_.delete_unread_channels(std::move(unread));
    }
  } catch (const std::exception& error) {
    broker_log().error("Messagebus disconnect failed: {}", error.what());
  }
  // stop(false) above only asked the readers to end; here they are waited for one by one.
  for (const auto& entry : readers_) co_await entry->reader->wait_stopped();
  // After the readers, whose end would otherwise count down on a deleted channel.
  const auto temporary = std::exchange(temporary_channels_, {});
  for (const auto& [channel, stream_channel] : temporary) {
    try {
      co_await transport_.delete_channel(stream_channel);
    } catch (const std::exception& error) {
      broker_log().error("Failed to delete channel {}: {}", stream_channel, error.what());
    }
  }
  // The tasks refer to this connection: it ends only after them.
  const auto running = [this] {
    for (const auto& entry : readers_) {
      if (entry->task && !entry->task->done()) return true;
    }
    return std::any_of(tasks_.begin(), tasks_.end(), [](const auto& t) { return !t->done(); });
  };
  while (running()) co_await kelm::async::sleep_seconds(0.01);
}

}  // namespace vozarerid::messagebus
