#pragma once
// What the runners of remote operations (processes, terminals) share: how a runner sends its
// messages and under which names it speaks. A runner lives on one event loop; its send operation
// is awaited there, one message at a time per operation.

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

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

// Writes all of `data` to a descriptor of the loop (a pipe or a terminal master), waiting while it
// is full; a closed reader fails with EPIPE instead of raising SIGPIPE. boost::system::system_error
// on failure.
boost::asio::awaitable<void> write_all(boost::asio::posix::stream_descriptor& descriptor, std::string data);

}  // namespace kelm::messagebus
