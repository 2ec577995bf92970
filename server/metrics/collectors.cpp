/*
 * Samples host, process, Redis, MySQL and transfer slot figures at a fixed interval and stores one
 * sample per metric and cycle in Redis time series. The base class owns the cycle: main_loop
 * awaits the subclass's fetch_values, which reads its sources and passes the figures to add_value,
 * and then write_cycle empties the buffers into one batch of writes. Request threads may call
 * add_value at the same time, so the buffers are shared under values_mutex_; baselines such as
 * last_queries_ belong to the cycle alone and need no lock. Cumulative counters are turned into
 * growth since the previous cycle before they are buffered.
 */
#include "server/metrics/collectors.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/async/run_blocking.hpp"
#include "common/logging/logger.hpp"
#include "common/system/text_file.hpp"
#include "common/utils/fixed_paths.hpp"
#include "common/utils/text.hpp"
#include "server/backend/mysql/connection.hpp"
#include "server/metrics/downsampling.hpp"
#include "server/metrics/metrics_registry.hpp"
#include "server/redis/client.hpp"
#include "server/redis/errors.hpp"
#include "server/redis/operations.hpp"
#include "server/redis/time_series.hpp"

namespace vozarerid::metrics {
namespace {

namespace asio = boost::asio;

kelm::logging::KELMLogger& log() { return kelm::logging::get_logger("vozarerid.metrics"); }

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The path goes through fixed_path, so a changed root redirects it, as the tests do. A missing
// file and one whose read throws both come back as nullopt, and callers skip the figure instead of
// failing the cycle.
std::optional<std::string> read_file(const std::string& path) {
  try {
    return kelm::system::read_text_file_if_exists(kelm::utils::fixed_path(path));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::uint64_t> read_counter(const std::string& path) {
  const auto text = read_file(path);
  if (!text) return std::nullopt;
  char* end = nullptr;
  const std::uint64_t value = std::strtoull(text->c_str(), &end, 10);
  // No digit was consumed, so the text holds no number; a trailing newline is fine, as
  // "5000000000\n" gives 5000000000.
  if (end == text->c_str()) return std::nullopt;
  return value;
}

// The fields of /proc/self/stat after the command name (which may hold blanks and parentheses):
// field 3 (state) is the first.
std::vector<std::string> process_stat_fields() {
  const auto text = read_file("/proc/self/stat");
  if (!text) return {};
  // The last parenthesis ends the name even when the name contains one: "42 (a) b) S 1" leaves the
  // fields "S" and "1".
  const std::size_t close = text->rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(text->substr(close + 1));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

// Names starting with a dot are left out, which covers "." and "..". A directory that cannot be
// opened counts as 0.
std::size_t count_entries(const std::string& path) {
  DIR* dir = ::opendir(kelm::utils::fixed_path(path).c_str());
  if (dir == nullptr) return 0;
  std::size_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

// "name:value" lines of an INFO section.
std::map<std::string, std::string, std::less<>> info_fields(const std::string& text) {
  std::map<std::string, std::string, std::less<>> fields;
  for (auto line : kelm::utils::split(text, '\n')) {
    // INFO lines end in CRLF, so splitting at '\n' leaves a '\r' that would otherwise stay in the
    // value and make blank lines look filled.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t colon = line.find(':');
    if (line.empty() || line[0] == '#' || colon == std::string::npos) continue;
    // The split is at the first colon, so a value keeps any later ones. For a repeated name the
    // first value stays.
    fields.emplace(line.substr(0, colon), line.substr(colon + 1));
  }
  return fields;
}

// A missing field and one without a leading number both read as 0, so callers cannot tell them
// from a real 0.
double field_number(const std::map<std::string, std::string, std::less<>>& fields, std::string_view name) {
  const auto it = fields.find(name);
  return it == fields.end() ? 0 : std::strtod(it->second.c_str(), nullptr);
}

// A figure that the database server gives as a number or as its text; 0 for none, never below 0.
std::int64_t status_number(const kelm::types::Value* value) {
  std::int64_t number = 0;
  if (value != nullptr && value->is_int()) number = value->as_int();
  if (value != nullptr && value->is_string()) number = std::strtoll(value->as_string().c_str(), nullptr, 10);
  return std::max<std::int64_t>(number, 0);
}

// One SCAN step from cursor 0 over the depot's slot keys, counted in Redis.
const redis::Script& slot_count_script() {
  // SCAN answers with the next cursor and the list of keys; element 2 is that list, and '#' sends
  // back its length instead of the keys themselves.
  static const redis::Script script("return #redis.call('SCAN', 0, 'MATCH', ARGV[1], 'COUNT', 1000000)[2]");
  return script;
}

}  // namespace

std::string first_network_interface() {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code, a directory that cannot be opened yields no entries instead of throwing,
  // and the result falls back to "lo".
  for (const auto& entry : std::filesystem::directory_iterator(kelm::utils::fixed_path("/sys/class/net"), ec)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory order is unspecified; sorting makes the choice repeatable. With wlan0, lo and eth0
  // present the answer is eth0.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (name != "lo") return name;
  }
  return "lo";
}

// Without a registry the collector holds no metrics, so added values are ignored and cycles write
// nothing. The set of metrics and the ids in running_ stay fixed from here on, which lets
// add_value look them up before it takes the lock.
MetricsCollector::MetricsCollector(CollectorSettings settings, std::initializer_list<MetricKind> kinds,
                                   MetricValues labels, int interval_seconds)
    : settings_(std::move(settings)), labels_(std::move(labels)), interval_seconds_(interval_seconds) {
  if (settings_.registry) metrics_ = settings_.registry->get_metrics(kinds);
  for (const auto& metric : metrics_) running_.push_back(Running{.id = metric->id()});
  // running_of searches by bisection and depends on this order.
  std::sort(running_.begin(), running_.end(), [](const Running& a, const Running& b) { return a.id < b.id; });
}

MetricsCollector::~MetricsCollector() = default;

bool MetricsCollector::holds(std::string_view metric_id) const {
  return std::any_of(metrics_.begin(), metrics_.end(), [&](const auto& metric) { return metric->id() == metric_id; });
}

MetricsCollector::Running* MetricsCollector::running_of(std::string_view metric_id) {
  const auto it = std::lower_bound(running_.begin(), running_.end(), metric_id,
                                   [](const Running& running, std::string_view id) { return running.id < id; });
  return it != running_.end() && it->id == metric_id ? &*it : nullptr;
}

// Values take one of two routes. One with a timestamp is kept singly in values_, keyed by its
// millisecond, so that a later cycle can pick it by time; one added "now" is folded into the
// metric's Running entry. write_cycle joins both routes again.
void MetricsCollector::add_value(std::string_view metric_id, double value, std::int64_t timestamp_ms) {
  if (!settings_.enabled) return;
  if (timestamp_ms != 0) {
    if (!holds(metric_id)) return;
    std::lock_guard lock(values_mutex_);
    values_[std::string(metric_id)].insert_or_assign(timestamp_ms, value);
    return;
  }
  Running* running = running_of(metric_id);
  if (running == nullptr) return;
  const std::int64_t now = now_ms();
  std::lock_guard lock(values_mutex_);
  if (running->count > 0 && running->last_ms == now) {
    // Replaces the previous value of this millisecond: after 1, a 5 gives 1 + (5 - 1) = 5, and the
    // count stays 1. Only the latest value can be replaced, since earlier ones survive only within
    // the sum.
    running->sum += value - running->last;
  } else {
    running->sum += value;
    ++running->count;
    running->last_ms = now;
  }
  running->last = value;
}

// Works in three steps: take the due values out of the buffers, turn them into writes metric by
// metric, then send the writes and handle the replies. The lock covers only the first step, so it
// is never held across a co_await, where the coroutine might resume on another thread.
asio::awaitable<void> MetricsCollector::write_cycle(std::int64_t now) {
  if (!settings_.enabled) co_return;
  std::map<std::string, std::pair<double, std::size_t>, std::less<>> taken;
  {
    std::lock_guard lock(values_mutex_);
    for (auto& [id, values] : values_) {
      // This makes an entry even when no value is due yet; its count of 0 is then treated like a
      // metric without values.
      auto& [sum, count] = taken[id];
      // The inner map is ordered by time, so the loop can stop at the first value later than the
      // cycle. That one and those after it stay for a later cycle.
      for (auto it = values.begin(); it != values.end() && it->first <= now;) {
        sum += it->second;
        ++count;
        it = values.erase(it);
      }
    }
    // The folded values all lie at or before their latest: they go whole, or wait whole for the
    // cycle after it.
    for (Running& running : running_) {
      if (running.count == 0 || running.last_ms > now) continue;
      auto& [sum, count] = taken[running.id];
      sum += running.sum;
      count += running.count;
      running.sum = 0;
      running.count = 0;
      running.last_ms = 0;
      running.last = 0;
    }
  }
  // Entry i of `writes`, of `written` and later of `added` all concern the same sample, so the
  // first two must grow together.
  std::vector<redis::TimeSeriesWrite> writes;
  // The metric of each write.
  std::vector<const Metric*> written;
  redis::TimeSeriesLabels labels(labels_.begin(), labels_.end());
  for (const auto& metric : metrics_) {
    const auto [sum, count] = taken.contains(metric->id()) ? taken[metric->id()] : std::pair<double, std::size_t>{0, 0};
    const std::string key = metric->get_redis_key(labels_);
    const auto write = [&](std::int64_t at, double value) {
      // With the sum rule, a sample at an instant that already has one is added to it. A gap's
      // closing 0 therefore leaves an existing sample at that time unchanged.
      writes.push_back({key, at, value, metric->retention(), labels, redis::TimeSeriesDuplicates::sum});
      written.push_back(metric.get());
    };
    if (count == 0) {
      if (metric->zero_if_missing() == ZeroIfMissingType::CONTINUOUS) write(now, 0);
      // The insert succeeds only in the first empty cycle of a gap, so a ONE metric gets a single
      // 0 there; missing_ remembers the gap until a value arrives.
      if (metric->zero_if_missing() == ZeroIfMissingType::ONE && missing_.insert(metric->id()).second) write(now, 0);
      continue;
    }
    // The first value after a gap is preceded by a 0 one interval earlier, so the series rises
    // from there and not from the gap's start. With 5 seconds, a value in the cycle at t0 + 20000
    // puts the 0 at t0 + 15000. The 0 is queued first, which keeps the timestamps ascending.
    if (const auto it = missing_.find(metric->id()); it != missing_.end()) {
      write(now - std::int64_t{interval_seconds_} * 1000, 0);
      missing_.erase(it);
    }
    // The count is above 0 here, so the division is defined. The values 2 and 4 become 3 for an
    // average and 6 for a sum.
    write(now, metric->aggregation() == AggregationType::AVG ? sum / static_cast<double>(count) : sum);
  }
  if (writes.empty()) co_return;
  auto client = co_await settings_.redis.async_client();
  // The values have already left the buffers, so an exception from here on does not bring them
  // back in the next cycle.
  const auto added = co_await redis::time_series_add_all(client, writes);
  // The downsampled series whose raw series were gone (the write answers that): the write made the
  // raw series again, and its companions and rules are made after it.
  std::vector<std::size_t> lost;
  for (std::size_t i = 0; i < added.size(); ++i) {
    if (added[i].created && settings_.downsampling && remakes_lost_series() && !written[i]->downsampling().empty()) {
      lost.push_back(i);
    }
    if (added[i].error.empty()) continue;
    std::string message = added[i].error;
    // Dropping the prefix and the letter case lets "ERR unknown command ..." match the test below.
    if (message.starts_with("ERR ")) message.erase(0, 4);
    if (kelm::utils::to_lower(message).starts_with("unknown command")) {
      log().error("RedisTimeSeries module missing, metrics collector ending");
      // Only sets the flag: the remaining replies are still handled, and main_loop ends at its
      // next check.
      stop();
    }
    log().error("{} while executing redis commands: TS.ADD {} {}", added[i].error, writes[i].key, writes[i].timestamp);
  }
  std::vector<std::string> prepared;
  for (const std::size_t i : lost) {
    // A series written twice in this cycle (a zero before a gap, then the value) is prepared once.
    if (std::find(prepared.begin(), prepared.end(), writes[i].key) != prepared.end()) continue;
    prepared.push_back(writes[i].key);
    log().warning("Time series {} was missing, making its downsampling rules again", writes[i].key);
    co_await prepare_series(client, *written[i], writes[i].key, labels);
  }
}

// Fetching comes before writing, and now_ms() is read after the fetch, so values just fetched fall
// within the same cycle. If the fetch throws, the write is skipped and the buffered values wait
// for the next cycle. A disabled collector keeps looping without work until it is stopped.
asio::awaitable<void> MetricsCollector::main_loop() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!stopped()) {
    if (settings_.enabled) {
      try {
        co_await fetch_values();
        co_await write_cycle(now_ms());
      } catch (const std::exception& error) {
        log().error("Metrics collector cycle failed: {}", error.what());
      }
    }
    // Waiting in steps of one second lets a stop take effect without sitting out the whole
    // interval, which is 30 seconds for a depot. The wait starts when the cycle ends, so the
    // cycle's own duration adds to the period.
    for (int second = 0; second < interval_seconds_ && !stopped(); ++second) {
      timer.expires_after(std::chrono::seconds(1));
      // as_tuple returns the error as a value, so a cancelled timer ends the loop quietly instead
      // of throwing.
      auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  }
}

NodeMetricsCollector::NodeMetricsCollector(CollectorSettings settings, std::string node_name)
    : MetricsCollector(std::move(settings), {MetricKind::node}, {{"node_name", std::move(node_name)}}),
      interface_(first_network_interface()) {}

// Defined here, where MySQLConnection is a complete type; the header only declares it, and
// unique_ptr needs the full type to delete it.
NodeMetricsCollector::~NodeMetricsCollector() = default;

void NodeMetricsCollector::read_database(backend::mysql::MySQLSettings settings, asio::any_io_executor pool) {
  // One connection serves the cycles, which never overlap.
  settings.workers = 1;
  settings.connection_pool_size = 1;
  settings.connection_pool_max_overflow = 0;
  database_ = std::move(settings);
  database_pool_ = std::move(pool);
}

// Needs database_ to be set. It runs on the blocking pool while fetch_values awaits it, so mysql_
// and last_queries_ are not used from two threads at once. Failures are logged, not thrown, and
// figures not read by then stay 0.
NodeMetricsCollector::DatabaseFigures NodeMetricsCollector::database_figures() {
  DatabaseFigures figures;
  if (!mysql_) {
    auto connection = std::make_unique<backend::mysql::MySQLConnection>(*database_);
    try {
      connection->connect(false);
    } catch (const std::exception& error) {
      log().debug("Failed to connect to MySQL: {}", error.what());
      return figures;
    }
    // Stored only after a successful connect, so a failed attempt leaves mysql_ empty and the next
    // cycle tries again.
    mysql_ = std::move(connection);
  }
  try {
    auto session = mysql_->session();
    if (holds("node:avg_mysql_queries")) {
      // The server's count: the session's would count only this collector's own statements.
      const auto row = session->query_one("SHOW GLOBAL STATUS LIKE 'Queries'");
      const std::int64_t total = status_number(row ? row->find("Value") : nullptr);
      // The first reading only sets the baseline. Readings of 1000 and then 1040 give 40; if the
      // server restarts and reports 12, the figure is 0 and counting goes on from 12.
      if (last_queries_) figures.queries = static_cast<double>(std::max<std::int64_t>(total - *last_queries_, 0));
      last_queries_ = total;
    }
    if (holds("node:avg_mysql_processes")) {
      // Statements with parameters run prepared: their command is "Execute".
      const kelm::types::Value count = session->query_value(
          "SELECT COUNT(*) FROM information_schema.processlist WHERE user = :username AND Command IN ('Query', 'Execute')",
          {{"username", database_->username}});
      figures.processes = static_cast<double>(status_number(&count));
    }
    session.close();
  } catch (const std::exception& error) {
    log().warning("Failed to get MySQL metrics: {}", error.what());
  }
  return figures;
}

asio::awaitable<void> NodeMetricsCollector::fetch_values() {
  if (holds("node:avg_load")) {
    double load[1] = {0};
    // getloadavg returns how many averages it filled in; the first is the one over the last
    // minute.
    if (::getloadavg(load, 1) == 1) add_value("node:avg_load", load[0]);
  }
  if (holds("node:sum_network_bits_sent") || holds("node:sum_network_bits_received")) {
    // The kernel's 64-bit counters: they do not wrap as the 32-bit ones of the interface list do.
    const std::string dir = "/sys/class/net/" + interface_ + "/statistics/";
    const auto sent = read_counter(dir + "tx_bytes");
    const auto received = read_counter(dir + "rx_bytes");
    // Both baselines move only when both counters were read, so after a failed read the next
    // difference covers the longer time.
    if (sent && received) {
      // A baseline of 0 means none has been taken yet. Growth from 5000000000 to 5000000010 bytes
      // is 10 * 8 = 80 bits.
      if (last_bytes_sent_ != 0) add_value("node:sum_network_bits_sent", static_cast<double>((*sent - last_bytes_sent_) * 8));
      if (last_bytes_received_ != 0) {
        add_value("node:sum_network_bits_received", static_cast<double>((*received - last_bytes_received_) * 8));
      }
      last_bytes_sent_ = *sent;
      last_bytes_received_ = *received;
    } else {
      log().warning("No network stats for interface '{}'", interface_);
    }
  }
  if (holds("node:avg_redis_connections") || holds("node:avg_redis_memory_used") || holds("node:avg_redis_cpu_time")) {
    auto client = co_await settings().redis.async_client();
    auto pipeline = client.pipeline(false);
    pipeline.command("INFO", "clients");
    pipeline.command("INFO", "memory");
    pipeline.command("INFO", "cpu");
    // Replies come in the order of the commands: 0 is clients, 1 memory, 2 cpu.
    const auto replies = co_await pipeline.execute();
    add_value("node:avg_redis_connections", field_number(info_fields(replies.at(0).string()), "connected_clients"));
    add_value("node:avg_redis_memory_used", field_number(info_fields(replies.at(1).string()), "used_memory"));
    const auto cpu = info_fields(replies.at(2).string());
    const double total = std::max(0.0, field_number(cpu, "used_cpu_sys") + field_number(cpu, "used_cpu_user"));
    // Redis reports CPU seconds used since it started, so the sample is the growth since the last
    // cycle. The lower bound of 0 covers a Redis restart, after which the total begins again.
    if (last_redis_cpu_) add_value("node:avg_redis_cpu_time", std::max(0.0, total - *last_redis_cpu_));
    last_redis_cpu_ = total;
  }
  if (database_ && (holds("node:avg_mysql_processes") || holds("node:avg_mysql_queries"))) {
    auto read_figures = [this] { return database_figures(); };
    // The statements block, so they run on the pool and the event loop stays free for other work
    // meanwhile.
    const DatabaseFigures figures = co_await kelm::async::run_blocking(database_pool_, std::move(read_figures));
    add_value("node:avg_mysql_processes", figures.processes);
    add_value("node:avg_mysql_queries", figures.queries);
  }
}

WorkerMetricsCollector::WorkerMetricsCollector(CollectorSettings settings, std::string node_name, int worker_num,
                                               Sources sources)
    : MetricsCollector(std::move(settings), {MetricKind::worker},
                       {{"node_name", std::move(node_name)}, {"worker_num", std::to_string(worker_num)}}),
      worker_num_(worker_num),
      sources_(std::move(sources)) {}

// Most figures here are added only when they are not 0, which leaves an absent one to the metric's
// missing rule in write_cycle instead of storing it as a measurement.
asio::awaitable<void> WorkerMetricsCollector::fetch_values() {
  const auto add_nonzero = [this](std::string_view id, double value) {
    if (value != 0) add_value(id, value);
  };
  if (const auto statm = read_file("/proc/self/statm")) {
    std::istringstream fields(*statm);
    std::uint64_t size = 0;
    std::uint64_t resident = 0;
    if (fields >> size >> resident) {
      // statm counts in pages, its second number being the resident ones: 2500 pages of 4096 bytes
      // are 10240000 bytes.
      add_nonzero("worker:avg_mem_allocated", static_cast<double>(resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE))));
    }
  }
  const auto stat = process_stat_fields();
  // utime and stime are fields 14 and 15, the thread count field 20; the list starts at field 3.
  if (stat.size() > 17) {
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double cpu = (std::strtod(stat[11].c_str(), nullptr) + std::strtod(stat[12].c_str(), nullptr)) / ticks;
    const double wall = static_cast<double>(now_ms()) / 1000.0;
    double percent = 0;
    // CPU time going from 3.0 to 3.5 seconds over 5 seconds of wall time is 10 percent; several
    // busy threads can pass 100. The comparison avoids a division by zero and skips a clock that
    // was set back. The first cycle has no earlier pair, so its 0 is not added.
    if (last_cpu_ && wall > last_cpu_->second) percent = (cpu - last_cpu_->first) / (wall - last_cpu_->second) * 100.0;
    last_cpu_ = {cpu, wall};
    add_nonzero("worker:avg_cpu_percent", std::max(0.0, percent));
    add_nonzero("worker:avg_thread_number", std::strtod(stat[17].c_str(), nullptr));
  }
  add_nonzero("worker:avg_filehandle_number", static_cast<double>(count_entries("/proc/self/fd")));
  if (sources_.connections) add_nonzero("worker:avg_connection_number", static_cast<double>(sources_.connections()));
  if (sources_.messages_sent && holds("worker:sum_messagebus_messages_sent")) {
    const std::uint64_t sent = sources_.messages_sent();
    // The baseline starts at 0, so unlike the node's counters the first cycle reports everything
    // counted so far: readings of 7 and then 10 give 7 and 3.
    if (sent != last_sent_) add_value("worker:sum_messagebus_messages_sent", static_cast<double>(sent - last_sent_));
    last_sent_ = sent;
  }
  if (sources_.messages_received && holds("worker:sum_messagebus_messages_received")) {
    const std::uint64_t received = sources_.messages_received();
    if (received != last_received_) {
      add_value("worker:sum_messagebus_messages_received", static_cast<double>(received - last_received_));
    }
    last_received_ = received;
  }
  // With no co_await in the body, this statement is what makes the function a coroutine.
  co_return;
}

// The base is initialised before depot_id_, so the label takes a copy and the move comes last.
DepotMetricsCollector::DepotMetricsCollector(CollectorSettings settings, std::string depot_id)
    : MetricsCollector(std::move(settings), {MetricKind::depot}, {{"depot_id", depot_id}}, 30),
      depot_id_(std::move(depot_id)) {}

asio::awaitable<void> DepotMetricsCollector::fetch_values() {
  if (!holds("depot:avg_product_data_transfer_slots")) co_return;
  auto client = co_await settings().redis.async_client();
  // Escaping makes glob characters in the depot id match literally, and the colon after it keeps
  // "depot1" from also matching the keys of "depot10".
  std::vector<std::string> args{settings().redis.key("slot") + ":" + redis::escape_glob(depot_id_) + ":*"};
  const auto reply = co_await client.run_script(slot_count_script(), std::vector<std::string>(), std::move(args));
  // A count of 0 is added too, so an idle depot gets a measured 0 and does not count as missing.
  add_value("depot:avg_product_data_transfer_slots", static_cast<double>(reply.as_int()));
}

}  // namespace vozarerid::metrics
