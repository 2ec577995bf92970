#include "server/backend/mysql/errors.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "common/types/force.hpp"

namespace vozarerid::backend::mysql {

namespace {

// Server and client error numbers (mysqld_error.h, errmsg.h), kept here so that this header
// needs no client-library header.
constexpr unsigned kErrLockWaitTimeout = 1205;
constexpr unsigned kErrLockDeadlock = 1213;
constexpr unsigned kErrTableDefChanged = 1412;
constexpr unsigned kErrServerGoneAway = 2006;
constexpr unsigned kErrServerLost = 2013;
constexpr unsigned kErrServerLostExtended = 2055;

constexpr std::array<unsigned, 9> kIntegrityCodes = {1048, 1062, 1169, 1216, 1217, 1451, 1452, 1557, 1586};
constexpr std::array<unsigned, 4> kProgrammingCodes = {1064, 1146, 1054, 1149};
constexpr std::array<unsigned, 2> kSyntaxCodes = {1064, 1149};
// Can't connect (socket, TCP), unknown host.
constexpr std::array<unsigned, 3> kUnreachableCodes = {2002, 2003, 2005};
// Gone away, lost, lost (extended), shutdown in progress, connection killed.
constexpr std::array<unsigned, 5> kConnectionLostCodes = {2006, 2013, 2055, 1053, 1927};
// Query execution interrupted by max_statement_time (MariaDB) and max_execution_time (MySQL).
constexpr std::array<unsigned, 2> kStatementTimeoutCodes = {1969, 3024};
constexpr std::string_view kConnectionLost = "Database error: connection to the database server lost";

}  // namespace

namespace {

// The log names the cause of every database failure: a failure without text still says so.
std::string with_error_text(std::string message) { return message.empty() ? "Database failure without error text" : message; }

}  // namespace

DatabaseError::DatabaseError(unsigned code, std::string message, std::string sqlstate)
    : std::runtime_error(code == 0 ? with_error_text(message) : "(" + std::to_string(code) + ", '" + with_error_text(message) + "')"),
      code_(code),
      message_(std::move(message)),
      sqlstate_(std::move(sqlstate)) {}

bool DatabaseError::is_integrity_error() const noexcept {
  return std::find(kIntegrityCodes.begin(), kIntegrityCodes.end(), code_) != kIntegrityCodes.end();
}

bool DatabaseError::is_operational() const noexcept {
  return !is_integrity_error() &&
         std::find(kProgrammingCodes.begin(), kProgrammingCodes.end(), code_) == kProgrammingCodes.end();
}

std::string_view DatabaseError::public_message() const noexcept {
  // A statement that waited out the read time-out lost its connection with a code of that kind.
  if (message_.starts_with(kTimedOutText)) return "Database error: statement time-out";
  if (std::find(kStatementTimeoutCodes.begin(), kStatementTimeoutCodes.end(), code_) != kStatementTimeoutCodes.end()) {
    return "Database error: statement time-out";
  }
  if (std::find(kUnreachableCodes.begin(), kUnreachableCodes.end(), code_) != kUnreachableCodes.end()) {
    return "Database error: database server not reachable";
  }
  if (std::find(kConnectionLostCodes.begin(), kConnectionLostCodes.end(), code_) != kConnectionLostCodes.end()) {
    return kConnectionLost;
  }
  // The server's texts of a syntax error quote the statement.
  if (std::find(kSyntaxCodes.begin(), kSyntaxCodes.end(), code_) != kSyntaxCodes.end()) {
    return "Database error: statement refused";
  }
  if (!is_operational()) return what();
  switch (classify_failure(code_, message_)) {
    case FailureKind::deadlock: return "Database error: deadlock";
    case FailureKind::lock_wait_timeout: return "Database error: lock wait timeout exceeded";
    case FailureKind::server_gone_away:
    case FailureKind::lost_connection: return kConnectionLost;
    case FailureKind::concurrent_ddl:
    case FailureKind::other: break;
  }
  return "Database error";
}

FailureKind classify_failure(unsigned code, std::string_view message) {
  if (message.starts_with(kTimedOutText)) return FailureKind::other;
  switch (code) {
    case kErrLockDeadlock: return FailureKind::deadlock;
    case kErrLockWaitTimeout: return FailureKind::lock_wait_timeout;
    case kErrServerGoneAway: return FailureKind::server_gone_away;
    case kErrServerLost:
    case kErrServerLostExtended: return FailureKind::lost_connection;
    case kErrTableDefChanged: return FailureKind::concurrent_ddl;
    default: break;
  }
  // A refused row or statement names outside values in its text ("Duplicate entry 'deadlock'").
  if (DatabaseError(code, "").is_integrity_error() || !DatabaseError(code, "").is_operational()) {
    return FailureKind::other;
  }
  const std::string text = kelm::types::lower_text(message);
  if (text.find("deadlock") != std::string::npos) return FailureKind::deadlock;
  if (text.find("server has gone away") != std::string::npos) return FailureKind::server_gone_away;
  if (text.find("lost connection to") != std::string::npos) return FailureKind::lost_connection;
  if (text.find("concurrent ddl statement") != std::string::npos) return FailureKind::concurrent_ddl;
  if (text.find("lock wait timeout exceeded") != std::string::npos) return FailureKind::lock_wait_timeout;
  return FailureKind::other;
}

std::string_view failure_kind_name(FailureKind kind) {
  switch (kind) {
    case FailureKind::deadlock: return "deadlock";
    case FailureKind::server_gone_away: return "server gone away";
    case FailureKind::lost_connection: return "lost connection";
    case FailureKind::concurrent_ddl: return "concurrent DDL";
    case FailureKind::lock_wait_timeout: return "lock wait timeout";
    case FailureKind::other: break;
  }
  return "other";
}

const RetryRule& retry_rule(FailureKind kind) {
  static const RetryRule deadlock{4, false, false, std::nullopt, false};
  static const RetryRule gone_away{4, true, true, std::nullopt, false};
  static const RetryRule lost{11, true, true, 5.0, false};
  static const RetryRule ddl{11, false, false, 1.0, false};
  static const RetryRule lock_wait{11, false, false, 1.0, true};
  static const RetryRule other{};
  switch (kind) {
    case FailureKind::deadlock: return deadlock;
    case FailureKind::server_gone_away: return gone_away;
    case FailureKind::lost_connection: return lost;
    case FailureKind::concurrent_ddl: return ddl;
    case FailureKind::lock_wait_timeout: return lock_wait;
    case FailureKind::other: break;
  }
  return other;
}

}  // namespace vozarerid::backend::mysql
