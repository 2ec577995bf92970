/*
 * Repeats a database attempt by the rule for each failure kind, calling the hooks between tries to
 * roll back, reconnect and sleep, in that order. Unset hooks are skipped, and an unset `may_retry`
 * permits the retry.
 */
#include "server/backend/mysql/retry.hpp"

#include "common/logging/logger.hpp"

namespace vozarerid::backend::mysql {

void run_with_retries(const std::function<void()>& attempt, const RetryHooks& hooks) {
  auto& log = kelm::logging::get_logger("vozarerid.backend.mysql");
  double wait = kInitialRetryWait;
  for (int number = 1;; ++number) {
    try {
      attempt();
      return;
    } catch (const DatabaseError& error) {
      const FailureKind kind = classify_failure(error.code(), error.message());
      const RetryRule& rule = retry_rule(kind);
      const bool allowed = rule.attempts > 1 && (!hooks.may_retry || hooks.may_retry(rule));
      // A refusal gives 1, so this failure is the last whatever `number` has reached.
      const int max = allowed ? rule.attempts : 1;
      const bool last = number >= max;
      if (last && max > 1) {
        log.error("Failed statement, attempt {}/{}: {}", number, max, error.what());
      } else {
        log.debug("Failed statement, attempt {}/{}: {}", number, max, error.what());
      }
      if (hooks.describe && log.is_enabled_for(kelm::logging::TRACE)) log.trace("{}", hooks.describe());
      if (last) {
        // Ordinary statement errors and kinds that keep the transaction leave it to the caller.
        if (kind != FailureKind::other && !rule.keeps_transaction && hooks.abandon_transaction) {
          hooks.abandon_transaction();
        }
        throw;
      }
      if (rule.rollback && hooks.rollback) hooks.rollback();
      if (rule.reconnect && hooks.reconnect) hooks.reconnect();
      // A rule without its own wait inherits the previous one, not the initial value.
      if (rule.wait) wait = *rule.wait;
      if (hooks.sleep) hooks.sleep(wait);
    }
  }
}

}  // namespace vozarerid::backend::mysql
