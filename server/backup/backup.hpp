#pragma once
// Backup and restore of a configuration server: every management object of the database, the
// daemon's configuration files and the Redis keys under the key prefix, in one record that
// server/backup/format writes to and reads from a file.
//
// Backups and restores exclude each other across all processes through the Redis lock
// "backup-restore" (10 s to acquire, expiry 43200 s). The process that holds it is recorded with
// the maintenance mode it set (server/appstate/operation_owner.hpp): once that process is gone,
// the next backup, restore or daemon start ends both. A successful backup leaves the marker
// "<prefix>:stats:backup" that the backup health check reads.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/types/value.hpp"
#include "server/backup/format/backup_file.hpp"
#include "server/redis/redis_access.hpp"

namespace vozarerid::config {
class Config;
}
namespace vozarerid::appstate {
class AppStateManager;
}
namespace vozarerid::application {
struct AppState;
}
namespace vozarerid::backend {
class Backend;
}
namespace vozarerid::backend::mysql {
struct MySQLSettings;
}

namespace vozarerid::backup {

// The classes in the order they are backed up and inserted again.
extern const std::vector<std::string> OBJECT_CLASSES;

inline constexpr std::string_view kBackupLockName = "backup-restore";
inline constexpr double kBackupLockAcquireTimeout = 10.0;
inline constexpr double kBackupLockTimeout = 43200.0;

// Seconds a backup may be older than `max-backup-age` hours: a tenth of that age plus one hour.
std::int64_t BACKUP_TIME_TOLERANCE(std::int64_t max_backup_age_hours);
// The Redis key of the last backup's time.
std::string backup_marker_key(const redis::RedisAccess& redis);

// What the operations work with, handed in by the composition root.
struct BackupServices {
  config::Config* config = nullptr;
  // The unprotected backend of this process.
  backend::Backend* backend = nullptr;
  // The live database's settings where a restore runs without `backend` (the restore command
  // builds no backend on tables it replaces, which may not even exist yet); else `backend`'s.
  std::function<backend::mysql::MySQLSettings()> live_database = {};
  // Builds a backend like `backend` on another database of the same server: a restore fills a
  // database beside the live one through it and only then moves the filled tables into place.
  std::function<std::shared_ptr<backend::Backend>(const backend::mysql::MySQLSettings&)> backend_on = {};
  redis::RedisAccess redis;
  // The process's application-state manager; maintenance mode needs it.
  appstate::AppStateManager* app_state_manager = nullptr;
  // Clears the cached result of the health check "kelm_backup".
  std::function<void()> clear_backup_check_cache = {};
  // Re-creates the retention and compaction rules of the metric series after a restore of Redis.
  std::function<void()> setup_metric_downsampling = {};
  // The database form of the hardware-audit configuration, for the schema of a restore.
  std::function<kelm::types::Map()> hardware_tables = {};
  // Applies the file-rights registry to a configuration file that a restore created (owner and
  // mode of the installation); a file it replaced keeps its own.
  std::function<void(const std::filesystem::path&)> set_rights = {};
};

// The configuration files of a backup, name and path in order, from the current options and
// directory contents.
std::vector<std::pair<std::string, std::filesystem::path>> get_config_files(const config::Config& config);

struct CreateBackupOptions {
  std::optional<std::filesystem::path> backup_file = {};
  bool config_files = true;
  bool redis_data = true;
  std::string file_encoding = "msgpack";
  std::optional<std::string> file_compression = "lz4";
  std::string password = {};
  bool maintenance = true;
  std::optional<std::vector<std::string>> maintenance_address_exceptions = {};
  BackupProgress* progress = nullptr;
};

// With `backup_file` the record is written to the file while the classes are read, one after the
// other (BackupFileWriter), and only its "meta" entry is given back; without, the whole record.
kelm::types::Value create_backup(const BackupServices& services, const CreateBackupOptions& options);

struct RestoreBackupOptions {
  bool config_files = false;
  bool redis_data = false;
  bool hw_audit = true;
  bool sw_audit = true;
  std::string server_id = "backup";
  std::string password = {};
  bool batch = true;
  bool ignore_errors = false;
  std::optional<std::vector<std::string>> maintenance_address_exceptions = {};
  BackupProgress* progress = nullptr;
};

// `data_or_file`: a record, or the path of a backup file as text. The objects go into a database
// beside the live one (server/backend/mysql/restore_database.hpp), whose tables replace the live
// ones in one RENAME TABLE once everything is in: a restore that fails or is killed before leaves
// the live data as it was, and the next restore drops what it left. With `ignore_errors` a batch
// that fails goes in again object by object, and only the failing objects are skipped (each
// logged and printed).
void restore_backup(const BackupServices& services, const std::variant<kelm::types::Value, std::filesystem::path>& data_or_file,
                    const RestoreBackupOptions& options);

// Called with the maintenance state and the state it replaces before the maintenance state is stored.
using MaintenanceNote =
    std::function<void(const application::AppState& maintenance, const application::AppState& previous)>;

// Runs `block` with the application state set to maintenance (unless it already is one), waiting
// up to `wait_accomplished` seconds for every worker to take it; the previous state is set again
// afterwards, also when the block fails.
void maintenance_mode(appstate::AppStateManager& manager, const std::string& message, double wait_accomplished,
                      const std::optional<std::vector<std::string>>& address_exceptions, BackupProgress* progress,
                      const std::function<void()>& block, const MaintenanceNote& before_store = {});

}  // namespace vozarerid::backup
