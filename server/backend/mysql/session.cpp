#include "server/backend/mysql/session.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "common/async/fiber.hpp"
#include "common/exceptions/errors.hpp"
#include "common/logging/levels.hpp"
#include "common/logging/logger.hpp"
#include "common/logging/secret_attributes.hpp"
#include "common/utils/event_loop_thread.hpp"
#include "server/backend/acl/call_context.hpp"
#include "server/backend/mysql/connection.hpp"
#include "server/backend/mysql/pool.hpp"
#include "server/backend/mysql/pooled_connection.hpp"
#include "server/backend/mysql/retry.hpp"
#include "server/backend/mysql/statement.hpp"

namespace vozarerid::backend::mysql {

using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

namespace {

kelm::logging::KELMLogger& session_log() {
  static auto& logger = kelm::logging::get_logger("vozarerid.backend.mysql");
  return logger;
}

// The outermost open session of each MySQLConnection on this thread, as a list whose entries
// live exactly as long as their sessions. The thread-local itself is a plain pointer with no
// destructor: a connection closed by a static destructor after this thread's thread-locals are
// gone (the main thread at exit) still finds an empty list, not a freed one.
struct OpenSession {
  const MySQLConnection* owner;
  Session* session;
  OpenSession* next;
};
thread_local OpenSession* open_sessions = nullptr;
// A fiber's sessions are its own: other fibers run on the same thread while it waits.
[[maybe_unused]] const bool open_sessions_follow_fibers = kelm::async::register_fiber_local(
    {[]() -> void* { return open_sessions; }, [](void* value) { open_sessions = static_cast<OpenSession*>(value); }});

Session* find_open_session(const MySQLConnection* mysql) {
  for (const OpenSession* entry = open_sessions; entry != nullptr; entry = entry->next) {
    if (entry->owner == mysql) return entry->session;
  }
  return nullptr;
}

void remember_open_session(const MySQLConnection* mysql, Session* session) {
  open_sessions = new OpenSession{mysql, session, open_sessions};
}

void forget_open_session(const Session* session) {
  for (OpenSession** link = &open_sessions; *link != nullptr;) {
    OpenSession* entry = *link;
    if (entry->session == session) {
      *link = entry->next;
      delete entry;
    } else {
      link = &entry->next;
    }
  }
}

// Parameters are named after the columns they fill: those of secret columns are masked.
std::string describe_params(const Map& params) {
  return kelm::types::repr(kelm::logging::mask_secret_fields(Value(params)));
}

// The values of a statement in the server's "?" form, those it marks secret masked.
std::string describe_values(const BoundStatement& statement) {
  List values;
  values.reserve(statement.values.size());
  for (const Value* value : statement.values) values.push_back(*value);
  for (const std::size_t index : statement.secret_values) {
    if (index < values.size()) values[index] = Value(kelm::logging::SECRET_REPLACEMENT_STRING);
  }
  return kelm::types::repr(Value(std::move(values)));
}

}  // namespace

// ---- MySQLConnection::session ----

SessionScope MySQLConnection::session(Session* given, bool commit) {
  if (given != nullptr) return SessionScope(given, nullptr, commit);
  kelm::utils::assert_not_event_loop_thread("A database session");
  if (!pool()) throw std::runtime_error("Not initialized");
  if (Session* open = find_open_session(this)) return SessionScope(open, nullptr, commit);
  auto owned = std::make_unique<Session>(*this);
  Session* session = owned.get();
  remember_open_session(this, session);
  return SessionScope(session, std::move(owned), commit);
}

bool MySQLConnection::has_open_session() const { return find_open_session(this) != nullptr; }

void MySQLConnection::after_commit(std::function<void()> action, Session* session) {
  if (session == nullptr) session = find_open_session(this);
  if (session != nullptr) {
    session->after_commit(std::move(action));
    return;
  }
  try {
    action();
  } catch (const std::exception& error) {
    session_log().error("Action after commit failed: {}", error.what());
  }
}

void MySQLConnection::run_unit_of_work(const std::function<void(Session&)>& body) {
  if (has_open_session()) {
    auto scope = session();
    body(scope.session());
    return;
  }
  double wait = kInitialRetryWait;
  for (int attempt = 1;; ++attempt) {
    try {
      auto scope = session();
      body(scope.session());
      scope.close();
      return;
    } catch (const DatabaseError& error) {
      const FailureKind kind = classify_failure(error.code(), error.message());
      const RetryRule& rule = retry_rule(kind);
      if (kind == FailureKind::other || attempt >= rule.attempts) throw;
      session_log().warning("Transaction failed ({}), attempt {}/{}, running it again: {}", failure_kind_name(kind),
                            attempt, rule.attempts, error.what());
      if (rule.wait) wait = *rule.wait;
      kelm::async::pause_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(wait)));
    }
  }
}

// ---- SessionScope ----

SessionScope::SessionScope(Session* session, std::unique_ptr<Session> owned, bool commit)
    : session_(session), owned_(std::move(owned)), commit_(commit), uncaught_(std::uncaught_exceptions()) {}

SessionScope::SessionScope(SessionScope&& other) noexcept
    : session_(std::exchange(other.session_, nullptr)),
      owned_(std::move(other.owned_)),
      commit_(other.commit_),
      uncaught_(other.uncaught_) {}

SessionScope::~SessionScope() noexcept(false) {
  if (session_ == nullptr) return;
  const bool unwinding = std::uncaught_exceptions() > uncaught_;
  if (unwinding) {
    try {
      finish(false);
    } catch (const std::exception& error) {
      session_log().warning("Failed to roll back database session: {}", error.what());
    }
    return;
  }
  finish(true);
}

void SessionScope::close() {
  if (session_ == nullptr) return;
  finish(true);
}

void SessionScope::finish(bool success) {
  session_ = nullptr;
  if (!owned_) return;  // a joined or given session: its owner ends it
  std::unique_ptr<Session> session = std::move(owned_);
  forget_open_session(session.get());
  if (success && commit_) {
    try {
      session->end_transaction(true);
    } catch (...) {
      try {
        session->end_transaction(false);
      } catch (const std::exception& error) {
        session_log().debug("Rollback after failed commit failed: {}", error.what());
      }
      session->release_connection();
      throw;
    }
  } else {
    session->end_transaction(false);
  }
  session->release_connection();
}

// ---- Session ----

Session::Session(MySQLConnection& mysql) : mysql_(mysql) {}

Session::~Session() {
  if (connection_) {
    try {
      end_transaction(false);
    } catch (const std::exception& error) {
      session_log().debug("Rollback of an abandoned session failed: {}", error.what());
    }
    release_connection();
  }
}

PooledConnection& Session::connection() {
  // A connection lost between transactions is replaced; within one the loss is raised.
  if (connection_ && !connection_->reusable() && statements_in_transaction_ == 0 && locks_ == 0) release_connection();
  if (!connection_) {
    if (!pool_) pool_ = mysql_.pool();
    if (!pool_) throw std::runtime_error("Not initialized");
    connection_ = pool_->checkout();
  }
  return *connection_;
}

void Session::release_connection() {
  if (connection_ && pool_) pool_->checkin(std::move(connection_));
  connection_.reset();
}

std::uint64_t Session::connection_id() { return connection().thread_id(); }

void Session::transaction_committed() {
  statements_in_transaction_ = 0;
  has_writes_ = false;
  reads_only_ = true;
  auto actions = std::move(after_commit_);
  after_commit_.clear();
  for (auto& action : actions) {
    try {
      action();
    } catch (const std::exception& error) {
      session_log().error("Action after commit failed: {}", error.what());
    }
  }
}

void Session::end_transaction(bool commit) {
  if (!commit) {
    after_commit_.clear();
    statements_in_transaction_ = 0;
    has_writes_ = false;
    reads_only_ = true;
    // Reads outside a transaction have nothing to roll back.
    if (connection_ && connection_->reusable() && connection_->in_transaction()) {
      try {
        connection_->rollback();
      } catch (const DatabaseError& error) {
        // The server rolls back what a lost connection left open.
        connection_->mark_broken();
        session_log().debug("Rollback failed: {}", error.what());
      }
    }
    return;
  }
  if (connection_ && !connection_->reusable() && statements_in_transaction_ == 0 && locks_ == 0) {
    // Lost after its last transaction ended: nothing is left to commit on it.
    release_connection();
  }
  if (connection_ && connection_->in_transaction()) {
    if (reads_only_ && locks_ == 0) {
      // Nothing to make durable: no need to wait for the answer.
      connection_->end_read_only_transaction();
    } else {
      connection_->commit();
    }
  }
  transaction_committed();
}

void Session::commit() { end_transaction(true); }

void Session::rollback() { end_transaction(false); }

void Session::after_commit(std::function<void()> action) { after_commit_.push_back(std::move(action)); }

ExecuteResult Session::run(std::string_view sql, const Map& params, const RowCallback* on_row) {
  const BoundStatement statement = bind_statement(sql, params);
  return run_bound(statement, sql, [&params] { return describe_params(params); }, on_row);
}

ExecuteResult Session::execute(const BoundStatement& statement) {
  return run_bound(statement, statement.sql, [&statement] { return describe_values(statement); }, nullptr);
}

ExecuteResult Session::run_bound(const BoundStatement& statement, std::string_view sql,
                                 const std::function<std::string()>& describe_values, const RowCallback* on_row) {
  kelm::utils::assert_not_event_loop_thread("A database statement");
  const acl::TimingScope timing(acl::thread_call_timings(), "database");
  auto& log = session_log();
  ExecuteResult result;
  // Plain reads run on their own (autocommit), outside any transaction until the session's first
  // statement that needs one: a write, a locking read, or anything else but a query. From then on
  // the session is one transaction, reads included, to its commit or rollback.
  const bool transactional = statement.kind != StatementKind::query || statement.locking;
  bool rows_delivered = false;
  int attempt_number = 0;
  RetryHooks hooks;
  hooks.may_retry = [this, &rows_delivered](const RetryRule& rule) {
    return !rows_delivered && locks_ == 0 && (statements_in_transaction_ == 0 || rule.keeps_transaction);
  };
  hooks.abandon_transaction = [this] {
    try {
      end_transaction(false);
    } catch (const std::exception& error) {
      session_log().debug("Rollback after failed statement failed: {}", error.what());
    }
  };
  hooks.rollback = [this] {
    if (!connection_ || !connection_->in_transaction()) return;
    try {
      connection_->rollback();
    } catch (const DatabaseError&) {
      connection_->mark_broken();
    }
  };
  // A connection that died while idle (killed, timed out) fails its first statement, and a new
  // one answers at once: the first reconnect does not wait. When the server itself is gone, the
  // new connection fails as well and the waits apply from then on.
  bool reconnect_at_once = false;
  hooks.reconnect = [this, &attempt_number, &reconnect_at_once] {
    if (connection_) connection_->mark_broken();
    release_connection();
    reconnect_at_once = attempt_number == 1;
  };
  hooks.sleep = [&reconnect_at_once](double seconds) {
    if (std::exchange(reconnect_at_once, false)) return;
    kelm::async::pause_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds)));
  };
  hooks.describe = [&sql, &describe_values] { return fmt::format("statement: {}\nparams: {}", sql, describe_values()); };
  run_with_retries(
      [&] {
        ++attempt_number;
        if (statement_log_level_) {
          log.log(*statement_log_level_, "query: {}", sql);
          log.log(*statement_log_level_, "params: {}", describe_values());
          log.log(*statement_log_level_, "attempt: {}", attempt_number);
        }
        const bool traced = log.is_enabled_for(kelm::logging::TRACE);
        const auto start = traced ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
        PooledConnection& connection = this->connection();
        if (transactional) connection.begin_transaction();
        result = connection.run(statement, on_row, &rows_delivered);
        if (traced) {
          const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
          log.trace("Statement {} with params {} took {:.3f} ms", sql, describe_values(), ms);
        }
      },
      hooks);
  if (connection_ && connection_->in_transaction()) ++statements_in_transaction_;
  if (statement.kind == StatementKind::write) has_writes_ = true;
  if (transactional) reads_only_ = false;
  return result;
}

ExecuteResult Session::execute(std::string_view sql, const Map& params) { return run(sql, params, nullptr); }

std::vector<Map> Session::query(std::string_view sql, const Map& params) {
  return std::move(run(sql, params, nullptr).rows);
}

std::optional<Map> Session::query_one(std::string_view sql, const Map& params) {
  auto rows = run(sql, params, nullptr).rows;
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

Value Session::query_value(std::string_view sql, const Map& params) {
  auto row = query_one(sql, params);
  if (!row || row->empty()) return Value();
  return std::move(row->begin()->second);
}

ExecuteResult Session::query_each(std::string_view sql, const Map& params, const RowCallback& on_row) {
  return run(sql, params, &on_row);
}

// ---- TableLock ----

TableLock::TableLock(Session& session, const Locks& locks) : session_(session) {
  std::string sql = "LOCK TABLES ";
  bool first = true;
  for (const auto& [table, lock] : locks) {
    std::string type = lock;
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::toupper(c); });
    if (type != "READ" && type != "WRITE") {
      throw kelm::exceptions::ValueError(fmt::format("Invalid lock '{}'", lock));
    }
    if (!is_plain_identifier(table)) {
      throw kelm::exceptions::ValueError(fmt::format("Invalid table name {}", kelm::types::quote(table)));
    }
    if (!first) sql += ", ";
    first = false;
    sql += quote_identifier(table) + " " + type;
  }
  if (first) throw kelm::exceptions::ValueError("No table to lock");
  if (session.has_writes()) {
    throw std::logic_error("Table lock requested in a session with uncommitted writes: LOCK TABLES would commit them");
  }
  session.execute(sql);
  ++session.locks_;
  held_ = true;
}

TableLock::~TableLock() {
  if (!held_) return;
  abandon();
}

void TableLock::release() {
  if (!held_) return;
  held_ = false;
  --session_.locks_;
  try {
    session_.execute("UNLOCK TABLES");
  } catch (const DatabaseError& error) {
    if (error.message().find("was not locked") == std::string::npos) throw;
    session_log().error("Failed to unlock tables: {}", error.what());
    return;
  }
  // UNLOCK TABLES committed the transaction.
  session_.transaction_committed();
}

void TableLock::abandon() noexcept {
  if (!held_) return;
  held_ = false;
  --session_.locks_;
  try {
    session_.end_transaction(false);
  } catch (const std::exception& error) {
    session_log().error("Failed to roll back under table lock: {}", error.what());
  }
  // A connection that could not roll back is dropped, which rolls back and unlocks on the server;
  // UNLOCK TABLES would commit the rows written before the failure.
  if (!session_.connection_ || !session_.connection_->reusable()) return;
  try {
    session_.connection_->run_text("UNLOCK TABLES");
  } catch (const std::exception& error) {
    session_log().error("Failed to unlock tables: {}", error.what());
  }
}

// ---- NamedLock ----

NamedLock::NamedLock(Session& session, std::string name, int timeout_seconds)
    : session_(session), name_(std::move(name)) {
  const Value got =
      session.query_value("SELECT GET_LOCK(:name, :timeout)", {{"name", name_}, {"timeout", timeout_seconds}});
  if (!got.is_int() || got.as_int() != 1) {
    throw kelm::exceptions::BackendTemporaryError(fmt::format("Timed out waiting for lock '{}'", name_));
  }
  ++session.locks_;
  held_ = true;
}

NamedLock::~NamedLock() {
  try {
    release();
  } catch (const std::exception& error) {
    session_log().error("Failed to release lock '{}': {}", name_, error.what());
  }
}

void NamedLock::release() {
  if (!held_) return;
  held_ = false;
  --session_.locks_;
  // Without the connection the server has dropped the lock with it.
  if (session_.connection_) session_.execute("SELECT RELEASE_LOCK(:name)", {{"name", name_}});
}

}  // namespace vozarerid::backend::mysql
