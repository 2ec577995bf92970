#pragma once
// One connection to the server, as the pool and sessions use it. The client library stays
// inside pooled_connection.cpp; nothing here needs its headers.
//
// A connection belongs to one thread at a time (the pool hands it out whole).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/backend/mysql/session.hpp"
#include "server/backend/mysql/statement.hpp"

namespace vozarerid::backend::mysql {

struct MySQLSettings;

// Where and how to connect.
struct ConnectTarget {
  std::string host;  // empty with `socket`
  unsigned port = 3306;
  std::string socket;
  std::string username;
  std::string password;
  std::optional<std::string> database;
  std::string charset = "utf8mb4";
  bool ssl = false;
  std::optional<std::string> ssl_ca;
  std::optional<std::string> ssl_key;
  std::optional<std::string> ssl_cert;
  bool ssl_check_hostname = false;
  unsigned connect_timeout = 10;
  // Seconds; 0: no limit (see MySQLSettings).
  unsigned read_timeout = 0;
  unsigned write_timeout = 0;

  static ConnectTarget from_settings(const MySQLSettings& settings, bool with_database);
};

class PooledConnection {
 public:
  // Opens a connection (auto-reconnect off) and applies the session settings. Throws DatabaseError.
  static std::unique_ptr<PooledConnection> open(const ConnectTarget& target);
  ~PooledConnection();
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;

  // Runs a bound statement: prepared (cached by text) or over the text protocol. Rows go to
  // `on_row` when given; `rows_delivered` is set once the first one went there. A statement that
  // loses its connection after waiting out the read or write time-out fails with a text that
  // begins with kTimedOutText (errors.hpp): it is not run again.
  ExecuteResult run(const BoundStatement& statement, const RowCallback* on_row, bool* rows_delivered = nullptr);
  // A statement without parameters over the text protocol; its rows are dropped.
  void run_text(std::string_view sql);
  // `text` as a quoted string literal of this connection's character set and SQL mode, for the
  // statements that take no parameters (account statements).
  std::string quote_string(std::string_view text) const;

  // Sends a statement whose answer is read before the next command (a switch of autocommit), so
  // that the round trip overlaps with the caller's next work.
  void send_deferred(std::string_view sql);

  // The pre-ping at checkout: reads a deferred answer; unless the connection was used within
  // `trust_within`, checks the socket for a close or an unexpected message from the server, and
  // when it was idle longer than `ping_after`, asks the server as well. False when the connection
  // is no longer usable.
  bool check_alive(std::chrono::steady_clock::duration trust_within, std::chrono::steady_clock::duration ping_after);
  // When a statement may have changed the connection's settings: resets the connection (which
  // drops its prepared statements, variables and temporary state) and applies the settings again.
  void restore_settings_if_changed();

  // Transactions. Outside a transaction a statement runs in autocommit mode, so that a lone read
  // needs no COMMIT afterwards. `begin_transaction` turns autocommit off (unless it is off
  // already) for the statements that follow. After a COMMIT or ROLLBACK no transaction is open,
  // so autocommit is left off until a statement outside a transaction comes: a run of
  // transactions, one write each, switches nothing between them. The answers to the switches
  // are read with the next command: the switch on costs no wait, the switch off one round trip
  // before the transaction's first statement.
  void begin_transaction();
  bool in_transaction() const { return in_transaction_; }
  // COMMIT or ROLLBACK, raised when it fails.
  void commit();
  void rollback();
  // Ends a transaction that changed nothing: switching autocommit on commits it, unanswered.
  void end_read_only_transaction();

  std::uint64_t thread_id() const;
  // Cannot be reused: broken, or its state changed in ways the settings do not restore.
  bool reusable() const { return !broken_ && !tainted_; }
  void mark_broken() { broken_ = true; }

  std::chrono::steady_clock::time_point opened_at() const { return opened_at_; }
  std::chrono::steady_clock::time_point last_used() const { return last_used_; }
  void touch() { last_used_ = std::chrono::steady_clock::now(); }

  struct Native;

 private:
  PooledConnection();
  void apply_settings();
  ExecuteResult run_statement(const BoundStatement& statement, const RowCallback* on_row, bool* rows_delivered);
  void finish_deferred();
  void leave_transaction();
  void switch_autocommit_on();
  void end_transaction_leaving_autocommit_off();
  [[noreturn]] void fail();

  std::unique_ptr<Native> native_;
  std::chrono::steady_clock::time_point opened_at_;
  std::chrono::steady_clock::time_point last_used_;
  // The shorter of the read and write time-outs; 0: none.
  unsigned io_timeout_ = 0;
  bool deferred_ = false;
  bool in_transaction_ = false;
  // Autocommit is off on the server with no transaction open (after a COMMIT or ROLLBACK).
  bool autocommit_off_ = false;
  bool settings_changed_ = false;
  bool broken_ = false;
  bool tainted_ = false;
};

// The per-connection settings statement.
extern const std::string_view kSessionSettingsSql;

}  // namespace vozarerid::backend::mysql
