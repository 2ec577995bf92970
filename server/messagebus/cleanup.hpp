#pragma once
// Keeping the bus's Redis keys small and consistent. Run by the configuration server's manager on
// its event loop: a full clean-up at start, a periodic one every 180 s.

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "server/messagebus/redis_transport.hpp"

namespace vozarerid::messagebus {

// The ids of all hosts (the composition hands in the backend's host listing). Host channels of
// hosts not among them are removed; without a function host channels are kept.
using HostIdsFunction = std::function<boost::asio::awaitable<std::vector<std::string>>()>;

// Full: every connection counter and every worker, node and session channel goes first, and host,
// user and event channels idle for 90 days (or without info hash) go last, the others getting
// their reader count reset. Always: channels with invalid names, host channels of vanished hosts
// and orphaned info hashes are removed, every stream is trimmed, and session channels that no
// reader counts and whose newest entry is older than kStreamRecordMaxAgeSeconds are removed.
// Failures reach the caller.
boost::asio::awaitable<void> messagebus_cleanup(Transport transport, bool full = false, HostIdsFunction host_ids = {});
boost::asio::awaitable<void> cleanup_channels(Transport transport, bool full = false, bool trim_approximate = true,
                                              HostIdsFunction host_ids = {});

}  // namespace vozarerid::messagebus
