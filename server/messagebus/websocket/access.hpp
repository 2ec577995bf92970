#pragma once
// Who may read and write which channel of the bus, and send which message type, through the
// broker. Channel names reaching these checks are normalised (`check_channel_name`). The channel
// rules are plain except for foreign session channels, whose owner is read from Redis.

#include <set>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/messagebus/redis_transport.hpp"

namespace vozarerid::messagebus {

enum class ChannelOperation { read, write };

// The participant behind a connection, as the checks need it.
struct BusParticipant {
  // "host:<id>" or "user:<name>": also its own user channel.
  std::string user_id;
  bool is_admin = false;
  bool is_read_only = false;
};

enum class ChannelAccess {
  granted,
  denied,
  // A session channel that a non-administrator wants to read: only its owner may, or anyone
  // while it has no stream yet.
  owner_only,
};

// The rules in order, first match granting: session channels (read by their owner, written by
// everyone), the participant's own user channel, "service:messagebus" and the configuration
// server's JSON-RPC channel (read by administrators, written by everyone), everything else for
// administrators only.
ChannelAccess channel_access(std::string_view channel, ChannelOperation operation, const BusParticipant& participant,
                             std::string_view config_jsonrpc_channel);

// `channel_access` with the owner of a session channel read from its info hash.
boost::asio::awaitable<bool> check_channel_access(Transport transport, std::string channel, ChannelOperation operation,
                                                  BusParticipant participant, std::string config_jsonrpc_channel);

// The inputs of a message-type decision.
struct MessageTypeRequest {
  std::string_view type;
  bool is_admin = false;
  bool is_read_only = false;
  // The channel begins "service:".
  bool service_channel = false;
  // A JSON-RPC service channel of another server than the configuration server.
  bool foreign_jsonrpc_channel = false;
};

// Uncached: terminals and processes for administrators and only where their features are not
// disabled (the "_client" features for non-service channels), JSON-RPC requests for
// administrators or to service channels, file transfers for administrators. Read-only
// administrators may open no terminal, start no process, upload no file and send no JSON-RPC
// request to another server's JSON-RPC channel.
bool message_type_allowed(const MessageTypeRequest& request, const std::set<std::string>& disabled_features);

}  // namespace vozarerid::messagebus
