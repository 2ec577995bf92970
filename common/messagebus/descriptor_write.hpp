#pragma once
// Writing to a child's descriptor watched by the event loop, for the runners' sources only.

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace kelm::messagebus {

// Writes all of `data` to a descriptor of the loop (a pipe or a terminal master), waiting while it
// is full; a closed reader fails with EPIPE instead of raising SIGPIPE. boost::system::system_error
// on failure.
boost::asio::awaitable<void> write_all(boost::asio::posix::stream_descriptor& descriptor, std::string data);

}  // namespace kelm::messagebus
