#pragma once
// A database session: one unit of work on one pooled connection, owned by the thread that opened
// it. Sessions come from `MySQLConnection::session()` scopes:
//
//   auto scope = mysql.session();                 // commits at the end unless an error escapes
//   Session& session = scope.session();
//   auto rows = session.query("SELECT `hostId` FROM `HOST` WHERE `type` = :type", {{"type", "KelmClient"}});
//   session.after_commit([event] { publish(event); });
//   scope.close();                                 // or let the scope end
//
// A scope opened while the same thread already holds an open scope of the same MySQLConnection
// joins that session: only the outermost scope commits or rolls back. A scope given a session
// (`mysql.session(&session)`) yields it unchanged. A scope that ends by an exception rolls back.
//
// The connection is taken from the pool at the first statement and returned when the outermost
// scope ends. Statements use ":name" parameters (server/backend/mysql/statement.hpp); rows come
// back as maps of column name to value: integers, doubles, texts (dates and times as
// "YYYY-MM-DD HH:MM:SS"), bytes for binary columns, null for NULL.
//
// Plain reads run on their own (autocommit), each seeing what is committed when it runs, until the
// session's first write, locking read (FOR UPDATE, FOR SHARE) or other statement. From there to its
// commit or rollback the session is one transaction, the reads after the write included, kept or
// undone as a whole. A session that only read thus ends without a round trip to the server.
//
// Statements failing for passing reasons are retried (server/backend/mysql/errors.hpp): a read
// outside a transaction always, others only when first of their transaction (a later one would
// otherwise commit a partial unit of work), except after a lock-wait time-out, which keeps the
// transaction. Any other failure rolls the transaction back and is raised; callers re-run their
// whole unit of work.
//
// All of this blocks: run it on an executor pool thread or a command-line thread, never on an
// event-loop thread (debug builds abort there).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/types/value.hpp"

namespace vozarerid::backend::mysql {

class MySQLConnection;
class PooledConnection;
class ConnectionPool;
struct BoundStatement;

struct ExecuteResult {
  // Column names of a query, in order; empty for other statements.
  std::vector<std::string> columns;
  // The rows of a query (none when they went to a row callback).
  std::vector<kelm::types::Map> rows;
  std::uint64_t affected_rows = 0;
  // The AUTO_INCREMENT value of an insert; 0 when none.
  std::uint64_t insert_id = 0;
};

using RowCallback = std::function<void(const kelm::types::Map& row)>;

class Session {
 public:
  explicit Session(MySQLConnection& mysql);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  MySQLConnection& mysql() const { return mysql_; }

  // Runs one statement with its parameters bound, with the retries above.
  ExecuteResult execute(std::string_view sql, const kelm::types::Map& params = {});
  // The same for a statement already in the server's "?" form (statement.hpp): statements built
  // at run time, such as multi-row writes, whose texts would only crowd the parse cache.
  ExecuteResult execute(const BoundStatement& statement);
  // The rows of a query.
  std::vector<kelm::types::Map> query(std::string_view sql, const kelm::types::Map& params = {});
  // The first row, or nothing.
  std::optional<kelm::types::Map> query_one(std::string_view sql, const kelm::types::Map& params = {});
  // The first column of the first row; null when there is no row.
  kelm::types::Value query_value(std::string_view sql, const kelm::types::Map& params = {});
  // Hands each row to `on_row` as it arrives, without keeping the result. A failure before the
  // first row is retried like any statement; once rows went out it is raised.
  ExecuteResult query_each(std::string_view sql, const kelm::types::Map& params, const RowCallback& on_row);

  void commit();
  void rollback();

  // Runs `action` after the next successful COMMIT of this session, in the order queued; a
  // rollback drops the queue. A failing action is logged and the others still run.
  void after_commit(std::function<void()> action);

  // Statements since the last commit or rollback changed data (or locks were taken).
  bool has_writes() const { return has_writes_; }
  // The server's id of the connection in use, taking one from the pool when none is held.
  std::uint64_t connection_id();

  // While set, every attempt logs "query: <statement>", "params: <parameters>" and "attempt: <n>"
  // at that level.
  void set_statement_log_level(std::optional<int> level) { statement_log_level_ = level; }
  std::optional<int> statement_log_level() const { return statement_log_level_; }

 private:
  friend class SessionScope;
  friend class TableLock;
  friend class NamedLock;

  PooledConnection& connection();
  ExecuteResult run(std::string_view sql, const kelm::types::Map& params, const RowCallback* on_row);
  ExecuteResult run_bound(const BoundStatement& statement, std::string_view sql,
                          const std::function<std::string()>& describe_values, const RowCallback* on_row);
  void release_connection();
  void end_transaction(bool commit);
  void transaction_committed();

  MySQLConnection& mysql_;
  std::shared_ptr<ConnectionPool> pool_;
  std::unique_ptr<PooledConnection> connection_;
  std::vector<std::function<void()>> after_commit_;
  int statements_in_transaction_ = 0;
  bool has_writes_ = false;
  bool reads_only_ = true;
  // Table and named locks held: the connection must not change under them.
  int locks_ = 0;
  std::optional<int> statement_log_level_;
};

// The scope of `MySQLConnection::session()`. Movable, not copyable.
class SessionScope {
 public:
  SessionScope(SessionScope&& other) noexcept;
  SessionScope& operator=(SessionScope&&) = delete;
  SessionScope(const SessionScope&) = delete;
  // Ends the scope as `close()` does, or rolls back when an exception is passing. A failing COMMIT
  // is raised from here unless an exception is passing already; call `close()` to meet it there.
  ~SessionScope() noexcept(false);

  Session& session() const { return *session_; }
  Session* operator->() const { return session_; }

  // Ends the scope now: the outermost scope commits (when asked to) and returns the connection.
  // A failing COMMIT rolls back and is raised. Afterwards the scope is empty.
  void close();

 private:
  friend class MySQLConnection;
  SessionScope(Session* session, std::unique_ptr<Session> owned, bool commit);
  void finish(bool success);

  Session* session_ = nullptr;
  // Set only in the outermost scope of a thread.
  std::unique_ptr<Session> owned_;
  bool commit_ = true;
  int uncaught_ = 0;
};

// MySQL table locks held by one session: "LOCK TABLES `<table>` <READ|WRITE>, ...", released with
// "UNLOCK TABLES". A lock left by an exception (or never released) first rolls the transaction
// back, because UNLOCK TABLES would commit the rows written before the failure.
class TableLock {
 public:
  using Locks = std::vector<std::pair<std::string, std::string>>;

  // Each lock must be "READ" or "WRITE" (any case), else ValueError "Invalid lock '<lock>'";
  // table names must be plain identifiers. A session holding uncommitted writes is refused with
  // std::logic_error: LOCK TABLES would commit them unseen.
  TableLock(Session& session, const Locks& locks);
  ~TableLock();
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;

  // Unlocks now. An unlock failure saying "was not locked" is logged; others are raised.
  void release();
  // Rolls back, then unlocks; failures are logged.
  void abandon() noexcept;

 private:
  Session& session_;
  bool held_ = false;
};

// A MySQL named lock ("GET_LOCK") held by one session's connection, so that the workers of all
// processes serialise on one name; the session keeps its connection (and retries no statement)
// while it is held. Named locks outlive transactions: commit before releasing when the guarded
// work must be visible to the next holder.
class NamedLock {
 public:
  // Waits up to `timeout_seconds`; kelm::exceptions::BackendTemporaryError "Timed out waiting
  // for lock '<name>'" when it stays taken.
  NamedLock(Session& session, std::string name, int timeout_seconds);
  // Releases a lock still held; failures are logged.
  ~NamedLock();
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;

  void release();

 private:
  Session& session_;
  std::string name_;
  bool held_ = false;
};

}  // namespace vozarerid::backend::mysql
