#pragma once
// The metrics collectors: each gathers the values of one group of metrics and writes them once per
// interval into their time series. The node collector (one per manager) reads the load, the
// network interface's traffic and the Redis server; the worker collector (one per worker) the
// process's memory, CPU, threads, descriptors, connections and bus traffic, plus the values that
// request handling adds; the depot collector (one per depot, on a configuration server) the
// depot's used transfer slots.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "server/backend/mysql/settings.hpp"
#include "server/metrics/metric.hpp"
#include "server/redis/redis_access.hpp"

namespace vozarerid::backend::mysql {
class MySQLConnection;
}

namespace vozarerid::metrics {

class MetricsRegistry;

struct CollectorSettings {
  redis::RedisAccess redis;
  std::shared_ptr<const MetricsRegistry> registry;
  // Option collect-metrics: a collector that is not enabled buffers and writes nothing.
  bool enabled = true;
  // On a configuration server the series are downsampled: a series that is missing when a cycle
  // writes to it (a flushed Redis, one restarted without its data) gets its downsampled
  // companions and their rules again.
  bool downsampling = false;
};

class MetricsCollector {
 public:
  // Holds the registered metrics of `kinds` (every registered one when none are given); `labels`
  // are the series' labels and the variable values of their keys.
  MetricsCollector(CollectorSettings settings, std::initializer_list<MetricKind> kinds, MetricValues labels,
                   int interval_seconds = 5);
  virtual ~MetricsCollector();
  MetricsCollector(const MetricsCollector&) = delete;
  MetricsCollector& operator=(const MetricsCollector&) = delete;

  // Runs the cycles on the owner's event loop until `stop`.
  boost::asio::awaitable<void> main_loop();
  // Makes the main loop end within a second; safe from any thread.
  void stop() { stop_.store(true); }
  bool stopped() const { return stop_.load(); }

  // Buffers a value of `metric_id` at `timestamp_ms` (0: now), replacing one of the same
  // millisecond; ignored for a metric the collector does not hold. Safe from any thread.
  void add_value(std::string_view metric_id, double value, std::int64_t timestamp_ms = 0);

  // One write cycle at `now_ms`: the buffered values up to then become one sample per metric (its
  // sum or average), gaps written as the metric's missing rule says, all in one pipeline.
  boost::asio::awaitable<void> write_cycle(std::int64_t now_ms);
  // The collector's own values, added before each write cycle.
  virtual boost::asio::awaitable<void> fetch_values() { co_return; }
  // Whether a cycle makes the downsampling rules of its series again when Redis lost them.
  virtual bool remakes_lost_series() const { return true; }

  bool holds(std::string_view metric_id) const;
  const MetricValues& labels() const { return labels_; }
  // The process's registry the collector writes through.
  const std::shared_ptr<const MetricsRegistry>& registry() const { return settings_.registry; }

 protected:
  const CollectorSettings& settings() const { return settings_; }

 private:
  CollectorSettings settings_;
  MetricValues labels_;
  int interval_seconds_;
  // The values added "now" (every value of request handling) of one metric, folded as they come:
  // the cycle needs only their sum and count, so a request pays no allocation for them.
  struct Running {
    std::string id;
    double sum = 0;
    std::size_t count = 0;
    // The millisecond and value of the latest one, which a value of the same millisecond replaces.
    std::int64_t last_ms = 0;
    double last = 0;
  };
  Running* running_of(std::string_view metric_id);

  std::vector<std::shared_ptr<const Metric>> metrics_;
  std::mutex values_mutex_;
  // The values added at a given time.
  std::map<std::string, std::map<std::int64_t, double>, std::less<>> values_;
  // One per held metric, ordered by id.
  std::vector<Running> running_;
  std::set<std::string, std::less<>> missing_;
  std::atomic<bool> stop_{false};
};

class NodeMetricsCollector : public MetricsCollector {
 public:
  NodeMetricsCollector(CollectorSettings settings, std::string node_name);
  ~NodeMetricsCollector() override;
  // On a configuration server: the database whose running queries and query count the collector
  // reads each cycle, over a connection of its own made on first use; its statements run on
  // `pool`, the owner's executor for blocking work. Call before the main loop starts.
  void read_database(backend::mysql::MySQLSettings settings, boost::asio::any_io_executor pool);
  boost::asio::awaitable<void> fetch_values() override;

 private:
  struct DatabaseFigures {
    double processes = 0;
    double queries = 0;
  };
  // Blocks: connects when not yet connected and runs the two statements.
  DatabaseFigures database_figures();

  std::string interface_;
  std::uint64_t last_bytes_sent_ = 0;
  std::uint64_t last_bytes_received_ = 0;
  std::optional<double> last_redis_cpu_;
  std::optional<backend::mysql::MySQLSettings> database_;
  boost::asio::any_io_executor database_pool_;
  // Used by one cycle at a time.
  std::unique_ptr<backend::mysql::MySQLConnection> mysql_;
  std::optional<std::int64_t> last_queries_;
};

class WorkerMetricsCollector : public MetricsCollector {
 public:
  using Counter = std::function<std::uint64_t()>;
  struct Sources {
    // Open connections of the worker's HTTP server.
    Counter connections;
    // The bus connections' message counters of this process; none: not counted.
    Counter messages_sent;
    Counter messages_received;
  };
  WorkerMetricsCollector(CollectorSettings settings, std::string node_name, int worker_num, Sources sources);
  boost::asio::awaitable<void> fetch_values() override;
  int worker_num() const { return worker_num_; }

 private:
  int worker_num_;
  Sources sources_;
  std::optional<std::pair<double, double>> last_cpu_;  // process CPU seconds, wall seconds
  std::uint64_t last_sent_ = 0;
  std::uint64_t last_received_ = 0;
};

class DepotMetricsCollector : public MetricsCollector {
 public:
  DepotMetricsCollector(CollectorSettings settings, std::string depot_id);
  boost::asio::awaitable<void> fetch_values() override;
  // A depot's series may be gone because the depot was renamed or deleted after the start (the
  // rename moves its series on purpose): they are made again at the next start, not here.
  bool remakes_lost_series() const override { return false; }

 private:
  std::string depot_id_;
};

// The name of the first network interface that is not "lo"; "lo" when there is none.
std::string first_network_interface();

}  // namespace vozarerid::metrics
