#include "server/messagebus/message_reader.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/messagebus/message_types.hpp"
#include "common/utils/msgpack.hpp"
#include "common/async/async_lock.hpp"
#include "server/messagebus/redis_transport.hpp"
#include "server/messagebus/stream_watch.hpp"
#include "server/redis/client.hpp"
#include "server/redis/connection.hpp"
#include "server/redis/errors.hpp"
#include "server/redis/operations.hpp"
#include "server/redis/pools.hpp"
#include "server/redis/streams.hpp"

// g++ 12 with optimisation takes Asio's coroutine-frame allocator (aligned_alloc behind the frame's
// own operator new) for a mismatched delete in some of the coroutines below: a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vozarerid::messagebus {

namespace asio = boost::asio;
using kelm::messagebus::Message;
using kelm::types::Map;
using kelm::types::Value;
using redis::Command;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kErrorPause = std::chrono::seconds(3);
// Tries of CLIENT UNBLOCK while the read it should end has not reached the server yet.
constexpr int kUnblockAttempts = 1000;
constexpr auto kUnblockRetry = std::chrono::milliseconds(2);

kelm::logging::KELMLogger& reader_log() { return kelm::logging::get_logger("vozarerid.messagebus"); }

std::string info_key(const std::string& stream_key) { return stream_key + std::string(kChannelInfoSuffix); }

Command command_of(const std::vector<std::string>& args) {
  Command command;
  command.args(args);
  return command;
}

std::string entry_text(const redis::StreamEntry& entry) {
  std::string text = entry.id + " {";
  for (const auto& [field, value] : entry.fields) {
    if (text.back() != '{') text += ", ";
    text += kelm::types::quote(field) + ": " + kelm::types::quote(value);
  }
  return text + "}";
}

std::string* entry_field(redis::StreamEntry& entry, std::string_view name) {
  for (auto& [field, value] : entry.fields) {
    if (field == name) return &value;
  }
  return nullptr;
}

// The message of an entry, or none for an entry to skip (placeholder, malformed, expired).
std::optional<ReceivedMessage> decode_entry(redis::StreamEntry& entry, bool with_context) {
  std::string* data = entry_field(entry, "message");
  if (data == nullptr) {
    if (entry_field(entry, "ignore") == nullptr) {
      reader_log().warning("Received malformed message from redis: {}", entry_text(entry));
    }
    return std::nullopt;
  }
  try {
    Value context;
    if (const std::string* packed = entry_field(entry, "context"); packed != nullptr && with_context) {
      context = kelm::utils::msgpack_decode(*packed);
    }
    Message message = Message::from_msgpack(*data);
    const std::int64_t now = kelm::messagebus::timestamp();
    if (message.expired(now)) return std::nullopt;
    std::string packed;
    if (is_trace_message(message)) {
      const Value& current = message.get("trace");
      Map trace = current.is_map() ? current.as_map() : Map{};
      trace.insert_or_assign("broker_redis_receive", now);
      message.set("trace", Value(std::move(trace)));
    } else {
      packed = std::move(*data);
    }
    return ReceivedMessage{entry.id, std::move(message), std::move(context), std::move(packed)};
  } catch (const std::exception& error) {
    // Skipped rather than retried: the position must move past an entry that never decodes.
    reader_log().warning("Received malformed message from redis: {}: {}", entry_text(entry), error.what());
    return std::nullopt;
  }
}

}  // namespace

struct MessageReader::State {
  explicit State(std::string channels_prefix) : prefix(std::move(channels_prefix)) {}

  std::string prefix;
  ChannelStartIds channels;
  // Stream key -> the id after which the next read continues.
  std::map<std::string, std::string> streams;
  // Stream key -> the newest entry id read from it.
  std::map<std::string, std::string> newest;
  kelm::async::AsyncLock lock;
  bool context_wanted = true;

  bool stop = false;
  bool running = false;
  bool stopped = false;
  std::vector<std::shared_ptr<asio::steady_timer>> stop_waiters;
  // The pause of the read loop (errors, no streams); a stream change or stop cuts it short.
  std::shared_ptr<asio::steady_timer> pause;

  ReadMode mode = ReadMode::shared;
  // The round failed in the handler, not in the read.
  bool handler_failed = false;
  // Shared mode: set by the watch's wake-up (or a change of streams) since the round began, and
  // by a round whose reads may have left entries behind (a full batch of its own reads).
  bool woken = false;
  bool read_more = false;
  // Dedicated mode: the blocking reads' own connection and its server-side client id.
  std::shared_ptr<redis::Connection> connection;
  std::int64_t client_id = -1;
  bool reading = false;
  std::uint64_t read_serial = 0;
  // Shared mode: this reader's place on the loop's watch; it leaves the watch first.
  std::unique_ptr<StreamWatch::Follower> follower;

  std::string stream_channel(const std::string& stream_key) const { return stream_key.substr(prefix.size()); }

  void wake() {
    woken = true;
    if (pause) pause->cancel();
  }

  void mark_stopped() {
    stopped = true;
    for (auto& waiter : stop_waiters) waiter->cancel();
    stop_waiters.clear();
  }
};

MessageReader::MessageReader(Transport transport, std::string name)
    : name_(std::move(name)),
      transport_(std::move(transport)),
      state_(std::make_unique<State>(transport_.channels_key_prefix())) {
  if (name_.empty()) name_ = fmt::format("{}", static_cast<const void*>(this));
}

MessageReader::~MessageReader() = default;

void MessageReader::set_context_wanted(bool wanted) { state_->context_wanted = wanted; }

void MessageReader::set_read_mode(ReadMode mode) { state_->mode = mode; }

asio::awaitable<void> MessageReader::follow(const std::string& stream_key, std::string start) {
  State& st = *state_;
  if (st.mode != ReadMode::shared) co_return;
  if (!st.follower) {
    auto watch = co_await StreamWatch::of(transport_.redis());
    if (!st.follower) st.follower = std::make_unique<StreamWatch::Follower>(std::move(watch), [&st] { st.wake(); });
  }
  co_await st.follower->follow(stream_key, std::move(start));
}

void MessageReader::unfollow(const std::string& stream_key) {
  if (state_->follower) state_->follower->unfollow(stream_key);
}

std::string MessageReader::to_string() const { return fmt::format("MessageReader({})", name_); }

asio::awaitable<void> MessageReader::set_channels(ChannelStartIds channels) {
  co_await state_->lock.lock();
  kelm::async::AsyncLockGuard guard(state_->lock);
  state_->channels = std::move(channels);
  co_await update_streams();
}

asio::awaitable<void> MessageReader::add_channels(ChannelStartIds channels) {
  co_await state_->lock.lock();
  kelm::async::AsyncLockGuard guard(state_->lock);
  for (auto& [channel, start] : channels) state_->channels.insert_or_assign(channel, std::move(start));
  co_await update_streams();
}

asio::awaitable<void> MessageReader::remove_channels(std::vector<std::string> channels) {
  co_await state_->lock.lock();
  kelm::async::AsyncLockGuard guard(state_->lock);
  for (const auto& channel : channels) state_->channels.erase(channel);
  co_await update_streams();
}

asio::awaitable<std::vector<std::string>> MessageReader::get_channel_names() {
  co_await state_->lock.lock();
  kelm::async::AsyncLockGuard guard(state_->lock);
  std::vector<std::string> names;
  for (const auto& [channel, start] : state_->channels) names.push_back(channel);
  co_return names;
}

asio::awaitable<void> MessageReader::update_streams() {
  State& st = *state_;
  auto client = co_await transport_.redis().async_client();
  bool changed = false;
  for (const auto& [channel, start] : st.channels) {
    const std::string key = st.prefix + channel;
    if (st.streams.contains(key)) continue;
    if (start.empty()) {
      throw kelm::exceptions::ValueError(
          fmt::format("Missing redis message id for channel {}", kelm::types::quote(channel)));
    }
    std::string position = start;
    if (start == ">") {
      Command read_last("HGET", info_key(key), "last-delivered-id");
      const redis::Reply last = co_await client.call(std::move(read_last));
      position = last.is_string() ? last.str : "0";
    } else if (start == "$") {
      // After the stream's last entry at this moment. (The server clock in whole milliseconds
      // would lose an entry added within the same millisecond.)
      Command last_entry("XREVRANGE", key, "+", "-", "COUNT", 1);
      const redis::Reply newest = co_await client.call(std::move(last_entry));
      const auto entries = redis::parse_stream_entries(newest);
      position = entries.empty() ? "0-0" : entries.front().id;
    }
    Command count("HINCRBY", info_key(key), "reader-count", 1);
    co_await client.call(std::move(count));
    co_await follow(key, position);
    st.streams.emplace(key, std::move(position));
    changed = true;
  }
  for (auto it = st.streams.begin(); it != st.streams.end();) {
    if (st.channels.contains(st.stream_channel(it->first))) {
      ++it;
      continue;
    }
    Command uncount("HINCRBY", info_key(it->first), "reader-count", -1);
    co_await client.call(std::move(uncount));
    unfollow(it->first);
    st.newest.erase(it->first);
    it = st.streams.erase(it);
    changed = true;
  }
  if (changed) co_await interrupt_read();
}

asio::awaitable<void> MessageReader::interrupt_read() {
  State& st = *state_;
  st.wake();
  if (st.mode == ReadMode::shared || !st.reading) co_return;
  const std::uint64_t serial = st.read_serial;
  auto client = co_await transport_.redis().async_client();
  const auto executor = co_await asio::this_coro::executor;
  for (int attempt = 0; st.reading && st.read_serial == serial; ++attempt) {
    // 0: the read has not reached the server yet (or has just been answered); try again.
    Command unblock("CLIENT", "UNBLOCK", st.client_id);
    const redis::Reply unblocked = co_await client.call(std::move(unblock));
    if (unblocked.integer == 1) co_return;
    if (attempt >= kUnblockAttempts) {
      reader_log().warning("{}: could not interrupt its blocking read", to_string());
      co_return;
    }
    asio::steady_timer timer(executor, kUnblockRetry);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

std::vector<std::string> MessageReader::read_command(const std::map<std::string, std::string>& streams,
                                                     std::int64_t block_ms) const {
  std::vector<std::string> args = {"XREAD", "COUNT", std::to_string(kBatchSize)};
  if (block_ms >= 0) {
    args.emplace_back("BLOCK");
    args.push_back(std::to_string(block_ms));
  }
  args.emplace_back("STREAMS");
  for (const auto& [key, position] : streams) args.push_back(key);
  for (const auto& [key, position] : streams) args.push_back(position);
  return args;
}

bool MessageReader::on_empty_stream(const std::string&) { return false; }

void MessageReader::on_read_failed() {}

asio::awaitable<std::vector<redis::StreamMessages>> MessageReader::shared_read() {
  State& st = *state_;
  std::vector<redis::StreamMessages> results;
  std::map<std::string, std::string> behind;
  for (const auto& [key, position] : st.streams) {
    auto caught = st.follower ? st.follower->catch_up(key, position) : StreamWatch::Follower::Catch{};
    if (caught.batch) {
      redis::StreamMessages stream{key, {}};
      for (auto& entry : caught.batch->entries) {
        if (!stream_id_less(position, entry.id)) continue;
        stream.entries.push_back(caught.alone ? std::move(entry) : entry);
      }
      results.push_back(std::move(stream));
    } else if (caught.behind) {
      behind.emplace(key, position);
    }
  }
  if (!behind.empty()) {
    st.read_more = true;
    auto client = co_await transport_.redis().async_client();
    for (auto& stream : redis::parse_stream_read(co_await client.call(command_of(read_command(behind, -1))))) {
      results.push_back(std::move(stream));
    }
  }
  co_return results;
}

asio::awaitable<bool> MessageReader::handle_results(std::vector<redis::StreamMessages> results,
                                                    MessageHandler& handler) {
  State& st = *state_;
  bool any = false;
  for (auto& stream : results) {
    if (stream.entries.empty()) {
      // A position that changed is read again before the reader waits.
      if (st.streams.contains(stream.stream) && on_empty_stream(stream.stream)) st.woken = true;
      continue;
    }
    any = true;
    for (auto& entry : stream.entries) {
      // Position first: skipped entries are passed too, and a change of channels made by the
      // handler is respected.
      auto position = st.streams.find(stream.stream);
      if (position == st.streams.end()) break;
      position->second = position_after(position->second, entry.id);
      st.newest[stream.stream] = entry.id;
      auto received = decode_entry(entry, st.context_wanted);
      try {
        if (received) {
          co_await handler(*received);
        } else {
          co_await on_skipped_entry(stream.stream, entry.id);
        }
      } catch (...) {
        // The rest of the batch is read again from this entry on; a read of new entries would
        // pass over it.
        if (const auto it = st.streams.find(stream.stream); it != st.streams.end()) it->second = entry.id;
        st.handler_failed = true;
        throw;
      }
      if (st.stop) co_return any;
    }
  }
  co_return any;
}

std::string MessageReader::position_after(const std::string&, const std::string& entry_id) const { return entry_id; }

asio::awaitable<void> MessageReader::get_messages(MessageHandler handler, double timeout) {
  State& st = *state_;
  if (st.channels.empty()) throw kelm::exceptions::ValueError("No channels to read from");
  st.running = true;
  const auto executor = co_await asio::this_coro::executor;
  const auto timeout_duration = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
  auto last_entries = Clock::now();
  const auto timed_out = [&] { return timeout > 0 && Clock::now() - last_entries >= timeout_duration; };
  const auto pause = [&](Clock::duration duration) -> asio::awaitable<void> {
    // One timer for every pause: a reader on the watch pauses after each round.
    if (!st.pause) st.pause = std::make_shared<asio::steady_timer>(executor);
    st.pause->expires_after(duration);
    boost::system::error_code ignored;
    co_await st.pause->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  };

  std::exception_ptr failure;
  bool round_failed = false;
  // The server's refusal of the last read, and whether the last round ended in a repair.
  std::string error_text;
  bool repaired = false;
  try {
    while (!st.stop) {
      try {
        if (st.streams.empty()) {
          // All channels removed while running: wait for new ones (or stop, or the time-out).
          const Clock::duration wait_for =
              timeout > 0 ? timeout_duration - (Clock::now() - last_entries) : Clock::duration(std::chrono::hours(24));
          co_await pause(wait_for);
          if (timed_out()) break;
          continue;
        }
        bool any = false;
        if (st.mode == ReadMode::shared) {
          st.woken = false;
          st.read_more = false;
          any = co_await handle_results(co_await shared_read(), handler);
          if (any) last_entries = Clock::now();
          // Entries taken from the watch leave nothing unread until it wakes the reader again.
          if ((!any || !st.read_more) && !st.woken && !st.stop) {
            const Clock::duration wait_for = timeout > 0 ? timeout_duration - (Clock::now() - last_entries)
                                                         : Clock::duration(std::chrono::hours(24));
            if (wait_for > Clock::duration::zero()) co_await pause(wait_for);
          }
          if (any) continue;
        } else {
          std::int64_t block_ms = 0;
          if (timeout > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(timeout_duration -
                                                                                   (Clock::now() - last_entries));
            block_ms = std::max<std::int64_t>(1, left.count());
          }
          if (!st.connection) {
            auto client = co_await transport_.redis().async_client();
            auto params = std::make_shared<redis::ConnectionParams>(client.params());
            // The read blocks in the server for as long as it asks; no client-side time-out.
            params->socket_timeout = 0;
            st.connection = std::make_shared<redis::Connection>(executor, std::move(params));
          }
          if (!st.connection->is_connected()) {
            Command client_id("CLIENT", "ID");
            const redis::Reply id = co_await redis::ops::call(*st.connection, std::move(client_id));
            st.client_id = id.integer;
          }
          if (st.stop) break;
          Command command = command_of(read_command(st.streams, block_ms));
          st.reading = true;
          ++st.read_serial;
          redis::Reply reply;
          try {
            reply = co_await redis::ops::call(*st.connection, std::move(command));
          } catch (...) {
            st.reading = false;
            throw;
          }
          st.reading = false;
          any = co_await handle_results(redis::parse_stream_read(std::move(reply)), handler);
        }
        repaired = false;
        if (any) {
          last_entries = Clock::now();
          continue;
        }
        if (st.stop || timed_out()) break;
      } catch (const redis::ResponseError& error) {
        error_text = error.what();
        round_failed = true;
      } catch (const boost::system::system_error& error) {
        if (error.code() == asio::error::operation_aborted) throw;
        if (st.stop) break;
        reader_log().exception("{}: failed to read messages", to_string());
        round_failed = true;
      } catch (const std::exception&) {
        // A stop closes the connection of a dedicated reader's blocking read.
        if (st.stop) break;
        reader_log().exception("{}: failed to read messages", to_string());
        round_failed = true;
      }
      if (round_failed) {
        round_failed = false;
        if (!std::exchange(st.handler_failed, false)) on_read_failed();
        // No repair right after a repair: what it cannot mend waits like any error.
        const bool just_repaired = repaired;
        repaired = false;
        if (!error_text.empty() && !just_repaired) {
          repaired = co_await repair_after(error_text);
          if (repaired) {
            error_text.clear();
            continue;
          }
        }
        if (!error_text.empty()) reader_log().error("{}: failed to read messages: {}", to_string(), error_text);
        error_text.clear();
        co_await pause(kErrorPause);
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // The clean-up runs also when the reading task was cancelled.
  co_await asio::this_coro::reset_cancellation_state();
  try {
    co_await on_ended();
  } catch (const std::exception&) {
    reader_log().exception("{}: failed to end reading", to_string());
  }
  if (st.connection) {
    st.connection->close();
    st.connection.reset();
  }
  st.follower.reset();
  st.running = false;
  st.mark_stopped();
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> MessageReader::on_ended() {
  State& st = *state_;
  if (st.streams.empty()) co_return;
  auto client = co_await transport_.redis().async_client();
  for (const auto& [key, position] : st.streams) {
    Command exists_command("EXISTS", info_key(key));
    const redis::Reply exists = co_await client.call(std::move(exists_command));
    if (exists.integer == 0) continue;
    Command uncount("HINCRBY", info_key(key), "reader-count", -1);
    co_await client.call(std::move(uncount));
  }
}

asio::awaitable<bool> MessageReader::repair_after(std::string) { co_return false; }

asio::awaitable<void> MessageReader::ack_message(std::string channel, std::string redis_id) {
  const std::string key = state_->prefix + channel;
  if (!state_->streams.contains(key)) {
    throw kelm::exceptions::ValueError(fmt::format("Invalid channel: {}", kelm::types::quote(channel)));
  }
  co_await acknowledge(key, std::move(redis_id));
}

asio::awaitable<void> MessageReader::acknowledge(const std::string& stream_key, std::string redis_id) {
  auto client = co_await transport_.redis().async_client();
  Command store("HSET", info_key(stream_key), "last-delivered-id", redis_id);
  co_await client.call(std::move(store));
}

asio::awaitable<void> MessageReader::on_skipped_entry(const std::string&, std::string) {
  // A plain reader's position has passed the entry already.
  co_return;
}

asio::awaitable<void> MessageReader::stop(bool wait) {
  State& st = *state_;
  st.stop = true;
  st.wake();
  // Closing the connection ends a blocking read at once, with no other connection needed.
  if (st.reading && st.connection) st.connection->cancel();
  if (!st.running) st.mark_stopped();
  if (wait) co_await wait_stopped();
}

asio::awaitable<void> MessageReader::wait_stopped() {
  State& st = *state_;
  if (st.stopped) co_return;
  const auto executor = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<asio::steady_timer>(executor, Clock::time_point::max());
  st.stop_waiters.push_back(waiter);
  boost::system::error_code ignored;
  co_await waiter->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

ConsumerGroupMessageReader::ConsumerGroupMessageReader(Transport transport, std::string consumer_group,
                                                       std::string consumer_name)
    : MessageReader(std::move(transport), consumer_group + "/" + consumer_name),
      group_(std::move(consumer_group)),
      consumer_(std::move(consumer_name)) {}

asio::awaitable<void> ConsumerGroupMessageReader::update_streams() {
  State& st = *state_;
  auto client = co_await transport_.redis().async_client();
  bool changed = false;
  for (const auto& [channel, start] : st.channels) {
    const std::string key = st.prefix + channel;
    co_await create_group(client, key, "0");
    const std::string position = start.empty() ? "0" : start;
    changed = changed || !st.streams.contains(key);
    st.streams.insert_or_assign(key, position);
    // Entries that another consumer received but did not acknowledge in time become ours.
    try {
      Command claim("XAUTOCLAIM", key, group_, consumer_, claim_min_idle_ms_, position == ">" ? "0-0" : position);
      co_await client.call(std::move(claim));
    } catch (const redis::ResponseError& error) {
      if (std::string_view(error.what()).find("unknown command") == std::string_view::npos) throw;
    }
    co_await follow(key, std::string());
  }
  for (auto it = st.streams.begin(); it != st.streams.end();) {
    if (st.channels.contains(st.stream_channel(it->first))) {
      ++it;
      continue;
    }
    unfollow(it->first);
    st.newest.erase(it->first);
    it = st.streams.erase(it);
    changed = true;
  }
  // A read that blocks for ever would not see the new set of streams otherwise.
  if (changed) co_await interrupt_read();
}

asio::awaitable<void> ConsumerGroupMessageReader::create_group(redis::AsyncRedisClient& client,
                                                               const std::string& stream_key, std::string after) {
  try {
    Command create("XGROUP", "CREATE", stream_key, group_, std::move(after), "MKSTREAM");
    co_await client.call(std::move(create));
  } catch (const redis::ResponseError& error) {
    if (!std::string_view(error.what()).starts_with("BUSYGROUP")) throw;
  }
}

asio::awaitable<bool> ConsumerGroupMessageReader::repair_after(std::string error) {
  // NOGROUP: a stream or group is missing; UNBLOCKED: a stream was deleted under the blocking read.
  if (!error.starts_with("NOGROUP") && !error.starts_with("UNBLOCKED")) co_return false;
  // After the newest entry this consumer read (a stream made again after a flush has only newer
  // ids), else from the start: what was sent to a stream made again before its group is read too.
  std::vector<std::pair<std::string, std::string>> groups;
  for (const auto& [key, position] : state_->streams) {
    const auto newest = state_->newest.find(key);
    groups.emplace_back(key, newest == state_->newest.end() ? "0" : newest->second);
  }
  reader_log().warning("{}: {}; creating the consumer group again", to_string(), error);
  try {
    auto client = co_await transport_.redis().async_client();
    for (auto& [key, after] : groups) co_await create_group(client, key, std::move(after));
  } catch (const std::exception& failure) {
    reader_log().error("{}: failed to create the consumer group again: {}", to_string(), failure.what());
    co_return false;
  }
  co_return true;
}

std::vector<std::string> ConsumerGroupMessageReader::read_command(const std::map<std::string, std::string>& streams,
                                                                  std::int64_t block_ms) const {
  std::vector<std::string> args = {"XREADGROUP", "GROUP", group_, consumer_, "COUNT", std::to_string(kBatchSize)};
  if (block_ms >= 0) {
    args.emplace_back("BLOCK");
    args.push_back(std::to_string(block_ms));
  }
  args.emplace_back("STREAMS");
  for (const auto& [key, position] : streams) args.push_back(key);
  for (const auto& [key, position] : streams) args.push_back(position);
  return args;
}

bool ConsumerGroupMessageReader::on_empty_stream(const std::string& stream_key) {
  // Its pending entries are exhausted: only new entries from now on.
  const auto it = state_->streams.find(stream_key);
  if (it == state_->streams.end() || it->second == ">") return false;
  it->second.assign(1, '>');
  return true;
}

void ConsumerGroupMessageReader::on_read_failed() {
  // Entries the server delivered to this consumer with a reply that never arrived are pending
  // for it alone: they come first, or they would wait for good.
  for (auto& [key, position] : state_->streams) position = "0";
}

asio::awaitable<std::vector<redis::StreamMessages>> ConsumerGroupMessageReader::shared_read() {
  // The watch only wakes the reader: entries reach a consumer through the group's own read.
  state_->read_more = true;
  auto client = co_await transport_.redis().async_client();
  co_return redis::parse_stream_read(co_await client.call(command_of(read_command(state_->streams, -1))));
}

std::string ConsumerGroupMessageReader::position_after(const std::string& position,
                                                       const std::string& entry_id) const {
  // A read of new entries (">") stays one: with an id the next read would first walk this
  // consumer's pending entries, a round trip per message.
  return position == ">" ? position : entry_id;
}

asio::awaitable<void> ConsumerGroupMessageReader::acknowledge(const std::string& stream_key, std::string redis_id) {
  auto client = co_await transport_.redis().async_client();
  Command ack("XACK", stream_key, group_, redis_id);
  co_await client.call(std::move(ack));
}

asio::awaitable<void> ConsumerGroupMessageReader::on_skipped_entry(const std::string& stream_key,
                                                                   std::string redis_id) {
  // Left pending, a skipped entry would be claimed and skipped again by every consumer for ever.
  co_await acknowledge(stream_key, std::move(redis_id));
}

asio::awaitable<void> ConsumerGroupMessageReader::on_ended() {
  // A consumer without pending entries is deleted, so that consumers of ended connections do not
  // pile up; one with pending entries stays until another consumer claims them.
  auto client = co_await transport_.redis().async_client();
  for (const auto& [key, position] : state_->streams) {
    Command read_pending("XPENDING", key, group_, "-", "+", 1, consumer_);
    const redis::Reply pending = co_await client.call(std::move(read_pending));
    if (!pending.elements.empty()) continue;
    Command remove("XGROUP", "DELCONSUMER", key, group_, consumer_);
    co_await client.call(std::move(remove));
  }
}

}  // namespace vozarerid::messagebus
