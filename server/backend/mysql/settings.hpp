#pragma once
// The settings of the management database: defaults, then the settings file "mysql.conf" of the
// backend configuration directory, then option `mysql-internal-url`, which overrides the file.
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

namespace vozarerid::config {
class Config;
}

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

// Defaults, then the file at `config_file` when it exists, then `internal_url` when not empty.
// A file that is not a valid settings file raises BackendConfigurationError.
MySQLSettings read_mysql_settings(const std::filesystem::path& config_file, std::string_view internal_url = {},
                                  int workers = 1);
// The same from the process's options (`backend-config-dir`, `mysql-internal-url`, `workers`);
// the directory is placed below the fixed-path root.
MySQLSettings read_mysql_settings(const config::Config& config);

// The rewrites of mysql.conf that setup runs. Both keep every other line as it is; the file keeps
// owner-only rights when it is created anew.
//
// Pool settings written per worker become per server: a line "connectionPoolSize": 50 becomes two
// comment lines and "connection_pool_size": <50 times workers> (the same for the overflow).
void upgrade_config_file(const MySQLSettings& settings);
// Writes the current address, port, database, user name and password into their lines.
void update_config_file(const MySQLSettings& settings);

// The text forms of the two rewrites, for files and tests alike.
std::string upgrade_config_text(std::string_view text, int workers, bool* changed = nullptr);
std::string update_config_text(std::string_view text, const MySQLSettings& settings);

}  // namespace vozarerid::backend::mysql
