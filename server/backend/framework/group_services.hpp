#pragma once
// The process services that method groups receive: collaborators that the composition root
// (server/main/services.cpp) builds once per process and that a group may use but must not link
// (their libraries may reach what backend libraries never link). A member that a process does not
// fill stays empty; a group that needs it reports its absence.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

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
namespace vozarerid::metrics {
class MetricsRegistry;
}
namespace vozarerid::backend::pxe {
class PxeControl;
}

namespace vozarerid::backend::rpc {

class BackendProtocol;

struct GroupServices {
  struct Admin {
    // The health-check run: the transport form of each top-level result, in order, handed to the
    // callback under the run's lock. Blocks; call it from the thread pool.
    std::function<void(bool clear_cache, const std::function<void(kelm::types::Value result)>& on_result)>
        health_check;
    // The application state given as its map ("type" and the state's fields) set for every worker,
    // waiting up to `wait_accomplished` seconds (0: not at all) until they hold it; this worker's
    // state afterwards, as its map. Blocks.
    std::function<kelm::types::Map(kelm::types::Map state, double wait_accomplished)> set_app_state;
    // The host ids with health checks enabled and outside their downtime. Blocks.
    std::function<std::vector<std::string>(BackendProtocol& backend)> enabled_hosts;
    // The arguments of a backup and of a restore of this server; the calls block and raise the
    // backup's own errors.
    struct BackupRequest {
      std::optional<std::filesystem::path> backup_file = std::nullopt;
      bool config_files = true;
      bool redis_data = true;
      std::string file_encoding = "msgpack";
      std::optional<std::string> file_compression = "lz4";
      std::string password = {};
      bool maintenance = true;
      std::vector<std::string> maintenance_address_exceptions = {};
    };
    std::function<kelm::types::Value(const BackupRequest& request)> create_backup;
    struct RestoreRequest {
      // A backup record, or the path of a backup file.
      std::variant<kelm::types::Value, std::filesystem::path> data_or_file = kelm::types::Value();
      bool config_files = false;
      bool redis_data = false;
      std::string server_id = "backup";
      std::string password = {};
      bool batch = true;
      std::vector<std::string> maintenance_address_exceptions = {};
    };
    std::function<void(const RestoreRequest& request)> restore_backup;
    // The file-transfer store's directory ("<store>/<file id>" holds an entry's data).
    std::filesystem::path file_store;
    // A new entry of the store for `username` (a permission error without one): its file id and the
    // path of its empty data file.
    struct PreparedFile {
      std::string file_id;
      std::filesystem::path file_path;
    };
    std::function<PreparedFile(const std::string& username, const std::string& filename, const std::string& content_type)>
        prepare_file;
    // Removes an entry of the store; a missing one is no error.
    std::function<void(const std::string& file_id)> delete_file;
    // The diagnostic report of this server, gathered with `backend` for its database sections and
    // the pool of its registry for its blocking ones; awaited on the caller's loop.
    std::function<boost::asio::awaitable<kelm::types::Value>(BackendProtocol& backend)> diagnostic_data;
  };
  Admin admin;
  // The process's options; read them at call time, so that a reload's values apply
  // (service_updateConfig changes them).
  config::Config* config = nullptr;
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
  // The process's metrics registry (server/metrics/metrics_registry.hpp): the rename of a depot
  // prepares the metric series with it.
  std::shared_ptr<const metrics::MetricsRegistry> metrics;
  // The process's PXE daemon control ("kelmpxeconfd.conf" and the pending commands), shared by its backends.
  std::shared_ptr<pxe::PxeControl> pxe;
};

}  // namespace vozarerid::backend::rpc
