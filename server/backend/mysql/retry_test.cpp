/*
 * Drives the retry loop without a server: a scripted attempt throws queued errors, and hooks count
 * what the loop asks for. The table-driven test compares those counts and waits for each failure
 * sequence. Two further tests check the log levels of the attempts and the classification of codes
 * and texts that the loop depends on.
 */
#include "server/backend/mysql/retry.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "common/logging/levels.hpp"
#include "common/testing/log_capture.hpp"

namespace vozarerid::backend::mysql {
namespace {

// Failures to raise in turn before the attempt succeeds.
struct Script {
  std::deque<DatabaseError> failures;
  int attempts = 0;
  int rollbacks = 0;
  int reconnects = 0;
  int abandoned = 0;
  std::vector<double> waits;
  // Stands in for the transaction state that a real connection would report through `may_retry`.
  bool first_in_transaction = true;

  // The lambdas capture `this`, so the hooks must not outlive the script or be used after it is
  // moved. Sleeping only records the seconds, which keeps the tests fast; `describe` stays unset.
  RetryHooks hooks() {
    RetryHooks h;
    h.may_retry = [this](const RetryRule& rule) { return first_in_transaction || rule.keeps_transaction; };
    h.abandon_transaction = [this] { ++abandoned; };
    h.rollback = [this] { ++rollbacks; };
    h.reconnect = [this] { ++reconnects; };
    h.sleep = [this](double s) { waits.push_back(s); };
    return h;
  }

  bool run() {
    try {
      run_with_retries(
          [this] {
            ++attempts;
            if (failures.empty()) return;
            // Copied first, because `pop_front` destroys the element that `front` refers to.
            DatabaseError error = failures.front();
            failures.pop_front();
            throw error;
          },
          hooks());
      return true;
    } catch (const DatabaseError&) {
      return false;
    }
  }
};

const DatabaseError kDeadlock(1213, "Deadlock found when trying to get lock; try restarting transaction");
const DatabaseError kLost(2013, "Lost connection to MySQL server during query");
const DatabaseError kGone(2006, "MySQL server has gone away");
const DatabaseError kLockWait(1205, "Lock wait timeout exceeded; try restarting transaction");
const DatabaseError kSyntax(1064, "You have an error in your SQL syntax");
// Code 0 carries no kind, so this one can be recognised only by its text.
const DatabaseError kDdl(0, "Concurrent DDL statement in progress");

// Four deadlocks give four attempts but three waits, since the last failure is rethrown before the
// sleep. A lost connection followed by a deadlock waits 5.0 twice: the deadlock rule sets no wait,
// so the earlier one carries over. A syntax error leaves `abandoned` at 0 because its kind is
// `other`.
TEST(RetryTest, RetriesPassingFailuresByKind) {
  const struct {
    const char* name;
    std::vector<DatabaseError> failures;
    bool first_in_transaction;
    bool succeeds;
    int attempts;
    int rollbacks;
    int reconnects;
    int abandoned;
    std::vector<double> waits;
  } cases[] = {
      {"three deadlocks then success", {kDeadlock, kDeadlock, kDeadlock}, true, true, 4, 0, 0, 0, {0.01, 0.01, 0.01}},
      {"four deadlocks", {kDeadlock, kDeadlock, kDeadlock, kDeadlock}, true, false, 4, 0, 0, 1, {0.01, 0.01, 0.01}},
      {"syntax error", {kSyntax}, true, false, 1, 0, 0, 0, {}},
      {"lost connection replaces it", {kLost}, true, true, 2, 1, 1, 0, {5.0}},
      {"wait of one kind stays for the next", {kLost, kDeadlock}, true, true, 3, 1, 1, 0, {5.0, 5.0}},
      {"gone away", {kGone, kGone, kGone, kGone}, true, false, 4, 3, 3, 1, {0.01, 0.01, 0.01}},
      {"concurrent DDL by text", {kDdl}, true, true, 2, 0, 0, 0, {1.0}},
      {"deadlock mid-transaction is not retried", {kDeadlock}, false, false, 1, 0, 0, 1, {}},
      {"lost connection mid-transaction", {kLost}, false, false, 1, 0, 0, 1, {}},
      {"lock wait keeps the transaction", {kLockWait, kLockWait}, false, true, 3, 0, 0, 0, {1.0, 1.0}},
  };
  // A fresh script per case keeps counts from leaking into the next; the name in each message
  // identifies the failing row.
  for (const auto& c : cases) {
    Script script;
    script.failures.assign(c.failures.begin(), c.failures.end());
    script.first_in_transaction = c.first_in_transaction;
    EXPECT_EQ(script.run(), c.succeeds) << c.name;
    EXPECT_EQ(script.attempts, c.attempts) << c.name;
    EXPECT_EQ(script.rollbacks, c.rollbacks) << c.name;
    EXPECT_EQ(script.reconnects, c.reconnects) << c.name;
    EXPECT_EQ(script.abandoned, c.abandoned) << c.name;
    EXPECT_EQ(script.waits, c.waits) << c.name;
  }
}

TEST(RetryTest, LogsAttemptsAndTheLastAsError) {
  kelm::testing::LogCapture logs;
  Script script;
  // Four failures use up the deadlock limit exactly, so attempts 1 to 3 log at debug and the
  // fourth at error.
  script.failures.assign(4, kDeadlock);
  EXPECT_FALSE(script.run());
  const std::string text = "Failed statement, attempt {}/4: (1213, 'Deadlock found when trying to get lock; try restarting transaction')";
  EXPECT_TRUE(logs.contains(kelm::logging::DEBUG, fmt::format(fmt::runtime(text), 1)));
  EXPECT_TRUE(logs.contains(kelm::logging::DEBUG, fmt::format(fmt::runtime(text), 3)));
  EXPECT_TRUE(logs.contains(kelm::logging::ERROR, fmt::format(fmt::runtime(text), 4)));
}

// The duplicate-entry case has "deadlock" inside its key value, yet must stay `other`; otherwise a
// permanent error would be repeated. With code 0 the text decides, here in lower case.
TEST(RetryTest, ClassifiesByCodeBeforeText) {
  EXPECT_EQ(classify_failure(2013, "Lost connection to MySQL server at 'reading initial communication packet'"),
            FailureKind::lost_connection);
  EXPECT_EQ(classify_failure(0, "lost connection to server during query"), FailureKind::lost_connection);
  EXPECT_EQ(classify_failure(1205, ""), FailureKind::lock_wait_timeout);
  EXPECT_EQ(classify_failure(1062, "Duplicate entry 'deadlock' for key 'PRIMARY'"), FailureKind::other);
  EXPECT_EQ(classify_failure(1146, "Table 'x.y' doesn't exist"), FailureKind::other);
}

}  // namespace
}  // namespace vozarerid::backend::mysql
