#include "server/metrics/collectors.hpp"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vozarerid::metrics {

boost::asio::awaitable<void> MetricsCollector::main_loop() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (!stopped()) {
    timer.expires_after(std::chrono::milliseconds(200));
    auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) break;
  }
}

void WorkerMetricsCollector::add_value(std::string_view, double) {}

}  // namespace vozarerid::metrics
