// Frames a bus participant sends to the broker: any bytes either become a message routed for the
// connection (sender its user id, aliases and channels resolved and normalised) or fail with a value error.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/exceptions/errors.hpp"
#include "common/messagebus/message.hpp"
#include "common/utils/msgpack.hpp"
#include "server/messagebus/identities.hpp"
#include "server/messagebus/websocket/routing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kelm::messagebus::Message;
  const vozarerid::messagebus::ConnectionChannels channels{"host:client.example.org",
                                                           "session:2b0c5f8a-8c0e-4d43-9b43-7d1f5a8e1c11",
                                                           "config.example.org"};
  const std::string_view frame(reinterpret_cast<const char*>(data), size);
  try {
    kelm::types::Value value = kelm::utils::msgpack_decode(frame);
    if (!value.is_map()) return 0;
    value.as_map().insert_or_assign("sender", channels.user_channel);
    Message message = Message::from_dict(std::move(value));
    vozarerid::messagebus::route_incoming(message, channels);
    if (message.sender() != channels.user_channel || message.back_channel().empty()) std::abort();
    if (vozarerid::messagebus::check_channel_name(message.channel()) != message.channel()) std::abort();
    if (vozarerid::messagebus::check_channel_name(message.back_channel()) != message.back_channel()) std::abort();
  } catch (const kelm::exceptions::ValueError&) {
  }
  return 0;
}
