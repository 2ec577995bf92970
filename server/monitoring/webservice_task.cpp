/*
 * Judges the daemon's health from figures kept in Redis: the share of failed RPC records and the
 * average CPU of the workers, each held against a warning and a critical limit. The worker list
 * has to be read before any worker series, as its entries name the series and their number is the
 * divisor. The worse of the two results becomes the state, and further figures are read only when
 * performance data is wanted. Helpers let their exceptions pass; the outermost coroutine turns
 * them into a logged UNKNOWN answer.
 */
#include "server/monitoring/webservice_task.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "common/logging/logger.hpp"
#include "common/types/force.hpp"
#include "common/utils/msgpack.hpp"
#include "server/metrics/metric.hpp"
#include "server/metrics/metrics_registry.hpp"
#include "server/monitoring/monitoring_tasks.hpp"
#include "server/redis/client.hpp"
#include "server/redis/operations.hpp"
#include "server/redis/redis_access.hpp"
#include "server/redis/time_series.hpp"

namespace vozarerid::monitoring {
namespace {

namespace asio = boost::asio;
using kelm::types::Map;
using kelm::types::Value;

// The sum of the latest minute samples of a worker metric over `workers`; a series without a
// sample adds 0.0, a missing series fails.
asio::awaitable<double> sum_latest(FigureSources sources, redis::AsyncRedisClient& client,
                                   const std::vector<std::string>& workers, std::string_view metric_id) {
  const metrics::Metric& metric = sources.registry.get_metric_by_id(metric_id);
  double sum = 0.0;
  for (const std::string& worker : workers) {
    // Splits at the last colon: "node1:3" gives node_name "node1" and worker_num "3".
    const std::size_t colon = worker.rfind(':');
    const std::string key = metric.get_redis_key({{"node_name", worker.substr(0, colon)},
                                                  {"worker_num", worker.substr(colon + 1)}}) + ":minute";
    const auto sample = co_await redis::time_series_latest(client, key);
    // A worker without a sample adds nothing here but still counts in the divisor of the callers
    // that average.
    if (sample) sum += sample->value;
  }
  co_return sum;
}

// Without workers the loop in sum_latest does not run and the sum is 0.0; unlike the averages,
// this is no failure.
asio::awaitable<double> worker_sum(FigureSources sources, std::string_view metric_id) {
  const std::vector<std::string> workers = co_await get_workers(sources);
  auto client = co_await sources.redis.async_client();
  co_return co_await sum_latest(sources, client, workers, metric_id);
}

// The script is built once, on first use, and stays alive for the whole process, because
// run_script takes it by reference across suspensions.
const redis::Script& session_count_script() {
  // The second element of a SCAN reply is the list of keys, the first the next cursor. Counting
  // inside Redis returns one number instead of all the key names.
  static const redis::Script script(R"lua(
local reply = redis.call('SCAN', 0, 'MATCH', ARGV[1], 'COUNT', 1000000)
return #reply[2]
)lua");
  return script;
}

// A missing or null limit counts as 0.0, so every figure above zero exceeds it.
double threshold(const Map& thresholds, std::string_view key) {
  const Value* value = thresholds.find(key);
  if (value == nullptr || value->is_null()) return 0.0;
  return kelm::types::forceFloat(*value);
}

// Shows the limit as it was given, not the float that threshold() compares; a missing one shows as
// 0 to match the 0.0 used there.
std::string threshold_shown(const Map& thresholds, std::string_view key) {
  const Value* value = thresholds.find(key);
  return value == nullptr ? std::string("0") : kelm::types::to_text(*value);
}

// The request's thresholds; a missing or empty object takes the defaults.
Map thresholds_or(const Value& given, std::int64_t warning, std::int64_t critical) {
  if (given.is_null() || (given.is_map() && given.as_map().empty())) {
    return Map{{"warning", warning}, {"critical", critical}};
  }
  // A partly filled object is not completed from the defaults: {"warning": 5} stays as it is, and
  // its absent critical limit is then read as 0.0.
  return kelm::types::forceDict(given);
}

asio::awaitable<Map> webservice_answer(FigureSources sources, const Value& cpu_given, const Value& errors_given,
                                       bool perfdata) {
  const Map cpu_thresholds = thresholds_or(cpu_given, 60, 80);
  const Map error_thresholds = thresholds_or(errors_given, 10, 20);
  // The client is only a handle that leases a connection per call, so keeping it while the helpers
  // obtain their own ties up no connection.
  auto client = co_await sources.redis.async_client();

  // LRANGE includes its end index, so at most 10000 records are read; a missing list gives an
  // empty reply.
  const redis::Reply records = co_await client.command("LRANGE", sources.redis.key("stats:rpcs"), 0, 9999);
  std::int64_t errors = 0;
  for (const redis::Reply& record : records.elements) {
    const Value decoded = kelm::utils::msgpack_decode(record.str);
    // Only a map whose "error" is the boolean true counts as failed. Other records still count in
    // the total.
    const Value* error = decoded.is_map() ? decoded.as_map().find("error") : nullptr;
    if (error != nullptr && error->is_bool() && error->as_bool()) ++errors;
  }
  const auto count = static_cast<std::int64_t>(records.elements.size());
  // The zero case also covers an empty list, since a counted error implies at least one record.
  // With 3 errors in 20 records the rate is 15.0, which by the default limits of 10 and 20 is a
  // warning.
  const double error_rate = errors == 0 ? 0.0 : static_cast<double>(errors) / static_cast<double>(count) * 100.0;

  State state = State::ok;
  std::vector<std::string> texts;
  // The comparison is strict: a rate of exactly 20 with a critical limit of 20 is still only a
  // warning.
  if (error_rate > threshold(error_thresholds, "critical")) {
    state = State::critical;
    texts.push_back(fmt::format("RPC errors over {}%", threshold_shown(error_thresholds, "critical")));
  } else if (error_rate > threshold(error_thresholds, "warning")) {
    state = State::warning;
    texts.push_back(fmt::format("RPC errors over {}%", threshold_shown(error_thresholds, "warning")));
  }

  const std::vector<std::string> workers = co_await get_workers(sources);
  // Must come before the division: 0.0 / 0 yields NaN without throwing, and std::min(100.0, NaN)
  // returns 100.0, which would be reported as full CPU load.
  if (workers.empty()) throw std::runtime_error("float division by zero: no worker records");
  // Caps the average at 100: two workers at 70 and 150 average 110 and are judged as 100.
  const double cpu = std::min(
      100.0, co_await sum_latest(sources, client, workers, "worker:avg_cpu_percent") / static_cast<double>(workers.size()));
  if (cpu > threshold(cpu_thresholds, "critical")) {
    state = State::critical;
    texts.push_back(fmt::format("CPU-Usage over {}%", threshold_shown(cpu_thresholds, "critical")));
  } else if (cpu > threshold(cpu_thresholds, "warning")) {
    // The RPC check may already have set critical, which a plain assignment would lower to a
    // warning.
    state = worse(state, State::warning);
    texts.push_back(fmt::format("CPU-Usage over {}%", threshold_shown(cpu_thresholds, "warning")));
  }
  if (state == State::ok) texts.emplace_back("KELM Webservice has no Problem.");
  const std::string message = fmt::format("{}", fmt::join(texts, " "));
  // Leaving here spares the remaining reads, so a failure in one of them cannot spoil an answer
  // that does not need them.
  if (!perfdata) co_return generate_response(state, message);

  // Each worker figure scans the worker list anew, so it may cover other workers than the CPU
  // average above.
  const double requests = co_await get_request_avg(sources);
  const std::int64_t sessions = co_await get_session_count(sources);
  const double threads = co_await get_thread_count(sources);
  const double memory = co_await get_mem_allocated(sources);
  using kelm::types::format_double;
  // Each entry is label=value;warning;critical;minimum;maximum. The limits stay empty, the minimum
  // is 0 and only cpu has a maximum. rpcerror is the number of failed records, not the percentage
  // judged above.
  const std::string figures = fmt::format(
      "requests={};;;0; rpcs={};;;0; rpcerror={};;;0; sessions={};;;0; threads={};;;0; virtmem={};;;0; cpu={};;;0;100 ",
      format_double(requests), count, errors, sessions, format_double(threads), format_double(memory), format_double(cpu));
  co_return generate_response(state, message, figures);
}

}  // namespace

asio::awaitable<std::vector<std::string>> get_workers(FigureSources sources) {
  auto client = co_await sources.redis.async_client();
  // The prefix is escaped so that glob characters in it match literally; the final star is added
  // afterwards to remain a wildcard.
  const std::vector<std::string> keys =
      co_await client.scan_keys(redis::escape_glob(sources.redis.key("state") + ":workers:") + "*", 1000);
  std::vector<std::string> workers;
  for (const std::string& key : keys) {
    const std::size_t last = key.rfind(':');
    // For "p:state:workers:node1:3" this finds the colon before "node1", so "node1:3" is kept. The
    // test for 0 matters because last - 1 would wrap round and search the whole key again.
    const std::size_t before = last == std::string::npos || last == 0 ? std::string::npos : key.rfind(':', last - 1);
    if (before != std::string::npos) workers.push_back(key.substr(before + 1));
  }
  co_return workers;
}

asio::awaitable<double> get_request_avg(FigureSources sources) {
  const std::vector<std::string> workers = co_await get_workers(sources);
  if (workers.empty()) throw std::runtime_error("float division by zero: no worker records");
  auto client = co_await sources.redis.async_client();
  const double sum = co_await sum_latest(sources, client, workers, "worker:sum_http_request_number");
  // Samples of 2 and 4 from two workers give 6 / 2 * 100 = 300.
  co_return sum / static_cast<double>(workers.size()) * 100.0;
}

asio::awaitable<double> get_thread_count(FigureSources sources) {
  // Hands on the awaitable without being a coroutine itself. The metric id is a literal, so the
  // view is still valid when the sum starts running.
  return worker_sum(sources, "worker:avg_thread_number");
}

asio::awaitable<double> get_mem_allocated(FigureSources sources) {
  return worker_sum(sources, "worker:avg_mem_allocated");
}

asio::awaitable<std::int64_t> get_session_count(FigureSources sources) {
  auto client = co_await sources.redis.async_client();
  // Named arguments: GCC takes no braced list across a co_await.
  std::vector<std::string> args;
  // The session prefix is matched literally, and only what follows its colon is free. The pattern
  // reaches the script as ARGV[1].
  args.push_back(redis::escape_glob(sources.redis.key("session")) + ":*");
  const redis::Reply reply = co_await client.run_script(session_count_script(), std::vector<std::string>(), std::move(args));
  co_return reply.as_int();
}

asio::awaitable<Map> check_kelm_webservice(FigureSources sources, Value cpu_thresholds, Value error_thresholds,
                                           bool perfdata) {
  std::string failure;
  try {
    // The thresholds are held by value in this coroutine's frame, so the inner coroutine can refer
    // to them across its suspensions.
    co_return co_await webservice_answer(sources, cpu_thresholds, error_thresholds, perfdata);
  } catch (const std::exception& error) {
    // The text is copied because the exception object may be gone once the handler ends, while the
    // log line and the answer both need it.
    failure = error.what();
  }
  kelm::logging::get_logger("vozarerid.monitoring").error("Failed to check the web service: {}", failure);
  co_return generate_response(State::unknown, fmt::format("cannot check webservice state: '{}'.", failure));
}

}  // namespace vozarerid::monitoring
