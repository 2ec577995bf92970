#pragma once
// The database step of a configuration server's set-up: the server's own MySQL account (made or
// renewed through an administrator login when the server's settings cannot log in), the database
// with the current schema, and the clean-up of orphaned rows.
//
// The administrator login is a connection of its own, closed when the step ends; it never enters
// a pool. Every password met on the way is registered with the logger's secret filter before any
// statement or log line is built from it. Blocking: runs in the setup run's thread.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/logging/console_handler.hpp"
#include "server/backend/hwaudit/hwaudit.hpp"
#include "server/backend/mysql/settings.hpp"

namespace vozarerid::setup {

struct MySQLSetupOptions {
  // Reads the server's settings afresh: "mysql.conf" of the backend configuration directory,
  // overridden by option mysql-internal-url. Required.
  std::function<backend::mysql::MySQLSettings()> read_settings;
  // The hardware tables of the schema.
  backend::hwaudit::ConfigFiles hardware_files;
  // Questions and reports go here in an interactive run; interactive without a console: the
  // standard console.
  kelm::logging::Console* console = nullptr;
  // Pause between the attempts of a database that refuses connections while it starts.
  std::chrono::milliseconds retry_wait{2500};
};

// Connection, user, database, schema (update forced with `explicit_run`), clean-up. Raises on
// failure.
void setup_mysql(const MySQLSetupOptions& options, bool interactive = false, bool explicit_run = false,
                 bool force = false);

// Connection, user and database, leaving the tables as they are: for a restore, whose tables take
// the place of the live ones (a schema update or clean-up of those would be undone, or would change
// the live data of a restore that then fails). Raises on failure.
void setup_mysql_database(const MySQLSetupOptions& options);

// Makes sure the server's own settings log in: tries them (unless `force`), then logs in as
// administrator (automatically over the local socket as root when the database is local, else by
// asking in an interactive run) and sets up the server's account. Raises the remembered failure.
void setup_mysql_connection(const MySQLSetupOptions& options, bool interactive = false, bool force = false);

// Creates or updates the server's account through the administrator login `admin` (its address
// and database are taken over) with a new random password, and writes the server's settings into
// their settings file. `server` gets the new password.
void setup_mysql_user(const backend::mysql::MySQLSettings& admin, backend::mysql::MySQLSettings& server);

// The administrator login over the local socket: the configured address when it is an existing
// socket, else the first existing of the usual socket paths (below the fixed-path root), user "root", the configured database ("kelm" when empty), the password of
// MYSQL_ROOT_PASSWORD or "/etc/mysql.secret". `socket` is set to the socket found.
backend::mysql::MySQLSettings socket_admin_settings(const backend::mysql::MySQLSettings& server,
                                                    std::optional<std::string>* socket = nullptr);

// The host part of the server's account for a database address: "localhost" for a local address
// or a socket path, else this host's primary interface address in its full written form.
std::string mysql_user_host(std::string_view address);

// The text the dialogue shows of a connection failure: its first line, from the first
// "(<number>, " on without the surrounding parentheses.
std::string connection_error_text(std::string_view error);

}  // namespace vozarerid::setup
