#pragma once
// Blocking work (file system, name look-ups) handed from an event loop to its thread pool.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

namespace kelm::async {

// Runs `work` on `pool` and resumes the awaiting task on its own executor; the result or the
// failure of `work` comes back to it.
//
// g++ 12 miscompiles two forms inside coroutines: a lambda temporary created within a co_await
// expression, and an init-capture that moves a local under the same name; either is destroyed
// twice. Callers therefore pass named callables, and the captures here are named apart.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(const boost::asio::any_io_executor& pool, F work) {
  using Result = std::invoke_result_t<F&>;
  auto task = [job = std::move(work)]() mutable -> boost::asio::awaitable<Result> { co_return job(); };
  co_return co_await boost::asio::co_spawn(pool, std::move(task), boost::asio::use_awaitable);
}

}  // namespace kelm::async
