#pragma once
// What the runners of remote operations (processes, terminals) share: how a runner sends its
// messages and under which names it speaks. A runner lives on one event loop; its send operation
// is awaited there, one message at a time per operation.

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/messagebus/message.hpp"

namespace kelm::messagebus {

// Publishes one message: Redis on a configuration server, the bus client elsewhere.
using SendMessage = std::function<boost::asio::awaitable<void>(Message)>;

struct RunnerAddress {
  // The sender of the runner's messages; "@" lets the broker put in the connection's user id.
  std::string sender = std::string(kConnectionUserChannel);
  // The channel the runner announces for the follow-up messages of its operation.
  std::string back_channel = std::string(kConnectionSessionChannel);
};

}  // namespace kelm::messagebus
