#include "server/metrics/collectors.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <chrono>
#include <fstream>
#include <thread>

#include <boost/asio/thread_pool.hpp>

#include "common/testing/temp_dir.hpp"
#include "common/utils/fixed_paths.hpp"
#include "server/metrics/metrics_registry.hpp"
#include "server/redis/test_support.hpp"
#include "server/redis/time_series.hpp"

namespace vozarerid::metrics {
namespace {

namespace asio = boost::asio;
using Samples = std::vector<std::pair<std::int64_t, double>>;

class CollectorTest : public redis::testing::PrefixedRedisTest {
 protected:
  void SetUp() override {
    PrefixedRedisTest::SetUp();
    if (IsSkipped()) return;
    redis::set_time_series_mode(redis::TimeSeriesMode::plain);
    access_.emplace(redis::testing::test_access());
    registry_ = std::make_shared<const MetricsRegistry>(access_->key("stats"));
  }
  void TearDown() override {
    kelm::utils::set_fixed_path_root("/");
    redis::reset_time_series_mode();
    PrefixedRedisTest::TearDown();
  }
  CollectorSettings settings(bool enabled = true) { return {*access_, registry_, enabled}; }
  void cycle(MetricsCollector& collector, std::int64_t at) {
    redis::testing::run_on(loop_, collector.write_cycle(at));
  }
  void fetch(MetricsCollector& collector) { redis::testing::run_on(loop_, collector.fetch_values()); }
  // The samples of a series, oldest first.
  Samples samples(const std::string& id, const MetricValues& values) {
    Samples found;
    const std::string key = registry_->get_metric_by_id(id).get_redis_key(values);
    const auto members = redis::testing::test_client().command("ZRANGE", key, 0, -1);
    for (const auto& member : members.elements) {
      const std::size_t colon = member.str.find(':');
      found.emplace_back(std::stoll(member.str.substr(0, colon)), std::stod(member.str.substr(colon + 1)));
    }
    return found;
  }
  std::optional<redis::RedisAccess> access_;
  std::shared_ptr<const MetricsRegistry> registry_;
  asio::io_context loop_;
};

const MetricValues kWorker1 = {{"node_name", "srv1"}, {"worker_num", "1"}};

TEST_F(CollectorTest, ValuesBecomeOneSamplePerCycleAndGapsFollowTheMissingRule) {
  WorkerMetricsCollector collector(settings(), "srv1", 1, {});
  constexpr std::int64_t t0 = 1700000000000;
  // Averaged and summed within a cycle; one value per millisecond, the later one kept.
  collector.add_value("worker:avg_http_request_bytes", 2, t0 - 10);
  collector.add_value("worker:avg_http_request_bytes", 4, t0 - 5);
  collector.add_value("worker:sum_http_request_number", 2, t0 - 10);
  collector.add_value("worker:sum_http_request_number", 4, t0 - 5);
  collector.add_value("worker:sum_jsonrpc_number", 1, t0 - 7);
  collector.add_value("worker:sum_jsonrpc_number", 5, t0 - 7);
  // Stamped after the cycle: kept for the next one. Unknown ids are ignored.
  collector.add_value("worker:avg_http_request_duration", 1, t0 + 100);
  collector.add_value("node:avg_load", 1, t0 - 1);
  cycle(collector, t0);
  EXPECT_EQ(samples("worker:avg_http_request_bytes", kWorker1), (Samples{{t0, 3}}));
  EXPECT_EQ(samples("worker:sum_http_request_number", kWorker1), (Samples{{t0, 6}}));
  EXPECT_EQ(samples("worker:sum_jsonrpc_number", kWorker1), (Samples{{t0, 5}}));
  // CONTINUOUS writes a 0 every empty cycle; NONE writes nothing.
  EXPECT_EQ(samples("worker:sum_messagebus_messages_sent", kWorker1), (Samples{{t0, 0}}));
  EXPECT_EQ(samples("worker:avg_cpu_percent", kWorker1), Samples{});

  // ONE: a 0 at the first empty cycle, nothing in the next ones, a 0 one interval before the
  // first new value.
  const Samples first = samples("worker:avg_http_request_duration", kWorker1);
  EXPECT_EQ(first, (Samples{{t0, 0}}));
  cycle(collector, t0 + 5000);
  cycle(collector, t0 + 10000);
  cycle(collector, t0 + 15000);
  collector.add_value("worker:avg_http_request_duration", 0.5, t0 + 19000);
  cycle(collector, t0 + 20000);
  EXPECT_EQ(samples("worker:avg_http_request_duration", kWorker1),
            (Samples{{t0, 0}, {t0 + 5000, 1}, {t0 + 10000, 0}, {t0 + 15000, 0}, {t0 + 20000, 0.5}}));
  EXPECT_EQ(samples("worker:avg_http_request_bytes", kWorker1), (Samples{{t0, 3}, {t0 + 5000, 0}}));
  // The labels of the series.
  EXPECT_EQ(redis::testing::test_client()
                .command("HGET", registry_->get_metric_by_id("worker:avg_cpu_percent").get_redis_key(kWorker1) + ":labels",
                         "worker_num")
                .str,
            "");
  EXPECT_EQ(redis::testing::test_client()
                .command("HGET", registry_->get_metric_by_id("worker:sum_jsonrpc_number").get_redis_key(kWorker1) + ":labels",
                         "worker_num")
                .str,
            "1");
}

TEST_F(CollectorTest, ValuesAddedNowCountWholeInTheFirstCycleAfterThem) {
  WorkerMetricsCollector collector(settings(), "srv1", 1, {});
  const auto now = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const std::int64_t start = now();
  for (const double value : {1.0, 2.0, 6.0}) {
    // A millisecond of its own each: one of the same millisecond would replace the one before.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    collector.add_value("worker:sum_jsonrpc_number", value);
    collector.add_value("worker:avg_jsonrpc_duration", value);
  }
  // A cycle stamped before them leaves them all for the next.
  cycle(collector, start - 1000);
  for (const auto& [at, value] : samples("worker:sum_jsonrpc_number", kWorker1)) EXPECT_EQ(value, 0) << at;
  for (const auto& [at, value] : samples("worker:avg_jsonrpc_duration", kWorker1)) EXPECT_EQ(value, 0) << at;
  const std::int64_t end = now();
  cycle(collector, end);
  EXPECT_THAT(samples("worker:sum_jsonrpc_number", kWorker1), ::testing::Contains(std::pair<std::int64_t, double>{end, 9}));
  EXPECT_THAT(samples("worker:avg_jsonrpc_duration", kWorker1), ::testing::Contains(std::pair<std::int64_t, double>{end, 3}));
  // Taken: the next cycle has none of them.
  cycle(collector, end + 5000);
  for (const auto& [at, value] : samples("worker:sum_jsonrpc_number", kWorker1)) {
    if (at == end + 5000) EXPECT_EQ(value, 0);
  }
}

TEST_F(CollectorTest, ADisabledCollectorBuffersAndWritesNothing) {
  WorkerMetricsCollector collector(settings(false), "srv1", 1, {});
  collector.add_value("worker:sum_http_request_number", 1, 1000);
  cycle(collector, 2000);
  EXPECT_THAT(redis::testing::test_client().scan_keys(access_->key("stats") + ":*"), ::testing::IsEmpty());
}

TEST_F(CollectorTest, WorkerValuesComeFromTheProcessAndItsSources) {
  std::uint64_t sent = 7;
  WorkerMetricsCollector collector(settings(), "srv1", 1,
                                   {.connections = [] { return std::size_t{0}; },
                                    .messages_sent = [&sent] { return sent; },
                                    .messages_received = [] { return std::uint64_t{0}; }});
  fetch(collector);
  cycle(collector, 4102444800000);
  sent = 10;
  fetch(collector);
  cycle(collector, 4102444805000);
  const auto one = [&](const std::string& id) { return samples(id, kWorker1); };
  ASSERT_EQ(one("worker:avg_mem_allocated").size(), 2u);
  EXPECT_GT(one("worker:avg_mem_allocated")[0].second, 1e6);
  EXPECT_GE(one("worker:avg_thread_number")[0].second, 1);
  EXPECT_GE(one("worker:avg_filehandle_number")[0].second, 3);
  // No open connection: no sample. Each cycle gets the bus counters' growth since the last.
  EXPECT_EQ(one("worker:avg_connection_number"), Samples{});
  EXPECT_EQ(one("worker:sum_messagebus_messages_sent"), (Samples{{4102444800000, 7}, {4102444805000, 3}}));
  EXPECT_EQ(one("worker:sum_messagebus_messages_received"), (Samples{{4102444800000, 0}, {4102444805000, 0}}));
}

TEST_F(CollectorTest, NodeValuesComeFromTheInterfaceCountersAndRedis) {
  kelm::testing::TempDir root;
  const auto stats = root.path() / "sys/class/net/eth0/statistics";
  std::filesystem::create_directories(stats);
  std::filesystem::create_directories(root.path() / "sys/class/net/lo");
  const auto counters = [&](std::uint64_t tx, std::uint64_t rx) {
    std::ofstream(stats / "tx_bytes") << tx << "\n";
    std::ofstream(stats / "rx_bytes") << rx << "\n";
  };
  kelm::utils::set_fixed_path_root(root.path().string());
  counters(5000000000, 100);
  NodeMetricsCollector collector(settings(), "srv1");
  fetch(collector);
  cycle(collector, 4102444800000);
  counters(5000000010, 300);
  fetch(collector);
  cycle(collector, 4102444805000);
  const MetricValues node = {{"node_name", "srv1"}};
  // The first cycle only takes the baselines: a 0, then the difference in bits.
  EXPECT_EQ(samples("node:sum_network_bits_sent", node), (Samples{{4102444800000, 0}, {4102444805000, 80}}));
  EXPECT_EQ(samples("node:sum_network_bits_received", node), (Samples{{4102444800000, 0}, {4102444805000, 1600}}));
  EXPECT_GE(samples("node:avg_redis_connections", node).at(0).second, 1);
  EXPECT_GT(samples("node:avg_redis_memory_used", node).at(0).second, 0);
  EXPECT_EQ(samples("node:avg_redis_cpu_time", node).size(), 1u);
  // No MySQL server is asked here: the continuous MySQL metrics get their zeros.
  EXPECT_EQ(samples("node:avg_mysql_processes", node).size(), 2u);
}

// On a configuration server the node collector reads the running statements of the daemon's
// database user and the growth of the query count; a server it cannot reach gives zeros.
TEST_F(CollectorTest, TheNodeCollectorReadsTheDatabaseFigures) {
  const char* url = std::getenv("VOZARERID_MYSQL_INTERNAL_URL");
  if (url == nullptr || *url == '\0') GTEST_SKIP() << "VOZARERID_MYSQL_INTERNAL_URL is not set";
  backend::mysql::MySQLSettings database;
  backend::mysql::apply_mysql_url(database, url);
  asio::thread_pool pool(1);
  NodeMetricsCollector collector(settings(), "srv1");
  collector.read_database(database, pool.get_executor());
  for (const std::int64_t at : {4102444800000, 4102444805000}) {
    fetch(collector);
    cycle(collector, at);
  }
  const MetricValues node = {{"node_name", "srv1"}};
  // The count's own statement is one of the user's running statements.
  const Samples processes = samples("node:avg_mysql_processes", node);
  ASSERT_EQ(processes.size(), 2u);
  EXPECT_GE(processes[0].second, 1);
  EXPECT_GE(processes[1].second, 1);
  // The first cycle only takes the server's query count as its baseline; the second counts at
  // least the statements of the first.
  const Samples queries = samples("node:avg_mysql_queries", node);
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_EQ(queries[0], (std::pair<std::int64_t, double>{4102444800000, 0}));
  EXPECT_GE(queries[1].second, 1);

  database.address = "127.0.0.1";
  database.port = redis::testing::free_port();
  NodeMetricsCollector refused(settings(), "srv2");
  refused.read_database(database, pool.get_executor());
  fetch(refused);
  cycle(refused, 4102444800000);
  const MetricValues other = {{"node_name", "srv2"}};
  EXPECT_EQ(samples("node:avg_mysql_processes", other), (Samples{{4102444800000, 0}}));
  EXPECT_EQ(samples("node:avg_mysql_queries", other), (Samples{{4102444800000, 0}}));
  pool.join();
}

TEST_F(CollectorTest, TheDepotCollectorCountsTheDepotsTransferSlots) {
  auto client = redis::testing::test_client();
  for (const char* slot : {"a", "b", "c"}) {
    client.command("SET", access_->key("slot") + ":depot1.example.org:product:client1:" + slot, "1", "EX", 60);
  }
  client.command("SET", access_->key("slot") + ":depot2.example.org:product:client1:x", "1", "EX", 60);
  DepotMetricsCollector collector(settings(), "depot1.example.org");
  fetch(collector);
  cycle(collector, 4102444800000);
  EXPECT_EQ(samples("depot:avg_product_data_transfer_slots", {{"depot_id", "depot1.example.org"}}),
            (Samples{{4102444800000, 3}}));
}

}  // namespace
}  // namespace vozarerid::metrics
