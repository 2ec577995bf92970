#pragma once
// The message bus in Redis: one stream per channel ("<prefix>:messagebus:channels:<channel>")
// with an info hash beside it (":info"), and one connection counter per connected client, depot
// and user ("<prefix>:messagebus:connections:<kind>s:<id>"). This unit and the readers
// (message_reader.hpp) are the only writers and readers of these keys.
//
// The asynchronous calls run on the caller's event loop with its Redis client; Redis errors reach
// the caller.

#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/messagebus/message.hpp"
#include "common/types/value.hpp"
#include "server/redis/redis_access.hpp"
#include "server/session/kelm_session.hpp"

namespace vozarerid::messagebus {

// Approximate length limit of every append, and trim length of ordinary channels.
inline constexpr std::int64_t kMaxStreamLength = 1000;
inline constexpr std::int64_t kMaxStreamLengthHost = 100;
inline constexpr std::int64_t kMaxStreamLengthEvent = 50;
// Bytes a channel's stream should hold at most: an append keeps only as many entries as fit this
// at its own message's size (at least the new one, at most kMaxStreamLength).
inline constexpr std::int64_t kMaxStreamBytes = std::int64_t{64} << 20;
// The clean-up trims entries older than this.
inline constexpr std::int64_t kStreamRecordMaxAgeSeconds = 300;
// Host, user and event channels whose last acknowledged entry is older go at a full clean-up.
inline constexpr std::int64_t kChannelIdleLimitMs = 7776000000;
inline constexpr std::string_view kChannelInfoSuffix = ":info";

// Trace requests and responses collect the times of their way in their trace map.
bool is_trace_message(const kelm::messagebus::Message& message);

// The approximate length limit of an append whose entry takes `entry_bytes`.
std::int64_t stream_length_limit(std::size_t entry_bytes);

// `create_channel` with `exists_ok` false found the channel's stream.
class ChannelExistsError : public std::runtime_error {
 public:
  ChannelExistsError() : std::runtime_error("Already exists") {}
};

// One message for `Transport::send_messages`: the message and the context it is sent with.
struct OutgoingMessage {
  kelm::messagebus::Message message;
  kelm::types::Value context;
  // Ask in the same round trip whether a reader counts the channel (`SentMessage::unread`).
  bool count_readers = false;
};

// What became of one message of `Transport::send_messages`: its entry id, or why it was not
// appended.
struct SentMessage {
  std::string redis_id;
  std::exception_ptr failure;
  // Asked for, and no reader counted the channel when the message was appended.
  bool unread = false;
};

// One bus connection's place among those of its session and of its client address.
struct ConnectionSlot {
  std::string session_key;
  std::string address_key;
  std::string member;
};

// The bus's keys in one process's Redis. Built once per process from its RedisAccess and handed
// to the readers, the broker and the workers; copies share the RedisAccess (a reload of the Redis
// settings reaches every holder). The coroutines use the transport they were called on, which
// must outlive them.
class Transport {
 public:
  explicit Transport(redis::RedisAccess redis) : redis_(std::move(redis)) {}

  const redis::RedisAccess& redis() const { return redis_; }

  // "<redis-prefix>:messagebus".
  std::string key_prefix() const;
  // "<redis-prefix>:messagebus:channels:".
  std::string channels_key_prefix() const;
  // The stream key of a channel (the channel as the writer gave it).
  std::string channel_stream_key(std::string_view channel) const;

  // Appends the message to its channel's stream (approximately capped by `stream_length_limit`) and
  // returns the entry id. The entry holds "message" (its MessagePack form) and, for a context that
  // is not null or empty, "context" (MessagePack); trace messages get "broker_redis_send" in their
  // trace map first. kelm::exceptions::ValueError "Channel not set" for a message without channel.
  // The message is taken by value: a trace message gets its send time.
  // (Two overloads rather than a default argument: a default argument would be a temporary of the
  // caller's co_await expression.)
  boost::asio::awaitable<std::string> send_message(kelm::messagebus::Message message) const;
  boost::asio::awaitable<std::string> send_message(kelm::messagebus::Message message, kelm::types::Value context) const;
  // Appends the messages in their order in one round trip (a pipeline, not a transaction: each
  // entry stands alone as with `send_message`); one result per message, in the same order.
  // Failures are returned, never raised.
  boost::asio::awaitable<std::vector<SentMessage>> send_messages(std::vector<OutgoingMessage> messages) const;
  // The blocking twin for code outside a loop (backend methods in the thread pool); it waits up
  // to `connect_timeout` seconds for a connection (0: for ever, see redis/pools.hpp).
  std::string sync_send_message(kelm::messagebus::Message message, const kelm::types::Value& context = nullptr,
                                double connect_timeout = 0) const;

  // Makes the channel's stream exist (a placeholder entry "ignore" that readers skip) and writes
  // `info` to its info hash. An existing stream is left alone, or with `exists_ok` false the call
  // fails with ChannelExistsError "Already exists". Returns the channel.
  boost::asio::awaitable<std::string> create_channel(std::string channel, kelm::types::Map info = {},
                                                     bool exists_ok = true) const;
  // "session:<uuid>" with owner, purpose and reader count 0 in its info; a given session id is
  // written in canonical form, else a new UUID4 is used.
  boost::asio::awaitable<std::string> create_session_channel(std::string owner_id, std::string purpose,
                                                             std::optional<std::string> session_id = std::nullopt,
                                                             bool exists_ok = true) const;
  // Removes stream and info hash.
  boost::asio::awaitable<void> delete_channel(std::string channel) const;

  // Creates a session channel, runs `body(channel)` and deletes the channel afterwards, also when
  // the body fails or is cancelled.
  template <class F>
  auto with_session_channel(std::string owner_id, std::string purpose, F body) const
      -> std::invoke_result_t<F&, const std::string&> {
    using Result = typename std::invoke_result_t<F&, const std::string&>::value_type;
    const std::string channel = co_await create_session_channel(std::move(owner_id), std::move(purpose));
    std::exception_ptr failure;
    std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>> result{};
    try {
      if constexpr (std::is_void_v<Result>) {
        co_await body(channel);
      } else {
        result.emplace(co_await body(channel));
      }
    } catch (...) {
      failure = std::current_exception();
    }
    // A cancelled body must still remove its channel.
    co_await boost::asio::this_coro::reset_cancellation_state();
    co_await delete_channel(channel);
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<Result>) co_return std::move(*result);
  }

  // Adds `increment` to the connection counter of the session's participant: clients and depots
  // by host id, users by name; the configuration server's own connections are not counted. Redis
  // failures are logged, never raised.
  boost::asio::awaitable<void> update_websocket_count(const session::KELMSession& session, int increment) const;
  // The sorted ids with at least one open connection, among `user_ids` (all when empty), of the
  // type "client", "depot" or "user" (all types when empty). One round trip (a server-side script).
  boost::asio::awaitable<std::vector<std::string>> get_websocket_connected_users(
      std::vector<std::string> user_ids = {}, std::string user_type = {}) const;
  // The same with the synchronous client, for a pool thread.
  std::vector<std::string> sync_get_websocket_connected_users(const std::vector<std::string>& user_ids = {},
                                                              const std::string& user_type = {}) const;

  // Bus connections held at once (option `messagebus-max-connections-per-session` and
  // `...-per-address`): one slot per connection in a set per session and per address, daemon-wide.
  // A slot not refreshed within `stale_ms` counts no more (its worker died). Returns 0 when the
  // slot was taken, else the 1-based index of the limit that refused it; a limit of 0 counts as none.
  ConnectionSlot connection_slot(std::string_view session_id, std::string_view address, std::string_view member) const;
  boost::asio::awaitable<int> take_connection_slot(const ConnectionSlot& slot, std::int64_t session_limit,
                                                   std::int64_t address_limit, std::int64_t stale_ms) const;
  // Refreshes the slots of many connections in one round trip; whether each was refreshed, in the
  // order given (a ConnectionError or TimeoutError of the exchange reaches the caller).
  boost::asio::awaitable<std::vector<bool>> refresh_connection_slots(std::vector<ConnectionSlot> slots,
                                                                     std::int64_t stale_ms) const;
  boost::asio::awaitable<void> release_connection_slot(const ConnectionSlot& slot) const;

  // Of `channels`, those that no reader counts (no reader count above 0 in their info).
  boost::asio::awaitable<std::vector<std::string>> unread_channels(std::vector<std::string> channels) const;
  // Removes those of `channels` that no reader counts, in one step per channel (a reader that
  // starts meanwhile keeps its channel); returns how many went.
  boost::asio::awaitable<std::int64_t> delete_unread_channels(std::vector<std::string> channels) const;

 private:
  std::optional<std::string> websocket_count_key(const session::KELMSession& session) const;
  std::vector<std::string> connected_users_args(const std::vector<std::string>& user_ids,
                                                const std::string& user_type) const;

  redis::RedisAccess redis_;
};

}  // namespace vozarerid::messagebus
