/*
 * Runs the retry wrapper around operations that fail a set number of times, then compares the
 * number of calls, the final result or error, and the log lines. Flaky counts its calls through a
 * pointer into the test, so the count can be read after the wrapper has thrown. LogCapture must
 * exist before the operation runs in tests that look at log lines.
 */
#include "common/utils/retry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "common/testing/log_capture.hpp"

namespace kelm::utils {
namespace {

using kelm::testing::LogCapture;

using exceptions::KelmServiceConnectionError;
using exceptions::KelmServiceTimeoutError;
using exceptions::ValueError;

// An operation that fails `failures` times with the given error and then returns 42.
template <typename Error>
struct Flaky {
  int failures;
  // Points outside the object because retry moves the operation into its callable; a counter held
  // by value would be out of the test's reach.
  int* calls;
  int operator()() const {
    // Counts before it compares: with failures = 2, calls 1 and 2 throw "attempt 1" and "attempt
    // 2", and call 3 returns 42.
    if (++*calls <= failures) throw Error("attempt " + std::to_string(*calls));
    return 42;
  }
};

// The edge lies at failures equal to retries: {3, 3} succeeds on call 4, while {3, 4} uses up the
// same 4 calls and throws. Retries of -1 count as 0, which leaves one attempt.
TEST(Retry, AttemptCounts) {
  struct Case {
    int retries;
    int failures;
    int expected_calls;
    bool succeeds;
  } cases[] = {
      {0, 0, 1, true}, {0, 1, 1, false}, {3, 0, 1, true}, {3, 3, 4, true},
      {3, 4, 4, false}, {2, 5, 3, false}, {-1, 1, 1, false},
  };
  for (const auto& c : cases) {
    int calls = 0;
    auto operation = retry(RetryOptions{.retries = c.retries}, Flaky<std::runtime_error>{c.failures, &calls});
    if (c.succeeds) {
      EXPECT_EQ(operation(), 42);
    } else {
      EXPECT_THROW(operation(), std::runtime_error);
    }
    EXPECT_EQ(calls, c.expected_calls) << "retries " << c.retries << " failures " << c.failures;
  }
}

TEST(Retry, DefaultIsThreeRetries) {
  int calls = 0;
  EXPECT_THROW(retry(RetryOptions{}, Flaky<std::runtime_error>{10, &calls})(), std::runtime_error);
  EXPECT_EQ(calls, 4);
}

TEST(Retry, OnlyNamedKindsAreRetried) {
  LogCapture log;
  int calls = 0;
  auto timeouts = [&](auto operation) {
    return retry<KelmServiceTimeoutError>(RetryOptions{.retries = 2}, operation);
  };
  // Two retries would allow 3 calls, but ValueError is not a KelmServiceTimeoutError, so the first
  // failure ends the loop.
  EXPECT_THROW(timeouts(Flaky<ValueError>{5, &calls})(), ValueError);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(log.contains(logging::DEBUG,
                           "No retry because excetion type ValueError is not in [KelmServiceTimeoutError]"));

  calls = 0;
  EXPECT_THROW(timeouts(Flaky<KelmServiceTimeoutError>{5, &calls})(), KelmServiceTimeoutError);
  EXPECT_EQ(calls, 3);

  // A base kind matches its subclasses, not the other way round.
  calls = 0;
  // Calls 1 and 2 throw, and call 3, the last one allowed by 2 retries, returns 42.
  EXPECT_EQ(retry<KelmServiceConnectionError>(RetryOptions{.retries = 2}, Flaky<KelmServiceTimeoutError>{2, &calls})(),
            42);
  calls = 0;
  // The inner parentheses keep the macro from splitting its arguments at the comma between the two
  // kinds.
  EXPECT_THROW(
      (retry<KelmServiceTimeoutError, ValueError>(RetryOptions{}, Flaky<KelmServiceConnectionError>{1, &calls})()),
      KelmServiceConnectionError);
  EXPECT_TRUE(log.contains(logging::DEBUG, "No retry because excetion type KelmServiceConnectionError is not in "
                                                 "[KelmServiceTimeoutError, ValueError]"));
}

TEST(Retry, LogsEachFailedAttempt) {
  LogCapture log;
  int calls = 0;
  EXPECT_THROW(retry(RetryOptions{.retries = 1}, Flaky<KelmServiceTimeoutError>{5, &calls})(),
               KelmServiceTimeoutError);
  EXPECT_TRUE(log.contains(logging::WARNING,
                           "Attempt 1 of 2 failed with [KelmServiceTimeoutError] Kelm service timeout error: attempt 1"));
  EXPECT_TRUE(log.contains(logging::WARNING,
                           "Attempt 2 of 2 failed with [KelmServiceTimeoutError] Kelm service timeout error: attempt 2"));
  EXPECT_TRUE(log.contains(logging::DEBUG, "No retry because the maximum number of 2 attempts has been reached"));

  calls = 0;
  // An error from the standard library has no class name of the system, so the log shows its C++
  // type.
  EXPECT_THROW(retry(RetryOptions{.retries = 0}, Flaky<std::out_of_range>{1, &calls})(), std::out_of_range);
  EXPECT_TRUE(log.contains(logging::WARNING, "Attempt 1 of 1 failed with [std::out_of_range] attempt 1"));
}

TEST(Retry, CollectsCaughtErrorsAndWaits) {
  std::vector<std::exception_ptr> caught;
  int calls = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(retry(RetryOptions{.retries = 3, .wait = 0.05, .caught_exceptions = &caught},
                  Flaky<std::runtime_error>{2, &calls})(),
            42);
  // Two failures, each followed by a 0.05 s sleep, take at least 100 ms. There is no upper bound
  // because a sleep may last longer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  // Only errors that lead to another attempt are collected, so the successful third call adds
  // nothing.
  ASSERT_EQ(caught.size(), 2u);
  try {
    std::rethrow_exception(caught[1]);
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "attempt 2");
  }
}

TEST(Retry, ForwardsArgumentsToEveryAttempt) {
  int calls = 0;
  // The wrapper passes its arguments on as lvalues, so the second attempt still finds "x" after
  // the first has failed.
  auto add = retry(RetryOptions{}, [&](int a, const std::string& b) {
    if (++calls < 2) throw std::runtime_error("first");
    return b + std::to_string(a);
  });
  EXPECT_EQ(add(7, std::string("x")), "x7");
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace kelm::utils
