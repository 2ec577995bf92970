#pragma once
// The DNS-SD announcement of a configuration server, registered and withdrawn by the manager's
// event loop (a start step and an end step). The responder and the record live from the first
// registration to the withdrawal; both calls run on the manager's loop only, the talk to
// avahi-daemon on `pool`. Failures reach the caller, which logs them.

#include <cstdint>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "server/config/config.hpp"

namespace vozarerid::zeroconf {

// What the announcement takes from the configuration.
struct AnnouncementSettings {
  // The global configuration's server role.
  std::string server_role;
  // Options interface and port.
  std::string interface;
  std::uint16_t port = 0;

  static AnnouncementSettings from_config(const config::Config& config);
};

// Nothing unless the server role is "configserver".
boost::asio::awaitable<void> register_kelm_services(AnnouncementSettings settings, boost::asio::any_io_executor pool);
// Nothing unless a record was announced.
boost::asio::awaitable<void> unregister_kelm_services(boost::asio::any_io_executor pool);

}  // namespace vozarerid::zeroconf
