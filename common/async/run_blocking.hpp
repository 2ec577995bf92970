#pragma once
// Blocking work (file system, name look-ups) handed from an event loop to its thread pool.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "common/logging/context.hpp"

namespace kelm::async {

namespace detail {

// Starts `job` on the pool; its completion is posted straight to the executor of the awaiting
// task, which counts as outstanding work meanwhile. One wake-up each way: a co_spawn onto the pool
// would post once more on the pool before completing.
struct StartOnPool {
  boost::asio::any_io_executor pool;

  template <typename Handler, typename Job>
  void operator()(Handler handler, Job job) const {
    auto resume = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                      boost::asio::execution::outstanding_work.tracked);
    boost::asio::post(pool, [handler = std::move(handler), job = std::move(job), resume = std::move(resume)]() mutable {
      using Result = std::invoke_result_t<Job&>;
      if constexpr (std::is_void_v<Result>) {
        std::exception_ptr failure;
        try {
          job();
        } catch (...) {
          failure = std::current_exception();
        }
        boost::asio::post(resume, [handler = std::move(handler), failure]() mutable { std::move(handler)(failure); });
      } else {
        std::exception_ptr failure;
        std::optional<Result> result;
        try {
          result.emplace(job());
        } catch (...) {
          failure = std::current_exception();
        }
        boost::asio::post(resume, [handler = std::move(handler), failure, result = std::move(result)]() mutable {
          std::move(handler)(failure, result ? std::move(*result) : Result{});
        });
      }
    });
  }
};

template <typename Result>
struct BlockingSignature {
  using type = void(std::exception_ptr, Result);
};
template <>
struct BlockingSignature<void> {
  using type = void(std::exception_ptr);
};

}  // namespace detail

// Runs `work` on `pool` and resumes the awaiting task on its own executor; the result or the
// failure of `work` comes back to it. The work runs under the awaiting task's log context and
// task values (the request context of the request that hands it over). Results must be default
// constructible (a failure carries an empty one).
//
// g++ 12 miscompiles two forms inside coroutines: a lambda temporary created within a co_await
// expression, and an init-capture that moves a local under the same name; either is destroyed
// twice. Callers therefore pass named callables; this function is no coroutine itself.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(const boost::asio::any_io_executor& pool, F work) {
  using Result = std::invoke_result_t<F&>;
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                     typename detail::BlockingSignature<Result>::type>(
      detail::StartOnPool{pool}, boost::asio::use_awaitable, kelm::logging::bind_context(std::move(work)));
}

}  // namespace kelm::async
