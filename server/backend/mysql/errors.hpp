#pragma once
// Errors of the database layer and how statement failures are retried.
//
// Every failure the server or the client library reports becomes a `DatabaseError` carrying the
// error code and text. Passing failures are recognised by code first (the codes are stable across
// client versions, the texts are not) and by text second.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/exceptions/internal_service_failure.hpp"

namespace vozarerid::backend::mysql {

// Failures of the database's operation (connections, the server's state) name its address and
// account: callers get "Database error" with the kind of failure (server not reachable, lock wait,
// deadlock, time-out) and never the server's text; a refused row keeps its text, a statement
// refused for its syntax does not (the text quotes the statement).
class DatabaseError : public std::runtime_error, public kelm::exceptions::InternalServiceFailure {
 public:
  DatabaseError(unsigned code, std::string message, std::string sqlstate = {});

  // The server's or client library's error number (1213, 2013, ...); 0 when unknown.
  unsigned code() const noexcept { return code_; }
  const std::string& message() const noexcept { return message_; }
  const std::string& sqlstate() const noexcept { return sqlstate_; }

  // A failure of the database's operation rather than of the statement's data or syntax:
  // everything except integrity violations and syntax or name errors.
  bool is_operational() const noexcept;
  // A row refused by a key or a not-null column.
  bool is_integrity_error() const noexcept;
  std::string_view public_message() const noexcept override;

 private:
  unsigned code_;
  std::string message_;
  std::string sqlstate_;
};

// The beginning of the text of a statement that lost its connection after waiting out the read or
// write time-out: no passing failure, whatever its code.
inline constexpr std::string_view kTimedOutText = "No answer from the database server within ";

// The kinds of passing failures and what a retry of each needs.
enum class FailureKind { deadlock, server_gone_away, lost_connection, concurrent_ddl, lock_wait_timeout, other };

FailureKind classify_failure(unsigned code, std::string_view message);
std::string_view failure_kind_name(FailureKind kind);

struct RetryRule {
  // Attempts in all, the first included.
  int attempts = 1;
  // Roll the transaction back before the next attempt.
  bool rollback = false;
  // Replace the connection before the next attempt.
  bool reconnect = false;
  // Seconds to wait before the next attempt; unset keeps the wait chosen by an earlier kind of
  // the same call (initially kInitialRetryWait).
  std::optional<double> wait;
  // The transaction survives the failure, so a later statement of it may be retried as well.
  bool keeps_transaction = false;
};

inline constexpr double kInitialRetryWait = 0.01;

const RetryRule& retry_rule(FailureKind kind);

}  // namespace vozarerid::backend::mysql
