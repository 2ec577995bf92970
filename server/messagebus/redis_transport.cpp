#include "server/messagebus/redis_transport.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/utils/uuid4.hpp"
#include "common/types/force.hpp"
#include "common/utils/msgpack.hpp"
#include "server/redis/client.hpp"
#include "server/redis/operations.hpp"

namespace vozarerid::messagebus {

namespace asio = boost::asio;
using kelm::messagebus::Message;
using kelm::types::Map;
using kelm::types::Value;
using redis::Command;

namespace {

kelm::logging::KELMLogger& bus_log() { return kelm::logging::get_logger("vozarerid.messagebus"); }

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
    Map trace = current.is_map() ? current.as_map() : Map{};
    trace.insert_or_assign("broker_redis_send", kelm::messagebus::timestamp());
    message.set("trace", Value(std::move(trace)));
  }
  if (message.channel().empty()) throw kelm::exceptions::ValueError("Channel not set");
}

// The entry: "message" (the MessagePack form, encoded straight into the command) and, for a
// context that is not null or empty, "context" (MessagePack).
Command xadd_command(const Transport& transport, Message& message, const Value& context) {
  prepare_entry(message);
  const std::size_t size = message.msgpack_size();
  std::string packed_context;
  if (has_context(context)) packed_context = kelm::utils::msgpack_encode(context);
  Command command("XADD", transport.channel_stream_key(message.channel()), "MAXLEN", "~",
                  stream_length_limit(size + packed_context.size()), "*", "message");
  command.arg_written(size, [&message](std::string& out) { message.write_msgpack(out); });
  if (!packed_context.empty()) command.arg("context").arg(std::move(packed_context));
  return command;
}

// ARGV: key patterns (with "*": one SCAN step supplies the keys) or keys. A key whose HGET fails
// (another type) counts as not connected.
const redis::Script& connected_users_script() {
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

std::vector<std::string> connected_users_of(const redis::Reply& reply) {
  std::vector<std::string> users;
  for (const auto& element : reply.elements) users.push_back(element.str);
  std::sort(users.begin(), users.end());
  return users;
}

}  // namespace

bool is_trace_message(const Message& message) {
  return message.type() == "trace_request" || message.type() == "trace_response";
}

std::int64_t stream_length_limit(std::size_t entry_bytes) {
  const auto fitting = static_cast<std::int64_t>(static_cast<std::uint64_t>(kMaxStreamBytes) / std::max<std::size_t>(entry_bytes, 1));
  return std::clamp<std::int64_t>(fitting, 1, kMaxStreamLength);
}

std::string Transport::key_prefix() const { return redis_.key("messagebus"); }

std::string Transport::channels_key_prefix() const { return key_prefix() + ":channels:"; }

std::string Transport::channel_stream_key(std::string_view channel) const {
  return channels_key_prefix() + std::string(channel);
}

// The connection counter key of a session's participant, or none when it is not counted.
std::optional<std::string> Transport::websocket_count_key(const session::KELMSession& session) const {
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

asio::awaitable<std::vector<SentMessage>> Transport::send_messages(std::vector<OutgoingMessage> messages) const {
  std::vector<SentMessage> results(messages.size());
  std::vector<Command> commands;
  // The message of each command.
  std::vector<std::size_t> senders;
  commands.reserve(messages.size());
  senders.reserve(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    try {
      commands.push_back(xadd_command(*this, messages[i].message, messages[i].context));
      senders.push_back(i);
    } catch (...) {
      results[i].failure = std::current_exception();
    }
  }
  if (commands.empty()) co_return results;
  std::vector<redis::Reply> replies;
  std::exception_ptr failure;
  try {
    auto client = co_await redis_.async_client();
    replies = co_await client.call_all(std::move(commands));
  } catch (...) {
    failure = std::current_exception();
  }
  for (std::size_t k = 0; k < senders.size(); ++k) {
    SentMessage& result = results[senders[k]];
    if (failure) {
      result.failure = failure;
      continue;
    }
    try {
      result.redis_id = replies.at(k).string();
    } catch (...) {
      result.failure = std::current_exception();
    }
  }
  co_return results;
}

std::string Transport::sync_send_message(Message message, const Value& context, double connect_timeout) const {
  const Command command = xadd_command(*this, message, context);
  return redis_.client(connect_timeout).call(command).string();
}

asio::awaitable<std::string> Transport::create_channel(std::string channel, Map info, bool exists_ok) const {
  const std::string key = channel_stream_key(channel);
  auto client = co_await redis_.async_client();
  const redis::Reply exists = co_await client.command("EXISTS", key);
  if (exists.integer > 0) {
    if (!exists_ok) throw ChannelExistsError();
    co_return channel;
  }
  std::vector<Command> commands;
  commands.emplace_back("XADD", key, "*", "ignore", "");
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
  const std::string id = session_id ? kelm::types::forceUUIDString(Value(*session_id)) : kelm::utils::new_uuid4();
  Map info{{"owner-id", owner_id}, {"purpose", purpose}, {"reader-count", 0}};
  std::string channel = "session:" + id;
  co_return co_await create_channel(std::move(channel), std::move(info), exists_ok);
}

asio::awaitable<void> Transport::delete_channel(std::string channel) const {
  const std::string key = channel_stream_key(channel);
  auto client = co_await redis_.async_client();
  Command unlink("UNLINK", key + std::string(kChannelInfoSuffix), key);
  co_await client.call(std::move(unlink));
}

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
  std::vector<std::string> no_keys;
  const redis::Reply reply = co_await client.run_script(connected_users_script(), std::move(no_keys), std::move(args));
  co_return connected_users_of(reply);
}

std::vector<std::string> Transport::sync_get_websocket_connected_users(const std::vector<std::string>& user_ids,
                                                                       const std::string& user_type) const {
  const std::vector<std::string> args = connected_users_args(user_ids, user_type);
  return connected_users_of(redis_.client().run_script(connected_users_script(), {}, args));
}

}  // namespace vozarerid::messagebus
