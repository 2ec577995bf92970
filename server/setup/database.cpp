/*
 * Brings a server from its stored settings to a usable MySQL database: a login that works, then
 * the database, then its schema and clean-up. setup_mysql_connection settles the login; when the
 * stored one fails, it takes administrator settings from socket_admin_settings or the console and
 * hands them to setup_mysql_user, which writes a new password into the settings file. That file is
 * the state the steps share, so setup_mysql and setup_mysql_database read the settings again after
 * the login step. Failures travel as exceptions, which stage reports on the console and passes on.
 */
#include "server/setup/database.hpp"

#include <cctype>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/logging/logger.hpp"
#include "common/logging/secret_filter.hpp"
#include "common/system/text_file.hpp"
#include "common/utils/fixed_paths.hpp"
#include "common/utils/random.hpp"
#include "common/utils/text.hpp"
#include "server/backend/mysql/cleanup.hpp"
#include "server/backend/mysql/config/mysql_config.hpp"
#include "server/backend/mysql/connection.hpp"
#include "server/backend/mysql/errors.hpp"
#include "server/backend/mysql/migration.hpp"
#include "server/backend/mysql/pooled_connection.hpp"
#include "server/backend/mysql/restore_database.hpp"
#include "server/backend/mysql/schema.hpp"
#include "server/utils/ip_interfaces.hpp"

namespace vozarerid::setup {

namespace mysql = backend::mysql;

namespace {

kelm::logging::KELMLogger& database_log() { return kelm::logging::get_logger("vozarerid.setup"); }

// The order is the order of preference: socket_admin_settings takes the first path that exists and
// looks no further.
constexpr const char* kSocketPaths[] = {"/run/mysql/mysqld.sock", "/run/mysql/mysql.sock", "/var/lib/mysql/mysql.sock",
                                        "/var/run/mysqld/mysqld.sock"};

bool is_local_address(std::string_view address) {
  return address == "localhost" || address == "127.0.0.1" || address == "::1" || address == "[::1]";
}

// Only `text` is lowered, so `part` must be given in lower case. The cast to unsigned char is
// needed because std::tolower is undefined for negative char values.
bool contains_no_case(std::string_view text, std::string_view part) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find(part) != std::string::npos;
}

// A database server that is still starting refuses connections. The client library names the
// system error by its number (ECONNREFUSED, or EINPROGRESS for a refused non-blocking connect).
bool is_refused_connection(std::string_view error) {
  // The bare numbers count only together with "Can't connect", since they could stand in another
  // message by chance. "Can't connect to server (111)" is a refusal; "Can't connect to server
  // (113)" is not, and ends the retries.
  return contains_no_case(error, "connection refused") ||
         (error.find("Can't connect") != std::string_view::npos &&
          (error.find("(111)") != std::string_view::npos || error.find("(115)") != std::string_view::npos));
}

// The console of an interactive run.
kelm::logging::Console& console_of(const MySQLSetupOptions& options) {
  // Built on the first call and kept until the process ends, so the returned reference stays
  // valid.
  static kelm::logging::Console standard;
  return options.console != nullptr ? *options.console : standard;
}

// An empty answer counts as no, so pressing Enter declines. Anything outside the listed spellings,
// "YES" included, asks the question again.
bool confirm(kelm::logging::Console& console, std::string_view question) {
  for (;;) {
    const std::string line = console.prompt(fmt::format("{} [y/n]", question));
    const std::string_view answer = kelm::utils::trim(line);
    if (answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes") return true;
    if (answer == "n" || answer == "N" || answer == "no" || answer == "No" || answer.empty()) return false;
  }
}

// Connects and disconnects; the failure's text when the settings do not log in.
void try_login(const mysql::MySQLSettings& settings) {
  // Success is simply the absence of an exception. The same connect(false) is used by
  // create_mysql_database before the database is created.
  mysql::MySQLConnection connection(settings);
  connection.connect(false);
  connection.disconnect();
}

// One connection outside any pool, without a database.
std::unique_ptr<mysql::PooledConnection> open_admin(const mysql::MySQLSettings& admin) {
  mysql::ConnectTarget target = mysql::ConnectTarget::from_settings(admin, false);
  return mysql::PooledConnection::open(target);
}

// Doubles each backtick so that the name cannot end its own quoting: a`b becomes `a``b`.
// Identifiers need this form, while quote_string is for string values such as account names and
// passwords.
std::string quote_identifier(std::string_view name) {
  std::string out = "`";
  for (const char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  return out + "`";
}

// A stage of the interactive forced run, announced and reported on the console.
template <typename Body>
void stage(kelm::logging::Console* console, std::string_view announce, std::string_view success,
           std::string_view failure, Body&& body) {
  // The announcement can hold a database name or address, so it is escaped to keep its brackets
  // from being read as markup. `success` and `failure` are printed as they are and must be plain
  // text.
  if (console != nullptr) console->print(fmt::format("[bold]{}[/bold]", kelm::logging::escape_markup(announce)));
  try {
    body();
  } catch (const std::exception& error) {
    if (console != nullptr) {
      console->print(fmt::format("[bold][red]{}: {}[/red][/bold]", failure, kelm::logging::escape_markup(error.what())));
    }
    // Rethrown so that the stages after a failed one do not run; a null console silences the
    // report but not the failure.
    throw;
  }
  if (console != nullptr) console->print(fmt::format("[bold][green]{}[/green][/bold]", success));
}

}  // namespace

// Only a number directly after the first parenthesis and followed by ", " triggers the cut. "Can't
// connect (2002, 'x')" becomes "2002, 'x'", losing the words before the parenthesis and one
// closing parenthesis, while "no number (here)" has no digits there and stays whole.
std::string connection_error_text(std::string_view error) {
  std::string text(error.substr(0, error.find('\n')));
  const std::size_t open = text.find('(');
  if (open != std::string::npos) {
    std::size_t digits = open + 1;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
    if (digits > open + 1 && text.compare(digits, 2, ", ") == 0) {
      text = text.substr(open + 1);
      if (!text.empty() && text.back() == ')') text.pop_back();
    }
  }
  return text;
}

std::string mysql_user_host(std::string_view address) {
  if (is_local_address(address) || (!address.empty() && address.front() == '/')) return "localhost";
  return utils::normalize_ip_address(utils::get_primary_ip_interface().ip.text(), true);
}

mysql::MySQLSettings socket_admin_settings(const mysql::MySQLSettings& server, std::optional<std::string>* socket) {
  mysql::MySQLSettings admin = server;
  // "localhost" also serves as the mark for "no socket found yet"; the loop below stops as soon as
  // the address differs from it.
  admin.address = "localhost";
  std::error_code exists_error;
  if (!server.address.empty() && server.address.front() == '/' && std::filesystem::exists(server.address, exists_error)) {
    // The configured socket is the local server's own.
    admin.address = server.address;
    if (socket != nullptr) *socket = server.address;
  }
  for (const char* path : kSocketPaths) {
    if (admin.address != "localhost") break;
    const std::string candidate = kelm::utils::fixed_path(path);
    std::error_code ec;
    if (std::filesystem::exists(candidate, ec)) {
      admin.address = candidate;
      if (socket != nullptr) *socket = candidate;
      break;
    }
  }
  admin.username = "root";
  if (admin.database.empty()) admin.database = "kelm";
  // The copied password belongs to the server's own account and must not be tried for root.
  admin.password.clear();
  // A variable that is set but empty still wins: the password stays empty and the secret file is
  // not read.
  if (const char* env = std::getenv("MYSQL_ROOT_PASSWORD"); env != nullptr) {
    admin.password = env;
  } else {
    const std::string secret_file = kelm::utils::fixed_path("/etc/mysql.secret");
    std::error_code ec;
    if (std::filesystem::exists(secret_file, ec)) admin.password = kelm::utils::trim(kelm::system::read_text_file(secret_file));
  }
  if (!admin.password.empty()) kelm::logging::secret_filter().add_secrets({admin.password});
  return admin;
}

// Works for a new account and an existing one alike: CREATE USER leaves an existing account alone,
// and the statements after it set the password in both cases. The port and user name come from
// `server`, not from `admin`.
void setup_mysql_user(const mysql::MySQLSettings& admin, mysql::MySQLSettings& server) {
  server.address = admin.address;
  server.database = admin.database;
  server.password = kelm::utils::get_random_string(16, kelm::utils::kLettersAndDigits);
  kelm::logging::secret_filter().add_secrets({server.password});
  const std::string host = mysql_user_host(server.address);
  database_log().info("Creating MySQL user '{}' and granting all rights on '{}'", server.username, server.database);

  auto connection = open_admin(admin);
  const std::string account = connection->quote_string(server.username) + "@" + connection->quote_string(host);
  const std::string password = connection->quote_string(server.password);
  connection->run_text("CREATE USER IF NOT EXISTS " + account);
  // Servers differ in the password syntax they accept, so three forms are tried in turn. Only a
  // DatabaseError leads to the next form, and a failure of the last one goes to the caller.
  try {
    connection->run_text("ALTER USER " + account + " IDENTIFIED WITH mysql_native_password BY " + password);
  } catch (const mysql::DatabaseError& error) {
    database_log().debug("Setting the password with mysql_native_password failed: {}", error.what());
    try {
      connection->run_text("ALTER USER " + account + " IDENTIFIED BY " + password);
    } catch (const mysql::DatabaseError& second) {
      database_log().debug("Setting the password with ALTER USER failed: {}", second.what());
      connection->run_text("SET PASSWORD FOR " + account + " = PASSWORD(" + password + ")");
    }
  }
  connection->run_text("GRANT ALL PRIVILEGES ON " + quote_identifier(server.database) + ".* TO " + account);
  // A restore fills a database of its own beside the live one and then moves its tables over.
  connection->run_text("GRANT ALL PRIVILEGES ON " + quote_identifier(mysql::restore_database_name(server.database)) +
                       ".* TO " + account);
  connection->run_text("FLUSH PRIVILEGES");
  connection.reset();

  database_log().notice("MySQL user '{}' created and privileges set", server.username);
  // Written last, so that a failing statement above leaves the settings file untouched.
  mysql::update_config_file(server);
}

void setup_mysql_connection(const MySQLSetupOptions& options, bool interactive, bool force) {
  mysql::MySQLSettings server = options.read_settings();
  std::optional<std::string> remembered;
  if (!force) {
    for (int attempt = 1; attempt <= 4; ++attempt) {
      try {
        try_login(server);
        return;
      } catch (const std::exception& error) {
        database_log().info("Failed to connect to MySQL database: {}", error.what());
        // Kept as a copy because the exception ends with this handler, while the text is still
        // needed for the dialogue or the final error.
        remembered = error.what();
        // Waiting helps only against a server that is still starting, so other errors end the loop
        // at once, as does an interactive run, where someone can answer instead. Stopping at
        // attempt 4 before the sleep gives four tries with three pauses.
        if (interactive || !is_refused_connection(error.what()) || attempt == 4) break;
        database_log().info("Retry connection in 3 seconds");
        std::this_thread::sleep_for(options.retry_wait);
      }
    }
  }

  const bool local = is_local_address(server.address) || (!server.address.empty() && server.address.front() == '/');
  // A forced run skips the socket login: it goes straight to the dialogue, or fails at once when
  // it is not interactive.
  bool automatic = !force && local;
  mysql::MySQLSettings admin;
  if (automatic) {
    std::optional<std::string> socket;
    admin = socket_admin_settings(server, &socket);
    if (socket) database_log().info("MySQL socket found at {}", *socket);
    database_log().info("Trying to connect to local MySQL database as {}", admin.username);
  } else {
    admin = options.read_settings();
    admin.username = "root";
  }
  // The automatic login gets at most one round. Later rounds belong to the dialogue, which repeats
  // until a set-up succeeds or the user declines; a non-interactive run throws instead of entering
  // it.
  for (;;) {
    if (!automatic) {
      if (!interactive) {
        if (remembered) throw std::runtime_error(*remembered);
        throw std::runtime_error("Could not configure the MySQL connection: no login was tried");
      }
      auto& console = console_of(options);
      if (remembered) {
        console.print(fmt::format("[bold][red]Failed to connect to MySQL database: {}[/red][/bold]",
                                  kelm::logging::escape_markup(connection_error_text(*remembered))));
      }
      if (!confirm(console, "Do you want to configure the MySQL database connection?")) {
        if (remembered) throw std::runtime_error(*remembered);
        throw std::runtime_error("Could not configure the MySQL connection: the configuration was declined");
      }
      // The port is not asked for; `admin` keeps the one from the settings.
      admin.address = console.prompt("Enter MySQL server address", admin.address);
      admin.database = console.prompt("Enter MySQL database", admin.database);
      admin.username = console.prompt("Enter MySQL admin username", "root");
      admin.password = console.prompt("Enter MySQL admin password", {}, true);
      if (!admin.password.empty()) kelm::logging::secret_filter().add_secrets({admin.password});
      if (force) server.username = console.prompt("Enter MySQL username for kelmconfd", server.username);
    }
    try {
      // Tests the administrator login by itself, so its success can be reported before the account
      // is touched. setup_mysql_user then opens its own connection.
      open_admin(admin).reset();
      if (!automatic) {
        console_of(options).print("[bold][green]MySQL admin connection established[/green][/bold]");
        console_of(options).print("[bold]Setting up MySQL user[/bold]");
      }
      setup_mysql_user(admin, server);
      if (!automatic) console_of(options).print("[bold][green]MySQL user setup successful[/green][/bold]");
      return;
    } catch (const std::exception& error) {
      // A failed automatic login is only logged, so the user sees why the server's own settings
      // failed. A failed dialogue round replaces that text with the newer error.
      if (!automatic) remembered = error.what();
      else database_log().debug("Local administrator login failed: {}", error.what());
    }
    automatic = false;
    // The dialogue starts from the settings as the file holds them.
    const mysql::MySQLSettings fresh = options.read_settings();
    admin.address = fresh.address;
    admin.port = fresh.port;
    admin.database = fresh.database;
    admin.username = "root";
    admin.password.clear();
  }
}

namespace {

// The database of the server's settings, created through `connection` (which stays connected).
void create_mysql_database(mysql::MySQLConnection& connection, kelm::logging::Console* console) {
  // `announce` views the string formatted here, which lives until stage returns.
  stage(console,
        fmt::format("Creating MySQL database '{}' on '{}'", connection.settings().database, connection.settings().address),
        "MySQL database created successfully", "Failed to create MySQL database", [&] {
          connection.connect(false);
          mysql::create_database(connection);
        });
}

}  // namespace

void setup_mysql(const MySQLSetupOptions& options, bool interactive, bool explicit_run, bool force) {
  setup_mysql_connection(options, interactive, force);
  // Read only now because the login step may have just stored a new address and password.
  mysql::MySQLConnection connection(options.read_settings());
  mysql::upgrade_config_file(connection.settings());
  // Stages are shown only when the run is both interactive and forced; otherwise they work
  // silently.
  kelm::logging::Console* console = interactive && force ? &console_of(options) : nullptr;
  create_mysql_database(connection, console);
  stage(console, "Updating MySQL database", "MySQL database updated successfully", "Failed to update MySQL database", [&] {
    mysql::update_database(connection, backend::hwaudit::get_audit_hardware_database_config(options.hardware_files),
                           explicit_run);
  });
  stage(console, "Cleaning up MySQL database", "MySQL database cleaned up successfully",
        "Failed to cleanup MySQL database", [&] { mysql::cleanup_database(connection); });
  connection.disconnect();
}

void setup_mysql_database(const MySQLSetupOptions& options) {
  // With the default arguments this neither asks questions nor forces a new account, so a login
  // that cannot be repaired over the local socket raises.
  setup_mysql_connection(options);
  mysql::MySQLConnection connection(options.read_settings());
  mysql::upgrade_config_file(connection.settings());
  create_mysql_database(connection, nullptr);
  connection.disconnect();
}

}  // namespace vozarerid::setup
