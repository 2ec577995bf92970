/*
 * Checks the registry against the catalogue it fills itself from, with no Redis involved: which
 * metrics it holds and in which order, how a metric turns variables into keys and names and back,
 * how lookups settle on one metric, and what registering a known id does. Each test builds its own
 * registry, so disabling or replacing a metric in one does not reach another. The sizes and the
 * first and last ids are tied to the catalogue, so adding, removing or moving an entry there means
 * adjusting them here.
 */
#include "server/metrics/metrics_registry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/exceptions/errors.hpp"

namespace vozarerid::metrics {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::vector<std::string> ids_of(const std::vector<std::shared_ptr<const Metric>>& metrics) {
  std::vector<std::string> ids;
  for (const auto& metric : metrics) ids.push_back(metric->id());
  return ids;
}

TEST(MetricsRegistryTest, DisabledMetricsAreLeftOutAndKindsSelectInCatalogueOrder) {
  const MetricsRegistry all("vozarerid:stats");
  EXPECT_EQ(all.get_metrics().size(), 23u);
  EXPECT_EQ(all.get_metrics({MetricKind::worker}).size(), 14u);
  // The 8 node metrics and the single depot metric make 9, with the depot's at the end as in the
  // catalogue.
  const auto node_and_depot = ids_of(all.get_metrics({MetricKind::node, MetricKind::depot}));
  ASSERT_EQ(node_and_depot.size(), 9u);
  EXPECT_EQ(node_and_depot.front(), "node:avg_load");
  EXPECT_EQ(node_and_depot.back(), "depot:avg_product_data_transfer_slots");

  // Disabling the first entry leaves 22 and moves the catalogue's second id to the front, while
  // the last id stays.
  const MetricsRegistry registry("vozarerid:stats", {"node:avg_load"});
  EXPECT_EQ(registry.get_metrics().size(), 22u);
  EXPECT_EQ(registry.get_metric_ids().front(), "node:sum_network_bits_sent");
  EXPECT_EQ(registry.get_metric_ids().back(), "depot:avg_product_data_transfer_slots");
  // Caught by hand because the message is checked as well; FAIL() covers a lookup that returns.
  try {
    (void)registry.get_metric_by_id("node:avg_load");
    FAIL() << "a disabled metric was found";
  } catch (const kelm::exceptions::ValueError& error) {
    EXPECT_STREQ(error.what(), "Metric with id 'node:avg_load' not found");
  }
}

TEST(MetricsRegistryTest, KeysAndNamesConvertBothWays) {
  const MetricsRegistry registry("vozarerid:stats");
  const Metric& cpu = registry.get_metric_by_id("worker:avg_cpu_percent");
  // Values follow the prefix in the order node_name, worker_num, each after a colon.
  EXPECT_EQ(cpu.get_redis_key({{"node_name", "srv1"}, {"worker_num", "2"}}), "vozarerid:stats:worker:avg_cpu_percent:srv1:2");
  EXPECT_EQ(cpu.get_redis_key(), "vozarerid:stats:worker:avg_cpu_percent");
  EXPECT_EQ(cpu.redis_key(), "vozarerid:stats:worker:avg_cpu_percent:{node_name}:{worker_num}");
  EXPECT_EQ(cpu.get_vars_by_redis_key("vozarerid:stats:worker:avg_cpu_percent:srv1:2"),
            (MetricValues{{"node_name", "srv1"}, {"worker_num", "2"}}));
  EXPECT_EQ(cpu.get_name_by_redis_key("vozarerid:stats:worker:avg_cpu_percent:srv1:2"),
            "Average CPU usage of worker 2 on srv1");
  // Dots are allowed in a node name but spaces are not, so "two words" below leaves the name
  // unparsed and raises.
  EXPECT_EQ(cpu.get_vars_by_name("Average CPU usage of worker 2 on srv1.example.org"),
            (MetricValues{{"node_name", "srv1.example.org"}, {"worker_num", "2"}}));
  EXPECT_THROW((void)cpu.get_vars_by_name("Average CPU usage of worker 2 on two words"), kelm::exceptions::ValueError);

  const Metric& slots = registry.get_metric_by_id("depot:avg_product_data_transfer_slots");
  EXPECT_EQ(slots.get_redis_key({{"depot_id", "depot1.example.org"}}),
            "vozarerid:stats:depot:avg_product_data_transfer_slots:depot1.example.org");
  // The literal part of a name matches only itself, characters of regular expressions included.
  const NodeMetric dotted(MetricDefinition{.id = "node:x", .name = "Load (1.0) of {node_name}"});
  EXPECT_TRUE(dotted.matches_name("Load (1.0) of srv1"));
  EXPECT_FALSE(dotted.matches_name("Load (1x0) of srv1"));
}

TEST(MetricsRegistryTest, LookupsByNameAndKeyFindTheRightMetric) {
  const MetricsRegistry registry("vozarerid:stats");
  struct Case {
    std::string key;
    std::string id;  // empty: none
  };
  // The first key has a companion suffix after its values and the third is a bare prefix; both
  // resolve. The fourth starts with a metric's prefix but continues with "x" instead of a colon,
  // and the fifth has another stats key, so neither may match.
  const std::vector<Case> cases = {
      {"vozarerid:stats:worker:avg_http_request_bytes:srv1:1:minute", "worker:avg_http_request_bytes"},
      {"vozarerid:stats:worker:avg_http_request_duration:srv1:1", "worker:avg_http_request_duration"},
      {"vozarerid:stats:node:avg_load", "node:avg_load"},
      {"vozarerid:stats:worker:avg_http_request_bytesx:srv1:1", ""},
      {"other:stats:node:avg_load:srv1", ""},
  };
  for (const auto& c : cases) {
    if (c.id.empty()) {
      EXPECT_THROW((void)registry.get_metric_by_redis_key(c.key), kelm::exceptions::ValueError) << c.key;
    } else {
      EXPECT_EQ(registry.get_metric_by_redis_key(c.key).id(), c.id) << c.key;
    }
  }
  EXPECT_EQ(registry.get_metric_by_name("Average threads of worker 3 on srv1").id(), "worker:avg_thread_number");
  // The worker number is left out, so the pattern cannot cover the whole name.
  try {
    (void)registry.get_metric_by_name("Average threads of worker on srv1");
    FAIL();
  } catch (const kelm::exceptions::ValueError& error) {
    EXPECT_STREQ(error.what(), "Metric with name 'Average threads of worker on srv1' not found");
  }
}

TEST(MetricsRegistryTest, ARegisteredMetricReplacesOneOfItsIdInPlace) {
  MetricsRegistry registry("p:stats");
  // The retention of 1000 tells the new metric from the catalogue's. No key prefix is set here, so
  // the one expected below must come from the registry's stats key and the id.
  MetricDefinition definition{.id = "node:avg_load", .name = "Load of {node_name}", .retention = 1000};
  registry.register_metric(std::make_shared<NodeMetric>(definition));
  EXPECT_EQ(registry.get_metric_ids().front(), "node:avg_load");
  EXPECT_EQ(registry.get_metric_by_id("node:avg_load").retention(), 1000);
  EXPECT_EQ(registry.get_metric_by_id("node:avg_load").redis_key_prefix(), "p:stats:node:avg_load");
  EXPECT_EQ(registry.get_metric_by_id("node:avg_load").downsampling().size(), 3u);
  // A node metric's name may not use the depot's variable; construction itself refuses it.
  EXPECT_THROW(NodeMetric(MetricDefinition{.id = "node:x", .name = "X of {depot_id}"}), std::logic_error);
}

}  // namespace
}  // namespace vozarerid::metrics
