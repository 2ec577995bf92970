#pragma once
// `MySQLConnection`: the management database of one process: its settings, the connection pool,
// the sessions handed to threads (server/backend/mysql/session.hpp), table locks and the table
// map.
//
// Created unconnected; `connect()` makes the pool (the configured size and overflow divided by
// the daemon's workers, rounded up), checks the server's version and clock and reads the table
// map. A process's backend owns one instance; setup, health checks and schema operations make
// their own. Every method may be called from any thread; the table map is swapped as a whole.
//
// Pooled connections are checked before use (pre-ping; the client's own reconnect stays off, as
// it would silently drop the session settings). They get the session settings in one statement
// when opened, and after a reset at checkout when a statement may have changed them: sql_mode
// without ONLY_FULL_GROUP_BY, NO_ZERO_IN_DATE, NO_ZERO_DATE and STRICT_TRANS_TABLES,
// group_concat_max_len 1000000, lock_wait_timeout 60, time_zone '+00:00', autocommit on (sessions
// turn it off for their transactions).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/types/value.hpp"
#include "server/backend/mysql/session.hpp"
#include "server/backend/mysql/settings.hpp"

namespace vozarerid::backend::mysql {

// One column as the server lists it (SHOW COLUMNS); `type` lower case, `key` upper case.
struct ColumnInfo {
  std::string field;
  std::string type;
  bool null = true;
  std::string key;
  kelm::types::Value default_value;
  std::string extra;
};

struct TableInfo {
  // Upper case.
  std::string name;
  // In column order.
  std::vector<ColumnInfo> columns;
  // The column that holds the client id of a row: "hostId" for HARDWARE_CONFIG_ tables, empty
  // for HARDWARE_DEVICE_ tables, unset for the others (their own mapping decides).
  std::optional<std::string> client_id_column;

  const ColumnInfo* find(std::string_view column) const;
};

// Upper-case table name to table.
using TableMap = std::map<std::string, TableInfo, std::less<>>;

class PooledConnection;
class ConnectionPool;

class MySQLConnection {
 public:
  static constexpr int schema_version = 21;
  // Separates aggregated values (U+241E).
  static constexpr std::string_view record_separator = "\xE2\x90\x9E";
  // The smallest max_allowed_packet the health check accepts.
  static constexpr std::int64_t MAX_ALLOWED_PACKET = 16000000;

  explicit MySQLConnection(MySQLSettings settings);
  ~MySQLConnection();
  MySQLConnection(const MySQLConnection&) = delete;
  MySQLConnection& operator=(const MySQLConnection&) = delete;

  const MySQLSettings& settings() const { return settings_; }

  // Makes the pool and checks the server: a refused connection to "localhost" is tried once more
  // over TCP to 127.0.0.1; an unknown database (1049) is created; a server older than MariaDB
  // 10.1 or MySQL 5.6.5 raises std::runtime_error. Then reads the table map when asked.
  void connect(bool read_tables = true);
  // Closes every pooled connection; sessions still open keep theirs until they end.
  void disconnect();
  bool connected() const { return connected_.load(); }

  // connect() now, disconnect() at the end of the scope.
  class ConnectionScope {
   public:
    explicit ConnectionScope(MySQLConnection& mysql) : mysql_(&mysql) { mysql.connect(); }
    ConnectionScope(ConnectionScope&& other) noexcept : mysql_(std::exchange(other.mysql_, nullptr)) {}
    ~ConnectionScope() {
      if (mysql_ != nullptr) mysql_->disconnect();
    }

   private:
    MySQLConnection* mysql_;
  };
  [[nodiscard]] ConnectionScope connection() { return ConnectionScope(*this); }

  // A session scope (server/backend/mysql/session.hpp): `given` is yielded unchanged; otherwise
  // the thread's open session of this instance is joined, or a new one begins. std::runtime_error
  // "Not initialized" when not connected.
  [[nodiscard]] SessionScope session(Session* given = nullptr, bool commit = true);
  // Whether this thread holds an open session of this instance (a new scope would join it).
  bool has_open_session() const;

  // Runs `action` after the commit of `session`, else of the thread's open session of this
  // instance, else at once; a rollback drops it. A failing action is logged.
  void after_commit(std::function<void()> action, Session* session = nullptr);

  // Runs `body` as one unit of work: in the thread's open session when there is one (its owner
  // commits it and answers for its failures), else in a new session committed at the end. A
  // passing failure of a new session (deadlock, lost connection, ...: errors.hpp) rolls it back
  // and runs `body` again from the start, as often and after the same waits as a statement of that
  // kind; every other failure rolls back and is raised. `body` may therefore run more than once:
  // it must leave nothing behind outside the session (use `after_commit`).
  void run_unit_of_work(const std::function<void(Session&)>& body);

  // Runs `body` under table locks in `session` (see TableLock): on success the locks are
  // released, on an exception the transaction is rolled back, the locks released and the
  // exception passed on.
  void table_lock(Session& session, const TableLock::Locks& locks, const std::function<void()>& body);

  // Reads the table map again.
  void read_tables();
  // The current table map (empty before the first read).
  std::shared_ptr<const TableMap> tables() const;

  // The rows of the server's process list whose database is this one.
  std::vector<kelm::types::Map> get_process_list();

  bool unique_hardware_addresses() const { return unique_hardware_addresses_.load(); }
  bool unique_system_uuids() const { return unique_system_uuids_.load(); }

  // Sets a flag to false until the end of the scope, then restores its previous value. For
  // single-threaded bulk runs (restore, conversion).
  class FlagScope {
   public:
    FlagScope(std::atomic<bool>& flag) : flag_(&flag), previous_(flag.exchange(false)) {}
    FlagScope(FlagScope&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)), previous_(other.previous_) {}
    ~FlagScope() {
      if (flag_ != nullptr) flag_->store(previous_);
    }

   private:
    std::atomic<bool>* flag_;
    bool previous_;
  };
  [[nodiscard]] FlagScope disable_unique_hardware_addresses() { return FlagScope(unique_hardware_addresses_); }
  [[nodiscard]] FlagScope disable_unique_system_uuids() { return FlagScope(unique_system_uuids_); }

  // An unconnected instance with the same settings and a pool of one connection: long schema
  // operations run there, outside the pool that serves requests.
  std::unique_ptr<MySQLConnection> separate_connection() const;

  // "MariaDB" or "MySQL" and the server's version text, known after connect().
  std::string server_type() const;
  std::string server_version() const;

 private:
  friend class Session;
  friend class SessionScope;

  void connect_once();
  void make_pool(bool with_database);
  std::shared_ptr<ConnectionPool> pool() const;
  void check_server();

  MySQLSettings settings_;
  std::atomic<bool> connected_{false};
  std::shared_ptr<ConnectionPool> pool_;
  mutable std::mutex pool_mutex_;
  std::atomic<std::shared_ptr<const TableMap>> tables_;
  std::atomic<bool> unique_hardware_addresses_;
  std::atomic<bool> unique_system_uuids_;
  std::string server_type_;
  std::string server_version_;
};

// "MariaDB" or "MySQL" for a server's version text; std::runtime_error "<type> server version
// '<version>' to old. Supported versions are MariaDB >= 10.1 and MySQL >= 5.6.5" for an older
// server. A text that does not begin with a digit is not checked.
std::string check_server_version(std::string_view version);

// A failure to get a connection from a full pool within the pool time-out.
class PoolTimeoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace vozarerid::backend::mysql
