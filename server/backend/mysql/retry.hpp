#pragma once
// The retry loop of statements, apart from the connection so that it can be driven by any
// attempt function (tests make one that fails on request).

#include <functional>
#include <string>

#include "server/backend/mysql/errors.hpp"

namespace vozarerid::backend::mysql {

struct RetryHooks {
  // Whether the statement may run again after a failure of this kind: only as the first
  // statement of its transaction, or when the kind keeps the transaction.
  std::function<bool(const RetryRule&)> may_retry;
  // A passing failure that is not retried: the transaction is lost or half done; roll it back.
  std::function<void()> abandon_transaction;
  std::function<void()> rollback;
  std::function<void()> reconnect;
  std::function<void(double seconds)> sleep;
  // The statement and its parameters, for trace logs.
  std::function<std::string()> describe;
};

// Runs `attempt` until it succeeds or a failure may not be retried; the last DatabaseError is
// raised. Other exceptions pass at once.
void run_with_retries(const std::function<void()>& attempt, const RetryHooks& hooks);

}  // namespace vozarerid::backend::mysql
