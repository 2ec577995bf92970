#include "server/messagebus/websocket/routing.hpp"

#include "common/messagebus/message_types.hpp"
#include "common/utils/text.hpp"
#include "server/messagebus/identities.hpp"

namespace vozarerid::messagebus {

std::string resolve_channel(std::string_view channel, const ConnectionChannels& channels) {
  channel = kelm::utils::trim(channel);
  if (channel == kelm::messagebus::kConnectionSessionChannel) return channels.session_channel;
  if (channel == kelm::messagebus::kConnectionUserChannel) return channels.user_channel;
  if (channel.starts_with("service:config:")) return check_channel_name(get_config_service_channel(channel, channels.configserver_id));
  return check_channel_name(channel);
}

void route_incoming(kelm::messagebus::Message& message, const ConnectionChannels& channels) {
  message.set("sender", channels.user_channel);
  const std::string_view back_channel = message.back_channel();
  message.set("back_channel",
              back_channel.empty() ? channels.session_channel : resolve_channel(back_channel, channels));
  message.set("channel", resolve_channel(message.channel(), channels));
}

}  // namespace vozarerid::messagebus
