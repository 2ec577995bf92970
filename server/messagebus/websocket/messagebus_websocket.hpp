#pragma once
// One participant's connection to the message bus: a client agent, a depot server or an
// administrator, over one accepted WebSocket of a worker.
//
// `run` serves the connection until it closes: it names the participant, counts the connection,
// creates its session channel and subscribes it to its user and session channels, then turns each
// binary frame into a message on a Redis stream (after filling in the sender, resolving aliases and
// checking channels and message type) and forwards every message of the subscribed channels. Its
// session and connection slot are kept by the loop's connection sweep (connection_sweep.hpp). The
// connection owns all its tasks (receive loop, one reader task per reader, the initial
// subscription, the publisher, its closing by the sweep) and ends them before `run` returns; frames leave through
// one writer, one at a time. Received messages reach Redis in batches, one round trip each, in the
// order they came; a refused message's answer follows the messages before it. Everything runs on
// the worker's event loop; compression on `settings.pool`.

#include <algorithm>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/async/async_lock.hpp"
#include "common/messagebus/message.hpp"
#include "server/application/http_types.hpp"
#include "server/messagebus/websocket/access.hpp"
#include "server/messagebus/websocket/frames.hpp"
#include "server/messagebus/websocket/routing.hpp"
#include "server/messagebus/websocket/unread_budget.hpp"
#include "server/session/kelm_session.hpp"

namespace kelm::async {
class BackgroundTask;
}

namespace vozarerid::messagebus {

class MessageReader;

// Counters of the worker process, read by its metrics collector; event-loop thread only.
struct MessagebusWebsocketStatistics {
  std::int64_t messages_sent = 0;
  std::int64_t messages_received = 0;
};
MessagebusWebsocketStatistics& statistics();

// The `error` map of a general error: the error's text as message, code null and, for an
// administrator only, the error's details.
kelm::types::Map general_error(const std::exception_ptr& error, bool is_admin);

inline constexpr std::size_t kDefaultMaxMessageSize = std::size_t{16} << 20;

struct MessagebusWebsocketSettings {
  // How often the session is checked, its message-bus use renewed and the slot refreshed.
  double session_refresh_interval = 30.0;
  // Pause before a failed slot refresh is tried again.
  double manager_interval = 1.0;
  // Compression and decompression run here; unset: inline.
  boost::asio::any_io_executor pool;
  // The largest message a participant may send, decompressed (option
  // `messagebus-max-message-size`); a WebSocket message larger still closes the connection.
  std::size_t max_message_size = kDefaultMaxMessageSize;
  // "configserver" or "depotserver"; a depot server refuses connections.
  std::string server_role = {};
  // The configuration server's host id ("service:config:<kind>" channels, its own connections).
  std::string configserver_id = {};
  // Option `disabled-features`: terminals and processes may be refused by it.
  std::set<std::string> disabled_features = {};
  // "service_worker:<node>:<number>" of the serving worker: the sender of the broker's messages.
  std::string worker_user_id = {};
  // Channels one subscription request may name, and subscriptions a connection may hold (a
  // service channel subscribed twice counts twice: each has its reader).
  std::size_t max_channels_per_request = 100;
  std::size_t max_channels_per_connection = 500;
  // Bus connections open at once per session and per client address, over all workers (options
  // `messagebus-max-connections-per-session`, `messagebus-max-connections-per-address`; 0: no
  // limit). A connection beyond them is closed with 1013 right after it opened.
  std::size_t max_connections_per_session = 50;
  std::size_t max_connections_per_address = 1000;
  // What one connection may write into session channels that no reader counts (option
  // `messagebus-max-unread-bytes-per-connection`), counted as Redis holds it (UnreadBudget); such
  // channels go when it closes.
  std::size_t max_unread_bytes = std::size_t{16} << 20;
};

// Compressed frames may be a little larger than what they hold.
std::size_t websocket_message_limit(std::size_t max_message_size);

class MessagebusWebsocket {
 public:
  // `session` is an authenticated host session or an administrator's (`participant_of`);
  // `compression` the parsed query parameter.
  MessagebusWebsocket(Transport transport, std::shared_ptr<application::WebSocket> websocket,
                      std::shared_ptr<session::KELMSession> session, std::string compression,
                      MessagebusWebsocketSettings settings = {});
  ~MessagebusWebsocket();
  MessagebusWebsocket(const MessagebusWebsocket&) = delete;
  MessagebusWebsocket& operator=(const MessagebusWebsocket&) = delete;

  // Serves the accepted connection until it ends; returns the close code.
  boost::asio::awaitable<std::uint16_t> run();

  // "host:<id>" of a host session, "user:<name>" of an administrator's; none for any other session.
  static std::optional<std::string> participant_of(const session::KELMSession& session);

  const std::string& user_id() const { return participant_.user_id; }
  const std::string& session_channel() const { return channels_.session_channel; }

 private:
  struct ReaderEntry;
  struct Outgoing;
  struct Publisher;

  boost::asio::awaitable<void> on_connect();
  boost::asio::awaitable<void> on_receive(std::string frame, std::int64_t received_at);
  boost::asio::awaitable<void> on_disconnect();
  boost::asio::awaitable<void> process_channel_subscription(std::optional<kelm::messagebus::Message> request);
  boost::asio::awaitable<void> subscribe(kelm::messagebus::Message& answer, const std::string& operation,
                                         const std::vector<std::string>& requested);
  boost::asio::awaitable<void> add_plain_channels(std::vector<std::string> channels, std::vector<std::string> start_ids);
  // The sweep's calls: the session checked and marked used, or the slot lost for good. Either may
  // start the connection's end.
  void keep_session();
  void end_for_lost_slot();
  boost::asio::awaitable<void> end_with(std::optional<kelm::types::Map> notice, std::uint16_t code);
  boost::asio::awaitable<void> reader_task(std::shared_ptr<ReaderEntry> entry);
  // `packed`: the message's MessagePack form as read from its stream, sent as it is; empty (the
  // reader leaves it so for trace messages, which get their send time here): encoded here.
  boost::asio::awaitable<void> send_to_websocket(kelm::messagebus::Message message, std::string packed = {});
  boost::asio::awaitable<void> send_general_error(kelm::types::Map error, std::string ref_id);
  // Queues a checked message for its stream, or the answer to a refused one; waits while the
  // queue is full.
  boost::asio::awaitable<void> publish(Outgoing item);
  // Returns once everything queued so far has left.
  boost::asio::awaitable<void> wait_published();
  // Holds its publisher: a task torn down with the event loop may end after the connection.
  boost::asio::awaitable<void> publisher_task(std::shared_ptr<Publisher> publisher);
  boost::asio::awaitable<void> publish_connection_event(const char* event);
  void start_task(boost::asio::awaitable<void> task, std::string name);
  std::vector<std::string> subscribed_channels() const;
  std::size_t subscription_count() const;
  boost::asio::awaitable<void> delete_temporary_channel(const std::string& channel);
  bool is_configserver_host() const;
  std::size_t context_bytes();
  // A connection slot not refreshed for this long belongs to a worker that is gone.
  std::int64_t slot_stale_ms() const {
    return std::max<std::int64_t>(10000, static_cast<std::int64_t>(settings_.session_refresh_interval * 3000));
  }

  Transport transport_;
  std::shared_ptr<application::WebSocket> websocket_;
  std::shared_ptr<session::KELMSession> session_;
  MessagebusWebsocketSettings settings_;
  FrameCodec codec_;
  BusParticipant participant_;
  ConnectionChannels channels_;
  std::string worker_user_id_;
  std::string config_jsonrpc_channel_;
  // "client", "depot" or "user"; empty for the configuration server's own connections.
  std::string counted_type_;
  std::string counted_id_;
  std::vector<std::shared_ptr<ReaderEntry>> readers_;
  // Session channels that this connection's subscriptions created (subscribed name, stream name):
  // they go when unsubscribed or when the connection closes.
  std::map<std::string, std::string> temporary_channels_;
  boost::asio::any_io_executor websocket_executor_;
  std::vector<std::shared_ptr<kelm::async::BackgroundTask>> tasks_;
  // The connection's place in its loop's sweep, from the end of its opening to its closing.
  std::optional<std::uint64_t> sweep_id_;
  // Received messages on their way to Redis: while one batch is written the next gathers. Shared
  // with the publisher's task.
  std::shared_ptr<Publisher> publisher_;
  // Serialises subscription changes with each other and with the closing.
  kelm::async::AsyncLock subscription_lock_;
  // One frame at a time leaves through the WebSocket.
  kelm::async::AsyncLock write_lock_;
  // This connection's place among the connections of its session and its address.
  std::optional<ConnectionSlot> slot_;
  // What was written into session channels that no reader counted at the time, and those channels.
  UnreadBudget unread_budget_;
  std::set<std::string> unread_channels_;
  // The MessagePack size of the context that each message is sent with.
  std::optional<std::size_t> context_bytes_;
  // The connection counter was raised and must be lowered again.
  bool count_raised_ = false;
  bool closing_ = false;
  // The sweep has started the connection's end.
  bool ending_ = false;
  std::uint16_t close_code_ = 1000;
};

}  // namespace vozarerid::messagebus
