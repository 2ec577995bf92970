#pragma once
// The sub-commands "backup" and "restore", which make and restore a backup of this server beside
// a possibly running daemon, and "backup-info" and "backup-extract", which read a backup file and
// show its meta record or unpack it into a tree of JSON and plain files. Each returns the
// process's exit code: 0 on success, 1 on a failure, 2 when interrupted (Ctrl-C).

#include <filesystem>
#include <functional>
#include <memory>

#include "common/types/value.hpp"
#include "server/redis/redis_access.hpp"

namespace vozarerid::config {
class Config;
}
namespace vozarerid::backend {
class Backend;
}
namespace vozarerid::backend::mysql {
struct MySQLSettings;
}

namespace vozarerid::backup {

// What the composition root hands the commands.
struct CommandServices {
  // The unprotected backend of this process, built when first needed (after the database step of
  // a restore).
  std::function<std::shared_ptr<backend::Backend>()> backend;
  // The settings of that backend's database.
  std::function<backend::mysql::MySQLSettings()> live_database;
  // The same on another database of the server (a restore fills one beside the live one).
  std::function<std::shared_ptr<backend::Backend>(const backend::mysql::MySQLSettings&)> backend_on;
  // Makes sure that the database and its user exist before a restore; its tables are left to the
  // restore, which replaces them.
  std::function<void()> prepare_database;
  std::function<void()> setup_metric_downsampling;
  std::function<kelm::types::Map()> hardware_tables;
  std::function<void(const std::filesystem::path&)> set_rights;
};

int backup_main(config::Config& config, const redis::RedisAccess& redis, const CommandServices& services);
int restore_main(config::Config& config, const redis::RedisAccess& redis, const CommandServices& services);

int backup_info_main(const config::Config& config);
int backup_extract_main(const config::Config& config);

}  // namespace vozarerid::backup
