/*
 * Carries messagebus messages into Redis, with one stream per channel and a hash of channel
 * information beside it, and keeps the connection counters and connection slots in keys under the
 * same prefix. Every send goes through xadd_command, which completes, checks and encodes the
 * message before a Redis client is obtained. The awaitable methods and their blocking counterparts
 * share the helpers that build commands and read replies. Where a decision and a change must not
 * be separated, as in taking a slot or deleting a channel nobody reads, a Lua script does both on
 * the server, since Redis runs a script without letting other commands in between.
 */
#include "server/messagebus/redis_transport.hpp"

#include <algorithm>
#include <charconv>
#include <set>
#include <string_view>
#include <stdexcept>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/utils/uuid4.hpp"
#include "common/types/force.hpp"
#include "common/utils/msgpack.hpp"
#include "server/redis/client.hpp"
#include "server/redis/errors.hpp"
#include "server/redis/operations.hpp"

namespace vozarerid::messagebus {

namespace asio = boost::asio;
using kelm::messagebus::Message;
using kelm::types::Map;
using kelm::types::Value;
using redis::Command;

namespace {

kelm::logging::KELMLogger& bus_log() { return kelm::logging::get_logger("vozarerid.messagebus"); }

// Null and empty maps, lists and strings count as no context. Other values do count, even false or
// 0, as they fall through to the last line.
bool has_context(const Value& context) {
  if (context.is_null()) return false;
  if (context.is_map()) return !context.as_map().empty();
  if (context.is_list()) return !context.as_list().empty();
  if (context.is_string()) return !context.as_string().empty();
  return true;
}

// Trace messages get their send time; a message without channel is refused.
void prepare_entry(Message& message) {
  if (is_trace_message(message)) {
    const Value& current = message.get("trace");
    // Copied out before set replaces the value that `current` refers to. Fields already in the
    // trace are kept; a trace that is not a map is replaced by a new one.
    Map trace = current.is_map() ? current.as_map() : Map{};
    trace.insert_or_assign("broker_redis_send", kelm::messagebus::timestamp());
    message.set("trace", Value(std::move(trace)));
  }
  // An empty channel would otherwise give the bare key prefix as the stream's key.
  if (message.channel().empty()) throw kelm::exceptions::ValueError("Channel not set");
}

// The entry: "message" (the MessagePack form, encoded straight into the command) and, for a
// context that is not null or empty, "context" (MessagePack).
Command xadd_command(const Transport& transport, Message& message, const Value& context) {
  // Must come before the size is taken, because the send time added to a trace message changes its
  // encoded length.
  prepare_entry(message);
  const std::size_t size = message.msgpack_size();
  std::string packed_context;
  if (has_context(context)) packed_context = kelm::utils::msgpack_encode(context);
  // The limit is worked out from the size of this very entry, so large entries shorten the stream.
  // With "~" Redis trims only where it can do so cheaply, and the stream may stay somewhat longer
  // than the limit.
  Command command("XADD", transport.channel_stream_key(message.channel()), "MAXLEN", "~",
                  stream_length_limit(size + packed_context.size()), "*", "message");
  // The announced size and the bytes written must agree, so the message may not change between
  // msgpack_size and this call.
  command.arg_written(size, [&message](std::string& out) { message.write_msgpack(out); });
  if (!packed_context.empty()) command.arg("context").arg(std::move(packed_context));
  return command;
}

// ARGV: key patterns (with "*": one SCAN step supplies the keys) or keys. A key whose HGET fails
// (another type) counts as not connected.
const redis::Script& connected_users_script() {
  // Built once, on first use. In the script a field that does not exist arrives as false and a
  // failed HGET as a table, so the test for a string rejects both. The name returned is what
  // follows the last colon: a key ending in "users:admin" gives "admin".
  static const redis::Script script(R"lua(
local found = {}
for _, arg in ipairs(ARGV) do
  local keys
  if string.find(arg, "*", 1, true) then
    keys = redis.call("SCAN", "0", "MATCH", arg, "COUNT", 1000000)[2]
  else
    keys = {arg}
  end
  for _, key in ipairs(keys) do
    local count = redis.pcall("HGET", key, "websocket_count")
    if type(count) == "string" and tonumber(count) and tonumber(count) > 0 then
      table.insert(found, string.match(key, "[^:]*$"))
    end
  end
end
return found
)lua");
  return script;
}

// KEYS: the slot sets (session, address); ARGV[1]: the member, ARGV[2]: now (ms), ARGV[3]: the age
// in ms from which a slot is stale, ARGV[4], ARGV[5]: the limits (0: none). 0 when taken, else the
// index of the refusing limit.
const redis::Script& take_slot_script() {
  // All limits are checked before anything is added, so a refusal leaves no member in either set.
  // With a session limit of 2 and two live slots the script returns 1; if only the address set is
  // full it returns 2. A limit of 0 skips the check, but the slot is still recorded. The expiry
  // removes a set that nobody has refreshed for the stale time.
  static const redis::Script script(R"lua(
local now = tonumber(ARGV[2])
local stale = tonumber(ARGV[3])
for i, key in ipairs(KEYS) do
  local limit = tonumber(ARGV[3 + i])
  if limit > 0 then
    redis.call("ZREMRANGEBYSCORE", key, "-inf", now - stale)
    if redis.call("ZCARD", key) >= limit then return i end
  end
end
for _, key in ipairs(KEYS) do
  redis.call("ZADD", key, now, ARGV[1])
  redis.call("PEXPIRE", key, stale)
end
return 0
)lua");
  return script;
}

// KEYS: channel streams; ARGV[1]: the info suffix. Those that no reader counts go with their info.
const redis::Script& delete_unread_script() {
  // Checking and deleting in one script keeps a reader from registering in between and losing its
  // stream. A count that does not exist or is not a number is taken as 0. A channel adds 1 to the
  // result even when both of its keys are removed.
  static const redis::Script script(R"lua(
local removed = 0
for _, key in ipairs(KEYS) do
  local readers = tonumber(redis.call("HGET", key .. ARGV[1], "reader-count") or "0") or 0
  if readers <= 0 then
    if redis.call("UNLINK", key, key .. ARGV[1]) > 0 then removed = removed + 1 end
  end
end
return removed
)lua");
  return script;
}

// A channel's reader count as HGET gives it: above 0, or not.
bool has_readers(const redis::Reply& reply) {
  // A nil reply (no info or no count yet) and an error reply both mean no readers, as does text
  // that does not begin with a number or does not fit into 64 bits.
  if (!reply.is_string()) return false;
  std::int64_t count = 0;
  const auto [end, error] = std::from_chars(reply.str.data(), reply.str.data() + reply.str.size(), count);
  return error == std::errc() && count > 0;
}

std::vector<std::string> connected_users_of(const redis::Reply& reply) {
  std::vector<std::string> users;
  for (const auto& element : reply.elements) users.push_back(element.str);
  // Redis returns scanned keys in no useful order; sorting makes the result the same for the same
  // set of users.
  std::sort(users.begin(), users.end());
  return users;
}

}  // namespace

bool is_trace_message(const Message& message) {
  return message.type() == "trace_request" || message.type() == "trace_response";
}

// How many entries of this size fit into the byte budget, kept between 1 and the maximum length.
// With a budget of 1,000,000 bytes, entries of 300,000 bytes would give 3. An entry larger than
// the budget gives 0 and is raised to 1, so that it does not trim itself away; an empty entry is
// treated as one byte to avoid dividing by zero.
std::int64_t stream_length_limit(std::size_t entry_bytes) {
  const auto fitting = static_cast<std::int64_t>(static_cast<std::uint64_t>(kMaxStreamBytes) / std::max<std::size_t>(entry_bytes, 1));
  return std::clamp<std::int64_t>(fitting, 1, kMaxStreamLength);
}

std::string Transport::key_prefix() const { return redis_.key("messagebus"); }

std::string Transport::channels_key_prefix() const { return key_prefix() + ":channels:"; }

// The channel name is appended unchanged, colons included, so "event:test" ends up in a key ending
// in ":channels:event:test".
std::string Transport::channel_stream_key(std::string_view channel) const {
  return channels_key_prefix() + std::string(channel);
}

// The connection counter key of a session's participant, or none when it is not counted.
std::optional<std::string> Transport::websocket_count_key(const session::KELMSession& session) const {
  // The host id decides first: with one, only clients and depots are counted and other host types
  // give no key. Sessions without a host id are counted under their user name. The group names
  // here must match those that connected_users_args builds.
  const std::string base = key_prefix() + ":connections:";
  if (session.host_id() && !session.host_id()->empty()) {
    if (session.host_type() == session::kClientType) return base + "clients:" + *session.host_id();
    if (session.host_type() == session::kDepotserverType) return base + "depots:" + *session.host_id();
    return std::nullopt;
  }
  return base + "users:" + session.username();
}

// The script's arguments: the counter keys of the ids, or one pattern for all.
std::vector<std::string> Transport::connected_users_args(const std::vector<std::string>& user_ids,
                                                         const std::string& user_type) const {
  // The type is made plural to match the counter keys: "user" becomes "users". Without a type the
  // group is "*", so even an argument with a given id, such as "*:admin", is a pattern, and the
  // script scans for it.
  const std::string base =
      key_prefix() + ":connections:" + (user_type.empty() ? std::string("*") : user_type + "s");
  std::vector<std::string> args;
  if (user_ids.empty()) {
    args.push_back(base + ":*");
  } else {
    for (const auto& id : user_ids) args.push_back(base + ":" + id);
  }
  return args;
}

// Takes the message by value so that it lives in the coroutine's frame until the command has been
// built. Returns the id Redis gave the entry.
asio::awaitable<std::string> Transport::send_message(Message message) const {
  Command command = xadd_command(*this, message, Value());
  auto client = co_await redis_.async_client();
  const redis::Reply reply = co_await client.call(std::move(command));
  co_return reply.string();
}

asio::awaitable<std::string> Transport::send_message(Message message, Value context) const {
  Command command = xadd_command(*this, message, context);
  auto client = co_await redis_.async_client();
  const redis::Reply reply = co_await client.call(std::move(command));
  co_return reply.string();
}

// Sends all messages in one batch and returns one result per message, in the order given. Failures
// are recorded in the results instead of thrown, so one bad message does not hold back the others.
asio::awaitable<std::vector<SentMessage>> Transport::send_messages(std::vector<OutgoingMessage> messages) const {
  std::vector<SentMessage> results(messages.size());
  std::vector<Command> commands;
  // The message of each XADD, and the reader count read after it (an index into the replies).
  std::vector<std::size_t> senders;
  // senders, xadds and counts run in parallel, one element per message that could be encoded. For
  // messages A, B and C with readers counted for A and C, the commands are XADD A, HGET A, XADD B,
  // XADD C, HGET C; xadds holds 0, 2, 3 and counts holds 1, 0, 4.
  std::vector<std::size_t> xadds;
  std::vector<std::size_t> counts;
  commands.reserve(messages.size());
  senders.reserve(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    try {
      commands.push_back(xadd_command(*this, messages[i].message, messages[i].context));
      senders.push_back(i);
      xadds.push_back(commands.size() - 1);
      // 0 stands for "no count asked": command 0 is the first XADD, so it cannot be the index of
      // an HGET.
      counts.push_back(0);
      if (messages[i].count_readers) {
        commands.emplace_back("HGET", channel_stream_key(messages[i].message.channel()) + std::string(kChannelInfoSuffix),
                              "reader-count");
        counts.back() = commands.size() - 1;
      }
    } catch (...) {
      // A message refused or not encodable gets its own failure here and no command; the loop goes
      // on with the next one.
      results[i].failure = std::current_exception();
    }
  }
  // Every message was refused, or none was given, so no client is needed.
  if (commands.empty()) co_return results;
  std::vector<redis::Reply> replies;
  std::exception_ptr failure;
  try {
    auto client = co_await redis_.async_client();
    replies = co_await client.call_all(std::move(commands));
  } catch (...) {
    // Without any replies, the fate of the whole batch is the same; the loop below gives this
    // failure to each message that was part of it and leaves earlier failures as they are.
    failure = std::current_exception();
  }
  for (std::size_t k = 0; k < senders.size(); ++k) {
    SentMessage& result = results[senders[k]];
    if (failure) {
      result.failure = failure;
      continue;
    }
    // Each reply is judged on its own, so an error for one entry does not spoil the results of its
    // neighbours.
    try {
      result.redis_id = replies.at(xadds[k]).string();
      // The count was read after the entry was added, so "unread" describes the channel as it was
      // just after the send.
      if (counts[k] != 0) result.unread = !has_readers(replies.at(counts[k]));
    } catch (...) {
      result.failure = std::current_exception();
    }
  }
  co_return results;
}

ConnectionSlot Transport::connection_slot(std::string_view session_id, std::string_view address,
                                                     std::string_view member) const {
  const std::string base = key_prefix() + ":connection-slots:";
  return ConnectionSlot{base + "session:" + std::string(session_id), base + "address:" + std::string(address),
                        std::string(member)};
}

asio::awaitable<int> Transport::take_connection_slot(const ConnectionSlot& slot, std::int64_t session_limit,
                                                     std::int64_t address_limit, std::int64_t stale_ms) const {
  auto client = co_await redis_.async_client();
  // The order of the keys fixes the meaning of the result: 1 for the session's limit, 2 for the
  // address's.
  std::vector<std::string> keys{slot.session_key, slot.address_key};
  // The time comes from this process's clock and is stored as the score, so servers sharing these
  // sets need clocks that agree well within the stale time. Negative limits become 0, which means
  // no limit.
  std::vector<std::string> args{slot.member, std::to_string(kelm::messagebus::timestamp()), std::to_string(stale_ms),
                                std::to_string(std::max<std::int64_t>(session_limit, 0)),
                                std::to_string(std::max<std::int64_t>(address_limit, 0))};
  const redis::Reply reply = co_await client.run_script(take_slot_script(), std::move(keys), std::move(args));
  co_return static_cast<int>(reply.integer);
}

// Renews many slots in one batch. The result has one flag per slot, in the order given.
asio::awaitable<std::vector<bool>> Transport::refresh_connection_slots(std::vector<ConnectionSlot> slots,
                                                                       std::int64_t stale_ms) const {
  std::vector<bool> refreshed(slots.size(), false);
  if (slots.empty()) co_return refreshed;
  const std::int64_t now = kelm::messagebus::timestamp();
  // One ZADD per slot set and member; the sets that many connections share (an address's) get
  // their expiry once. The replies of a slot's ZADDs are at `first[i]` and `first[i] + 1`.
  std::vector<Command> commands;
  std::vector<std::size_t> first;
  // Holds views into the keys of `slots`, which stays unchanged in the coroutine's frame for as
  // long as the set is used.
  std::set<std::string_view> expiring;
  commands.reserve(slots.size() * 3);
  first.reserve(slots.size());
  for (const ConnectionSlot& slot : slots) {
    first.push_back(commands.size());
    // XX updates existing members only, so a refresh that comes after the slot was released does
    // not bring it back.
    commands.emplace_back("ZADD", slot.session_key, "XX", now, slot.member);
    commands.emplace_back("ZADD", slot.address_key, "XX", now, slot.member);
  }
  // A second loop, so that all ZADDs come first and the PEXPIREs follow as one block. Two slots
  // with the same address give ZADDs at 0 to 3, `first` = {0, 2}, and three PEXPIREs at 4 to 6,
  // one of them for the shared address.
  for (const ConnectionSlot& slot : slots) {
    for (const std::string* key : {&slot.session_key, &slot.address_key}) {
      if (expiring.insert(*key).second) commands.emplace_back("PEXPIRE", *key, stale_ms);
    }
  }
  auto client = co_await redis_.async_client();
  const std::vector<redis::Reply> replies = co_await client.call_all(std::move(commands));
  // A refused command is a failed refresh: the slot would go stale while the connection lives on.
  bool expiry_failed = false;
  // The expiry replies begin right after the last slot's two ZADDs, at first.back() + 2.
  for (std::size_t k = first.empty() ? 0 : first.back() + 2; k < replies.size(); ++k) {
    if (replies[k].is_error()) {
      // An expiry can belong to several slots, so one failure marks all of them as not refreshed;
      // the first failure is logged and ends the search.
      expiry_failed = true;
      bus_log().warning("Failed to renew the expiry of a messagebus connection slot set: {}", replies[k].str);
      break;
    }
  }
  for (std::size_t i = 0; i < slots.size(); ++i) {
    refreshed[i] = !expiry_failed && !replies.at(first[i]).is_error() && !replies.at(first[i] + 1).is_error();
  }
  co_return refreshed;
}

// Removing a member that has already gone stale and been dropped does nothing, so a late release
// does no harm.
asio::awaitable<void> Transport::release_connection_slot(const ConnectionSlot& slot) const {
  auto client = co_await redis_.async_client();
  std::vector<Command> commands;
  commands.emplace_back("ZREM", slot.session_key, slot.member);
  commands.emplace_back("ZREM", slot.address_key, slot.member);
  co_await client.call_all(std::move(commands));
}

// Returns the channels without readers, in the order given. It is a snapshot: a reader may
// register right afterwards, which is why delete_unread_channels checks the count again inside its
// script.
asio::awaitable<std::vector<std::string>> Transport::unread_channels(std::vector<std::string> channels) const {
  std::vector<Command> reads;
  for (const auto& channel : channels) {
    reads.emplace_back("HGET", channel_stream_key(channel) + std::string(kChannelInfoSuffix), "reader-count");
  }
  auto client = co_await redis_.async_client();
  const std::vector<redis::Reply> replies = co_await client.call_all(std::move(reads));
  std::vector<std::string> unread;
  for (std::size_t i = 0; i < channels.size(); ++i) {
    // The keys were built above, so the name can be moved out; each index is visited once.
    if (!has_readers(replies.at(i))) unread.push_back(std::move(channels[i]));
  }
  co_return unread;
}

asio::awaitable<std::int64_t> Transport::delete_unread_channels(std::vector<std::string> channels) const {
  if (channels.empty()) co_return 0;
  std::vector<std::string> keys;
  for (const auto& channel : channels) keys.push_back(channel_stream_key(channel));
  // The suffix is passed in, so the script and the C++ code derive the info key from the same
  // constant.
  std::vector<std::string> args{std::string(kChannelInfoSuffix)};
  auto client = co_await redis_.async_client();
  const redis::Reply removed = co_await client.run_script(delete_unread_script(), std::move(keys), std::move(args));
  co_return removed.integer;
}

// The blocking counterpart of send_message for callers outside a coroutine; the calling thread
// waits for the reply.
std::string Transport::sync_send_message(Message message, const Value& context, double connect_timeout) const {
  const Command command = xadd_command(*this, message, context);
  return redis_.client(connect_timeout).call(command).string();
}

asio::awaitable<std::string> Transport::create_channel(std::string channel, Map info, bool exists_ok) const {
  const std::string key = channel_stream_key(channel);
  auto client = co_await redis_.async_client();
  const redis::Reply exists = co_await client.command("EXISTS", key);
  // An existing channel is returned untouched: its info is not written again, so a reader count
  // already there is not reset.
  if (exists.integer > 0) {
    if (!exists_ok) throw ChannelExistsError();
    co_return channel;
  }
  std::vector<Command> commands;
  // The stream comes into being with its first entry, so a placeholder is added that has no
  // "message" field; readers skip it.
  commands.emplace_back("XADD", key, "*", "ignore", "");
  // HSET needs at least one field, so without info the command is left out.
  if (!info.empty()) {
    Command hset("HSET", key + std::string(kChannelInfoSuffix));
    for (const auto& [field, value] : info) hset.arg(field).arg(kelm::types::to_text(value));
    commands.push_back(std::move(hset));
  }
  auto pipeline = client.pipeline(true);
  for (auto& command : commands) pipeline.add(std::move(command));
  co_await pipeline.execute();
  co_return channel;
}

asio::awaitable<std::string> Transport::create_session_channel(std::string owner_id, std::string purpose,
                                                               std::optional<std::string> session_id,
                                                               bool exists_ok) const {
  // A given id goes through forceUUIDString before it becomes part of the channel name; without
  // one a new UUID is made.
  const std::string id = session_id ? kelm::types::forceUUIDString(Value(*session_id)) : kelm::utils::new_uuid4();
  // Starting at 0, the channel counts as unread until a reader registers, and
  // delete_unread_channels would remove it.
  Map info{{"owner-id", owner_id}, {"purpose", purpose}, {"reader-count", 0}};
  std::string channel = "session:" + id;
  co_return co_await create_channel(std::move(channel), std::move(info), exists_ok);
}

asio::awaitable<void> Transport::delete_channel(std::string channel) const {
  const std::string key = channel_stream_key(channel);
  auto client = co_await redis_.async_client();
  // Both keys go in one command, so the stream and its info disappear together; keys that do not
  // exist are ignored.
  Command unlink("UNLINK", key + std::string(kChannelInfoSuffix), key);
  co_await client.call(std::move(unlink));
}

// Adds the increment, which may be negative, to the counter that the connected-users script reads.
// Errors are logged and not passed on, so a failed count does not break the caller's connection
// handling.
asio::awaitable<void> Transport::update_websocket_count(const session::KELMSession& session, int increment) const {
  const auto key = websocket_count_key(session);
  if (!key) co_return;
  try {
    auto client = co_await redis_.async_client();
    co_await client.command("HINCRBY", *key, "websocket_count", increment);
  } catch (const std::exception& error) {
    bus_log().error("Failed to update messagebus websocket count: {}", error.what());
  }
}

asio::awaitable<std::vector<std::string>> Transport::get_websocket_connected_users(std::vector<std::string> user_ids,
                                                                                    std::string user_type) const {
  std::vector<std::string> args = connected_users_args(user_ids, user_type);
  auto client = co_await redis_.async_client();
  // Key patterns are not keys, so everything is passed as arguments and the list of keys stays
  // empty.
  std::vector<std::string> no_keys;
  const redis::Reply reply = co_await client.run_script(connected_users_script(), std::move(no_keys), std::move(args));
  co_return connected_users_of(reply);
}

// The blocking counterpart, with the same arguments, script and sorting, so both give the same
// answer for the same state in Redis.
std::vector<std::string> Transport::sync_get_websocket_connected_users(const std::vector<std::string>& user_ids,
                                                                       const std::string& user_type) const {
  const std::vector<std::string> args = connected_users_args(user_ids, user_type);
  return connected_users_of(redis_.client().run_script(connected_users_script(), {}, args));
}

}  // namespace vozarerid::messagebus
