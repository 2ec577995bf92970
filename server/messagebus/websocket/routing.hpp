#pragma once
// Where the broker writes what a participant sends: its aliases resolved and every channel name
// normalised, so that access is checked on the name that is read and written.

#include <string>
#include <string_view>

#include "common/messagebus/message.hpp"

namespace vozarerid::messagebus {

// The channels a connection's aliases stand for.
struct ConnectionChannels {
  // "@": the participant's user channel (its user id).
  std::string user_channel;
  // "$": the connection's session channel.
  std::string session_channel;
  // "service:config:<kind>" stands for "service:depot:<configserver id>:<kind>".
  std::string configserver_id;
};

// "$", "@" and "service:config:<kind>" resolved, then `check_channel_name` (whose value error
// reaches the caller). Surrounding white space is ignored.
std::string resolve_channel(std::string_view channel, const ConnectionChannels& channels);

// The sender becomes the connection's user id, an empty or missing back channel the session
// channel, and both channels are resolved.
void route_incoming(kelm::messagebus::Message& message, const ConnectionChannels& channels);

}  // namespace vozarerid::messagebus
