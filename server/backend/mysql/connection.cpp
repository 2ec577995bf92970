/*
 * Manages the life of a process's database connection: building and replacing the pool, checking
 * the server, and loading the table map. connect() runs connect_once(), which makes a pool and
 * lets check_server() open the first session on it; the failures caught there lead to creating the
 * database or to a retry over TCP. The pool pointer is shared by all threads and is swapped under
 * pool_mutex_, while the old pool is disposed of after the lock is released. The table map is
 * built aside and published in one step, so readers need no lock.
 */
#include "server/backend/mysql/connection.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "common/logging/logger.hpp"
#include "common/logging/secret_filter.hpp"
#include "common/types/force.hpp"
#include "common/utils/version.hpp"
#include "server/backend/mysql/errors.hpp"
#include "server/backend/mysql/pool.hpp"
#include "server/backend/mysql/schema.hpp"
#include "server/backend/mysql/statement.hpp"

namespace vozarerid::backend::mysql {

using kelm::types::Map;
using kelm::types::Value;

namespace {

kelm::logging::KELMLogger& connection_log() { return kelm::logging::get_logger("vozarerid.backend.mysql"); }

constexpr unsigned kErrUnknownDatabase = 1049;
constexpr int kClockWarningSeconds = 30;

// "YYYY-MM-DD HH:MM:SS" of a UTC time.
std::string utc_text(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &tm);
  return buffer;
}

// Only the first 19 characters are read, so a fraction such as in "2024-01-02 03:04:05.123" is
// dropped. timegm takes the fields as UTC, where mktime would apply the local time zone. Text in
// another form gives nullopt.
std::optional<std::time_t> parse_utc(std::string_view text) {
  std::tm tm{};
  const std::string copy(text.substr(0, 19));
  if (strptime(copy.c_str(), "%Y-%m-%d %H:%M:%S", &tm) == nullptr) return std::nullopt;
  return timegm(&tm);
}

// The connection in URL form for the log; the password is a registered secret, so the log shows
// it masked.
std::string connection_url(const MySQLSettings& settings, bool with_database) {
  // The log line shows the encoded password, which differs from the plain one when it has special
  // characters: p@ss appears as p%40ss. That form therefore has to be registered on its own,
  // before the URL is logged.
  const std::string password = kelm::logging::percent_encode(settings.password);
  kelm::logging::secret_filter().add_secrets({password});
  std::string host;
  std::string properties = "charset=" + kelm::logging::percent_encode(settings.database_charset);
  // An address that begins with a slash is a socket path. It moves into the unix_socket property
  // and the port is left out.
  if (settings.address.starts_with('/')) {
    host = "localhost";
    properties += "&unix_socket=" + kelm::logging::percent_encode(settings.address);
  } else {
    host = fmt::format("{}:{}", settings.address, settings.port);
  }
  properties += settings.ssl ? "&ssl=true" : "&ssl=false";
  return fmt::format("mysql+{}://{}:{}@{}/{}?{}", settings.driver, kelm::logging::percent_encode(settings.username),
                     password, host, with_database ? settings.database : std::string(), properties);
}

}  // namespace

std::string check_server_version(std::string_view version) {
  const std::string type = kelm::types::lower_text(version).find("maria") != std::string::npos ? "MariaDB" : "MySQL";
  // Takes the leading digits and dots only: "10.5.12-MariaDB" gives 10.5.12.
  std::size_t digits = 0;
  while (digits < version.size() && (std::isdigit(static_cast<unsigned char>(version[digits])) || version[digits] == '.')) {
    ++digits;
  }
  if (digits == 0) return type;
  const std::string minimum = type == "MariaDB" ? "10.1" : "5.6.5";
  // Compared as versions, not as text, where "5.6.10" would sort before "5.6.5". A version equal
  // to the minimum passes.
  if (kelm::utils::LegacyVersion(std::string(version.substr(0, digits))) < kelm::utils::LegacyVersion(minimum)) {
    throw std::runtime_error(fmt::format(
        "{} server version '{}' to old. Supported versions are MariaDB >= 10.1 and MySQL >= 5.6.5", type, version));
  }
  return type;
}

// The name must match the server's spelling exactly, including case. The pointer refers into
// columns, so it is valid only as long as this TableInfo lives and its columns are not changed;
// nullptr means no such column.
const ColumnInfo* TableInfo::find(std::string_view column) const {
  for (const auto& info : columns) {
    if (info.field == column) return &info;
  }
  return nullptr;
}

// The flags are read from settings_, not from the parameter, which has been moved from by then;
// this relies on settings_ being declared before them. They are copies, so switching one off for a
// while leaves the settings untouched. The map starts empty rather than null, so tables() can be
// used before the first read.
MySQLConnection::MySQLConnection(MySQLSettings settings)
    : settings_(std::move(settings)),
      tables_(std::make_shared<const TableMap>()),
      unique_hardware_addresses_(settings_.unique_hardware_addresses),
      unique_system_uuids_(settings_.unique_system_uuids) {
  if (!settings_.password.empty()) kelm::logging::secret_filter().add_secrets({settings_.password});
}

MySQLConnection::~MySQLConnection() { disconnect(); }

std::shared_ptr<ConnectionPool> MySQLConnection::pool() const {
  // The caller gets its own share of the pool, so the object stays alive even if another thread
  // replaces or drops it meanwhile.
  std::lock_guard lock(pool_mutex_);
  return pool_;
}

void MySQLConnection::make_pool(bool with_database) {
  const ConnectionPool::Limits limits{settings_.pool_size_per_process(), settings_.pool_overflow_per_process(),
                                      settings_.connection_pool_timeout, settings_.connection_pool_recycling};
  connection_log().info("Connecting to {}", connection_url(settings_, with_database));
  connection_log().info("Setting connection pool size to {}/{}", limits.size, limits.overflow);
  auto pool = std::make_shared<ConnectionPool>(ConnectTarget::from_settings(settings_, with_database), limits);
  std::shared_ptr<ConnectionPool> old;
  {
    std::lock_guard lock(pool_mutex_);
    old = std::exchange(pool_, std::move(pool));
  }
  // Disposed of outside the lock, so threads asking for the pool do not wait while old connections
  // are closed.
  if (old) old->dispose();
}

void MySQLConnection::connect_once() {
  make_pool(true);
  try {
    check_server();
  } catch (const DatabaseError& error) {
    if (error.code() != kErrUnknownDatabase) throw;
    connection_log().info("Database '{}' does not exist, creating it", settings_.database);
    // A connection that names the missing database would be refused again, so the database is
    // created over a pool that names none. The next make_pool() replaces that pool with one bound
    // to the new database.
    make_pool(false);
    create_database(*this);
    make_pool(true);
    check_server();
  }
}

void MySQLConnection::connect(bool read_tables) {
  try {
    try {
      connect_once();
    } catch (const DatabaseError& error) {
      // Only operational errors with the address "localhost" lead to the retry. Other errors and
      // other addresses go straight to the cleanup below.
      if (!error.is_operational() || settings_.address != "localhost") throw;
      connection_log().info("Failed to connect to socket ({}), retrying with tcp/ip", error.what());
      // The change stays in settings_, so later connects and copies made by separate_connection()
      // use TCP directly.
      settings_.address = "127.0.0.1";
      connect_once();
    }
    if (read_tables) this->read_tables();
  } catch (...) {
    // Any failure, including one while reading the tables, takes the pool away before the error is
    // passed on, so no half-checked pool is left behind.
    std::shared_ptr<ConnectionPool> old;
    {
      std::lock_guard lock(pool_mutex_);
      old = std::exchange(pool_, nullptr);
    }
    if (old) old->dispose();
    throw;
  }
  connected_ = true;
}

void MySQLConnection::disconnect() {
  // The flag falls before the pool is taken away. With no pool there is nothing to dispose of, so
  // repeated calls and the destructor after an explicit disconnect do no harm.
  connected_ = false;
  std::shared_ptr<ConnectionPool> old;
  {
    std::lock_guard lock(pool_mutex_);
    old = std::exchange(pool_, nullptr);
  }
  if (old) old->dispose();
}

void MySQLConnection::check_server() {
  auto scope = session();
  Session& s = scope.session();
  const std::string version = kelm::types::to_text(s.query_value("SELECT @@VERSION"));
  std::string type;
  try {
    type = check_server_version(version);
  } catch (const std::runtime_error& error) {
    connection_log().error("{}", error.what());
    throw;
  }
  // Stored only once the version has passed, so a refused server does not overwrite the earlier
  // values.
  server_type_ = type;
  server_version_ = version;

  const std::string db_time = kelm::types::to_text(s.query_value("SELECT CURRENT_TIMESTAMP()"));
  const std::time_t now = std::time(nullptr);
  if (const auto db = parse_utc(db_time)) {
    // The absolute value treats a clock that is ahead like one that is behind. A difference of 29
    // seconds is logged as information and 30 as a warning; neither stops the connect. If the
    // server's time cannot be parsed, the comparison is skipped.
    const auto difference = static_cast<long long>(std::llabs(static_cast<long long>(*db - now)));
    const std::string message =
        fmt::format("Database time is {} (UTC), server time is {} (UTC), time difference is {} seconds",
                    utc_text(*db), utc_text(now), difference);
    if (difference < kClockWarningSeconds) {
      connection_log().info("{}", message);
    } else {
      connection_log().warning("{}", message);
    }
  }
  scope.close();
}

std::string MySQLConnection::server_type() const { return server_type_; }
std::string MySQLConnection::server_version() const { return server_version_; }

void MySQLConnection::read_tables() {
  auto map = std::make_shared<TableMap>();
  auto scope = session();
  Session& s = scope.session();
  std::vector<std::string> names;
  for (const Map& row : s.query("SHOW TABLES")) {
    // The name of the result column contains the database name, so the value is taken by position
    // instead of by key.
    if (!row.empty()) names.push_back(kelm::types::to_text(row.begin()->second));
  }
  for (const std::string& name : names) {
    TableInfo table;
    table.name = kelm::types::upper_text(name);
    // The query uses the name as the server spelled it, because table names can be case-sensitive
    // there. Only the map and TableInfo hold the upper-case form.
    for (const Map& row : s.query("SHOW COLUMNS FROM " + quote_identifier(name))) {
      ColumnInfo column;
      auto text_of = [&row](std::string_view key) {
        // A missing column and a NULL both read as empty text. The default value below is kept as
        // a Value instead, so NULL stays distinct from an empty default.
        const Value* v = row.find(key);
        return v == nullptr || v->is_null() ? std::string() : kelm::types::to_text(*v);
      };
      column.field = text_of("Field");
      column.type = kelm::types::lower_text(text_of("Type"));
      column.null = kelm::types::upper_text(text_of("Null")) == "YES";
      column.key = kelm::types::upper_text(text_of("Key"));
      if (const Value* v = row.find("Default")) column.default_value = *v;
      column.extra = text_of("Extra");
      table.columns.push_back(std::move(column));
    }
    if (table.name.starts_with("HARDWARE_CONFIG_")) table.client_id_column = "hostId";
    if (table.name.starts_with("HARDWARE_DEVICE_")) table.client_id_column = "";
    // The key is copied out first, since the table, and its name with it, is moved in the same
    // call.
    std::string key = table.name;
    map->insert_or_assign(std::move(key), std::move(table));
  }
  scope.close();
  // Reached only when every query succeeded; an error before this leaves the previous map in
  // place. Readers that already hold the old map keep it until they let go of it.
  tables_.store(std::move(map));
}

std::shared_ptr<const TableMap> MySQLConnection::tables() const { return tables_.load(); }

std::vector<Map> MySQLConnection::get_process_list() {
  auto scope = session();
  auto rows = scope->query("SELECT * FROM `information_schema`.`PROCESSLIST` WHERE `DB` = :database",
                           {{"database", settings_.database}});
  scope.close();
  return rows;
}

void MySQLConnection::table_lock(Session& session, const TableLock::Locks& locks, const std::function<void()>& body) {
  TableLock lock(session, locks);
  try {
    body();
  } catch (...) {
    // The exception passes on after the lock has been abandoned. release() stands outside the try
    // block, so it is reached only when the body succeeded.
    lock.abandon();
    throw;
  }
  lock.release();
}

std::unique_ptr<MySQLConnection> MySQLConnection::separate_connection() const {
  MySQLSettings settings = settings_;
  // The pool size is divided by the workers, so one worker with size 1 and no overflow gives
  // exactly one connection.
  settings.workers = 1;
  settings.connection_pool_size = 1;
  settings.connection_pool_max_overflow = 0;
  // Schema changes of large tables may keep the server silent for longer than any request would.
  settings.read_timeout = 0;
  return std::make_unique<MySQLConnection>(std::move(settings));
}

}  // namespace vozarerid::backend::mysql
