#pragma once
// The metrics collectors of the manager (node) and of each worker. They collect nothing yet:
// their main loops only run until they are stopped, so that the processes that own them start
// and stop them as they will once the collectors write their series.

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace vozarerid::metrics {

class MetricsCollector {
 public:
  virtual ~MetricsCollector() = default;
  // Runs on the owner's event loop until `stop`.
  boost::asio::awaitable<void> main_loop();
  // Makes the main loop end within a second; safe from any thread.
  void stop() { stop_.store(true); }
  bool stopped() const { return stop_.load(); }

 private:
  std::atomic<bool> stop_{false};
};

class NodeMetricsCollector : public MetricsCollector {};

class WorkerMetricsCollector : public MetricsCollector {
 public:
  using ConnectionCount = std::function<std::size_t()>;
  WorkerMetricsCollector(std::string node_name, int worker_num, ConnectionCount connection_count)
      : node_name_(std::move(node_name)), worker_num_(worker_num), connection_count_(std::move(connection_count)) {}

  // Adds a value to the buffer of `metric_id` at the current time; ignored for a metric that the
  // collector does not hold (none yet).
  void add_value(std::string_view metric_id, double value);

 private:
  std::string node_name_;
  [[maybe_unused]] int worker_num_;  // for the collectors still to come
  ConnectionCount connection_count_;
};

}  // namespace vozarerid::metrics
