#pragma once
// Pausing a coroutine on its own executor.

#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace kelm::async {

// Resumes the awaiting coroutine after `duration`, on its own executor. Cancelling the wait
// (its executor stopping, a cancellation signal) fails with the timer's system_error.
boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);
// The same for a number of seconds, fractions included (settings give intervals in seconds).
boost::asio::awaitable<void> sleep_seconds(double seconds);

}  // namespace kelm::async
