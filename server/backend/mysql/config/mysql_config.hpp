#pragma once
// Reading the settings of the management database: defaults, then the settings file "mysql.conf"
// of the backend configuration directory, then option `mysql-internal-url`, which overrides the
// file; and the rewrites of that file that setup runs.

#include <filesystem>
#include <string>
#include <string_view>

#include "server/backend/mysql/settings.hpp"

namespace vozarerid::config {
class Config;
}

namespace vozarerid::backend::mysql {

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
