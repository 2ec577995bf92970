#pragma once
// Readers of channel streams.
//
// `MessageReader` reads the streams of its channels from a start id per channel: ">" after the
// channel's last acknowledged entry (from the beginning when there is none), "$" only entries
// added after the channel was added, "0" from the beginning, or any entry id (after that entry).
// `ConsumerGroupMessageReader` reads service channels as one consumer of the consumer group named
// `group`, so that each entry reaches one consumer of the group; ">" then means entries never
// delivered to the group and "0" first this consumer's own pending entries. A stream or group that
// vanishes under a running consumer (Redis lost its data) is created again by the consumer, which
// reads on without a restart.
//
// A reader belongs to one event loop and is read by one task (`get_messages`); other tasks of the
// loop may change its channels meanwhile and stop it. By default a reader waits for new entries on
// the loop's `StreamWatch` (stream_watch.hpp), which serves the waits of all readers of the loop
// over a few connections; its own reads then never block and go through the pool. A reader set to
// `ReadMode::dedicated` (the few long-lived readers of a worker, for the shortest way) blocks on
// a Redis connection of its own instead, interrupted by CLIENT UNBLOCK when its streams change.
// Stopping never needs Redis. A consumer-group reader whose read failed (a lost connection may
// have taken entries already delivered to it) reads its own pending entries again before new
// ones. A reader is not restarted once it has stopped, and it must outlive the task that runs its
// `get_messages`; a handler that stops its own reader passes `wait` false.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/messagebus/message.hpp"
#include "common/types/value.hpp"
#include "server/messagebus/redis_transport.hpp"
#include "server/redis/streams.hpp"

namespace vozarerid::messagebus {

// One message as read: its stream entry id, the message, the context it was sent with (null
// when none) and the message's MessagePack form as the entry holds it. That form was written by
// this system from a valid message, so whoever only passes the message on may send it instead
// of encoding the message again; it is empty where the reader changed the message (trace times).
struct ReceivedMessage {
  std::string redis_id;
  kelm::messagebus::Message message;
  kelm::types::Value context;
  std::string packed;
};

// Channel name -> start id.
using ChannelStartIds = std::map<std::string, std::string>;
using MessageHandler = std::function<boost::asio::awaitable<void>(ReceivedMessage&)>;

enum class ReadMode { shared, dedicated };

class MessageReader {
 public:
  // Entries read per stream and round.
  static constexpr std::int64_t kBatchSize = 25;

  // Reads through `transport`; without a name, one unique to this reader.
  explicit MessageReader(Transport transport, std::string name = {});
  virtual ~MessageReader();
  MessageReader(const MessageReader&) = delete;
  MessageReader& operator=(const MessageReader&) = delete;

  const std::string& name() const { return name_; }
  // A reader whose handler never looks at the context (one that only passes messages on) leaves
  // it undecoded: `ReceivedMessage::context` stays null.
  void set_context_wanted(bool wanted);
  // Before the first channels are set.
  void set_read_mode(ReadMode mode);
  const Transport& transport() const { return transport_; }
  // "MessageReader(<name>)".
  std::string to_string() const;

  // Replace, merge or drop channels; each updates the streams read before it returns.
  // kelm::exceptions::ValueError "Missing redis message id for channel '<channel>'" for an empty
  // start id of a plain reader.
  boost::asio::awaitable<void> set_channels(ChannelStartIds channels);
  boost::asio::awaitable<void> add_channels(ChannelStartIds channels);
  boost::asio::awaitable<void> remove_channels(std::vector<std::string> channels);
  boost::asio::awaitable<std::vector<std::string>> get_channel_names();

  // Hands every message read to `handler`, in stream order, until the reader is stopped or, with
  // a `timeout` (seconds, 0: none), until that long has passed without messages. Entries without
  // a message and expired messages are skipped, the position moving past them. An error in one
  // round is logged and the round retried after 3 s. ValueError "No channels to read from" when
  // the reader has no channels at the start.
  boost::asio::awaitable<void> get_messages(MessageHandler handler, double timeout = 0);
  // Marks an entry of a channel read by this reader as handled; ValueError "Invalid channel:
  // '<channel>'" for a channel it does not read.
  boost::asio::awaitable<void> ack_message(std::string channel, std::string redis_id);
  // Ends `get_messages` (interrupting its read); with `wait` returns once it has ended.
  boost::asio::awaitable<void> stop(bool wait = true);
  boost::asio::awaitable<void> wait_stopped();

 protected:
  struct State;

  // Brings the streams read in line with the channel map; called under the reader's lock.
  virtual boost::asio::awaitable<void> update_streams();
  virtual boost::asio::awaitable<void> acknowledge(const std::string& stream_key, std::string redis_id);
  // The read command of one round over `streams` (key -> position), blocking up to `block_ms` (0:
  // for ever; negative: not blocking).
  virtual std::vector<std::string> read_command(const std::map<std::string, std::string>& streams,
                                                std::int64_t block_ms) const;
  // A stream that came back with no entries: true when its position changed (read again at once).
  virtual bool on_empty_stream(const std::string& stream_key);
  // A read failed: whatever it may have taken from the server is lost on the way.
  virtual void on_read_failed();
  // A round of a reader on the stream watch: the entries it holds for this reader and those
  // read without blocking.
  virtual boost::asio::awaitable<std::vector<redis::StreamMessages>> shared_read();
  // Follows a stream on the loop's watch (shared mode) from `start` (empty: its newest entry).
  boost::asio::awaitable<void> follow(const std::string& stream_key, std::string start);
  void unfollow(const std::string& stream_key);
  // The position a stream reads from after its entry `entry_id` was read at `position`.
  virtual std::string position_after(const std::string& position, const std::string& entry_id) const;
  // An entry that is not handed to the handler (placeholder, malformed, expired).
  virtual boost::asio::awaitable<void> on_skipped_entry(const std::string& stream_key, std::string redis_id);
  // Once the read loop has ended.
  virtual boost::asio::awaitable<void> on_ended();
  // A read refused by the server with `error`: true when this reader put right what the server
  // lacked, so that the next round goes on at once.
  virtual boost::asio::awaitable<bool> repair_after(std::string error);
  // Interrupts the running blocking read, if any, so that the next round sees the new streams.
  boost::asio::awaitable<void> interrupt_read();
  // Hands the entries of one round to the handler; true when there were any.
  boost::asio::awaitable<bool> handle_results(std::vector<redis::StreamMessages> results, MessageHandler& handler);

  std::string name_;
  Transport transport_;
  std::unique_ptr<State> state_;
};

class ConsumerGroupMessageReader : public MessageReader {
 public:
  // Entries pending longer than this with another consumer are claimed at each stream update.
  static constexpr std::int64_t kClaimMinIdleMs = 60000;

  ConsumerGroupMessageReader(Transport transport, std::string consumer_group, std::string consumer_name);

  const std::string& consumer_group() const { return group_; }
  const std::string& consumer_name() const { return consumer_; }
  // Tests shorten the hand-over of pending entries.
  void set_claim_min_idle_ms(std::int64_t ms) { claim_min_idle_ms_ = ms; }

 protected:
  boost::asio::awaitable<void> update_streams() override;
  boost::asio::awaitable<void> acknowledge(const std::string& stream_key, std::string redis_id) override;
  std::vector<std::string> read_command(const std::map<std::string, std::string>& streams,
                                        std::int64_t block_ms) const override;
  bool on_empty_stream(const std::string& stream_key) override;
  void on_read_failed() override;
  boost::asio::awaitable<std::vector<redis::StreamMessages>> shared_read() override;
  std::string position_after(const std::string& position, const std::string& entry_id) const override;
  boost::asio::awaitable<void> on_skipped_entry(const std::string& stream_key, std::string redis_id) override;
  boost::asio::awaitable<void> on_ended() override;
  // A stream or consumer group lost with Redis's data (a flush, a restart without persistence):
  // both are created again.
  boost::asio::awaitable<bool> repair_after(std::string error) override;

 private:
  // The group on the stream, for entries after `after`, creating the stream when it is missing;
  // an existing group is left as it is.
  boost::asio::awaitable<void> create_group(redis::AsyncRedisClient& client, const std::string& stream_key,
                                            std::string after);

  std::string group_;
  std::string consumer_;
  std::int64_t claim_min_idle_ms_ = kClaimMinIdleMs;
};

}  // namespace vozarerid::messagebus
