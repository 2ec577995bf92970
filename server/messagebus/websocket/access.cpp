/*
 * Decides from a participant's role and identity whether it may use a channel or send a message
 * type. The channel rules are settled in memory where possible; the coroutine calls them first and
 * asks Redis only when the answer hinges on who owns a session. The message-type check is separate
 * and looks at neither the channel's name nor its owner, only at flags its caller has set.
 */
#include "server/messagebus/websocket/access.hpp"

#include "server/redis/client.hpp"

namespace vozarerid::messagebus {

ChannelAccess channel_access(std::string_view channel, ChannelOperation operation, const BusParticipant& participant,
                             std::string_view config_jsonrpc_channel) {
  const bool read = operation == ChannelOperation::read;
  if (channel.starts_with("session:")) {
    // Their names travel as back channels to other participants, so a name alone is no right
    // to read them.
    if (!read || participant.is_admin) return ChannelAccess::granted;
    return ChannelAccess::owner_only;
  }
  if (channel == participant.user_id) return ChannelAccess::granted;
  if (channel == "service:messagebus" || channel == config_jsonrpc_channel) {
    // The condition groups as (!read || is_admin), so a non-administrator's write passes and its
    // read is denied.
    return !read || participant.is_admin ? ChannelAccess::granted : ChannelAccess::denied;
  }
  return participant.is_admin ? ChannelAccess::granted : ChannelAccess::denied;
}

boost::asio::awaitable<bool> check_channel_access(Transport transport, std::string channel, ChannelOperation operation,
                                                  BusParticipant participant, std::string config_jsonrpc_channel) {
  const ChannelAccess access = channel_access(channel, operation, participant, config_jsonrpc_channel);
  if (access != ChannelAccess::owner_only) co_return access == ChannelAccess::granted;
  const std::string key = transport.channel_stream_key(channel);
  auto client = co_await transport.redis().async_client();
  std::vector<redis::Command> commands;
  commands.emplace_back("EXISTS", key);
  commands.emplace_back("HGET", key + std::string(kChannelInfoSuffix), "owner-id");
  // The replies are used by position: 0 answers EXISTS, 1 answers HGET, so the order of the
  // commands matters.
  const auto replies = co_await client.call_all(std::move(commands));
  if (replies.at(0).integer == 0) co_return true;
  // A stream without a recorded owner gives a nil reply, which counts as no match and refuses the
  // read.
  co_return replies.at(1).is_string() && replies.at(1).str == participant.user_id;
}

bool message_type_allowed(const MessageTypeRequest& request, const std::set<std::string>& disabled_features) {
  const auto enabled = [&](const char* feature) { return !disabled_features.contains(feature); };
  const std::string_view type = request.type;
  if (type == "terminal_open_request") {
    // With only "messagebus_terminal_client" disabled, an administrator who is not read-only can
    // still open terminals through a service channel; disabling "messagebus_terminal" stops both
    // ways.
    return request.is_admin && !request.is_read_only && enabled("messagebus_terminal") &&
           (request.service_channel || enabled("messagebus_terminal_client"));
  }
  if (type == "process_start_request") {
    return request.is_admin && !request.is_read_only && enabled("messagebus_execute_process") &&
           (request.service_channel || enabled("messagebus_execute_process_client"));
  }
  if (type == "jsonrpc_request") {
    // Must precede the next line, which would let a read-only administrator through.
    if (request.is_read_only && request.foreign_jsonrpc_channel) return false;
    return request.is_admin || request.service_channel;
  }
  if (type == "file_upload_request") return request.is_admin && !request.is_read_only;
  if (type == "file_download_request") return request.is_admin;
  // Types not named above pass, so a new restricted type needs its own branch.
  return true;
}

}  // namespace vozarerid::messagebus
