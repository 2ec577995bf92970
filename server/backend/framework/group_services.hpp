#pragma once
// The process services that method groups receive: collaborators that the composition root
// (server/main/services.cpp) builds once per process and that a group may use but must not link
// (their libraries may reach what backend libraries never link). A member that a process does not
// fill stays empty; a group that needs it reports its absence.

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/system/file_rights.hpp"
#include "common/types/value.hpp"

namespace vozarerid::ssl {
class CaCertCache;
}
namespace vozarerid::config {
class Config;
}
namespace vozarerid::redis {
class RedisAccess;
}
namespace vozarerid::dhcpd {
class DhcpdControl;
}
namespace vozarerid::backend::hostcontrol {
class HostControlSettingsHolder;
}

namespace vozarerid::backend::rpc {

class BackendProtocol;

struct GroupServices {
  struct Admin {
    // The health-check run: the transport form of each top-level result, in order, handed to the
    // callback under the run's lock. Blocks; call it from the thread pool.
    std::function<void(bool clear_cache, const std::function<void(kelm::types::Value result)>& on_result)>
        health_check;
    // The diagnostic report of this server, gathered with `backend` for its database sections and
    // the pool of its registry for its blocking ones; awaited on the caller's loop.
    std::function<boost::asio::awaitable<kelm::types::Value>(BackendProtocol& backend)> diagnostic_data;
  };
  Admin admin;
  // The process's options; read them at call time, so that a reload's values apply.
  const config::Config* config = nullptr;
  // The process's Redis access (its settings follow a reload): the install lock of the depot
  // methods and the depot calls over the message bus use it.
  std::shared_ptr<const redis::RedisAccess> redis;
  // The file rights of the process (package installation applies them to what it unpacks).
  std::shared_ptr<const kelm::system::PermissionRegistry> rights;
  // The process's cached view of the own CA's certificate file (server/ssl/certificates.hpp).
  std::shared_ptr<ssl::CaCertCache> ca_certs;
  // The process's DHCP control (server/dhcpd/dhcpd_control.hpp), shared by its backends.
  std::shared_ptr<dhcpd::DhcpdControl> dhcpd;
  // The process's host-control settings ("hostcontrol.conf"), shared by its backends.
  std::shared_ptr<hostcontrol::HostControlSettingsHolder> host_control;
};

}  // namespace vozarerid::backend::rpc
