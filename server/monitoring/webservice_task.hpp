#pragma once
// The web-service monitoring task and the readers of the daemon's own figures in Redis that it
// reports: the workers' latest minute samples, the recorded JSON-RPC calls and the sessions.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/types/value.hpp"

namespace vozarerid::redis {
class RedisAccess;
}
namespace vozarerid::metrics {
class MetricsRegistry;
}

namespace vozarerid::monitoring {

// Where the figures live: the process's Redis access (key prefix included) and metric registry.
struct FigureSources {
  const redis::RedisAccess& redis;
  const metrics::MetricsRegistry& registry;
};

// "<node>:<worker number>" of each worker record "<prefix>:state:workers:<node>:<number>", in
// scan order.
boost::asio::awaitable<std::vector<std::string>> get_workers(FigureSources sources);
// The latest minute samples of `worker:sum_http_request_number` summed over the workers, divided
// by their number, times 100. std::runtime_error without workers.
boost::asio::awaitable<double> get_request_avg(FigureSources sources);
// Sums over the workers of the latest minute samples of `worker:avg_thread_number` and of
// `worker:avg_mem_allocated` (bytes).
boost::asio::awaitable<double> get_thread_count(FigureSources sources);
boost::asio::awaitable<double> get_mem_allocated(FigureSources sources);
// The number of session keys that one SCAN step from cursor 0 with COUNT 1000000 returns.
boost::asio::awaitable<std::int64_t> get_session_count(FigureSources sources);

// The failed share of the recorded JSON-RPC calls and the workers' average CPU against their
// thresholds ({"warning", "critical"} numbers; a missing or empty object: 10/20 and 60/80), with
// the figures as performance data when `perfdata` is set. Any failure answers UNKNOWN.
boost::asio::awaitable<kelm::types::Map> check_kelm_webservice(FigureSources sources, kelm::types::Value cpu_thresholds,
                                                               kelm::types::Value error_thresholds, bool perfdata);

}  // namespace vozarerid::monitoring
