#pragma once
// The settings of the management database and how one key or the database URL sets them (reading
// them from the settings file and the options: server/backend/mysql/config/mysql_config.hpp).
// Every password learnt on the way is registered with the logger's secret filter.
//
// File keys are camelCase and name a setting through `camel_to_snake` ("connectionPoolSize" ->
// "connection_pool_size"); keys that name no setting are skipped with a warning. Values are
// converted to the setting's type; a boolean given as text is true for "true" or "1" (any case).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/types/value.hpp"

namespace vozarerid::backend::mysql {

struct MySQLSettings {
  // Host name or address; a path beginning with "/" is a unix socket; "::1" is kept as "[::1]".
  std::string address = "localhost";
  int port = 3306;
  std::string username = "kelm";
  std::string password;
  std::string database = "kelm";
  // Names the client binding in connection texts; every name runs over the one native client.
  std::string driver = "mysqldb";
  std::string database_charset = "utf8mb4";
  bool ssl = false;
  std::optional<std::string> ssl_ca;
  std::optional<std::string> ssl_key;
  std::optional<std::string> ssl_cert;
  bool ssl_check_hostname = false;
  // Per server: each of `workers` processes opens its share, rounded up.
  int connection_pool_size = 100;
  int connection_pool_max_overflow = 0;
  // Seconds to wait for a free connection.
  double connection_pool_timeout = 30;
  // Seconds after which a connection is replaced at its next checkout; below 1: never.
  int connection_pool_recycling = -1;
  // Seconds a statement may wait for the server's next answer, or for a send to it, before it
  // fails with the usual database error and its connection is dropped; 0: no limit. Options
  // "mysql-read-timeout" and "mysql-write-timeout" set them (they are no keys of mysql.conf). The
  // read time-out stays above the sessions' lock_wait_timeout (60 s), whose failures are retried.
  int read_timeout = 90;
  int write_timeout = 60;
  bool unique_hardware_addresses = true;
  bool unique_system_uuids = true;

  // Not settings of the file: where they were read from and the daemon's worker count.
  std::filesystem::path config_file;
  int workers = 1;

  // The pool of one process: size and overflow divided by `workers`, rounded up.
  int pool_size_per_process() const;
  int pool_overflow_per_process() const;
};

// Applies one key of mysql.conf (or of the URL's query) to `settings`. Returns false, after the
// warning "Skipping invalid config option <key>", for a key that names no setting. A value that
// cannot be converted to the setting's type raises kelm::exceptions::BackendConfigurationError.
bool apply_mysql_setting(MySQLSettings& settings, std::string_view key, const kelm::types::Value& value);

// Applies option `mysql-internal-url`: "mysql[+<driver>]://[user[:password]@]host[:port][/database][?key=value...]".
// Raises kelm::exceptions::ValueError for a URL of another form.
void apply_mysql_url(MySQLSettings& settings, std::string_view url);

}  // namespace vozarerid::backend::mysql
