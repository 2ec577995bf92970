// The metrics of a running daemon: its manager writes the node's series and each worker its own,
// with the JSON-RPC requests it served, every few seconds into Redis.
#include <filesystem>
#include <regex>

#include "tests/daemon_fixture.hpp"

namespace vozarerid::e2e {
namespace {

using ::testing::HasSubstr;

TEST_F(DaemonLoginTest, NodeAndWorkerSeriesFillWhileTheDaemonServes) {
  set_workers(2);
  start_daemon({"--mysql-internal-url", mysql_url()});
  ASSERT_TRUE(wait_for_workers());
  for (int i = 0; i < 3; ++i) {
    const std::string head = request("admin", "/rpc",
                                     {"-u", "adminuser:admin-secret", "-H", "Content-Type: application/json",
                                      "--data-binary", R"({"id":1,"method":"host_getIdents","params":[]})"});
    EXPECT_THAT(head, HasSubstr("HTTP/1.1 200"));
    EXPECT_THAT(head, ::testing::ContainsRegex("Server-Timing: .*request_processing;dur=[0-9]+\\.000"));
  }
  const std::string stats = prefix_ + ":stats:";
  // Requests go to either worker; the summed counts of both hold the three calls.
  const auto requests_counted = [&] {
    double total = 0;
    for (const char* worker : {"1", "2"}) {
      const std::string members =
          redis({"ZRANGE", stats + "worker:sum_jsonrpc_requests:e2e:" + worker, "0", "-1"});
      std::istringstream lines(members);
      for (std::string member; std::getline(lines, member);) {
        const std::size_t colon = member.find(':');
        if (colon != std::string::npos) total += std::stod(member.substr(colon + 1));
      }
    }
    return total;
  };
  const auto deadline = std::chrono::steady_clock::now() + 40s;
  while (requests_counted() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(500ms);
  EXPECT_EQ(requests_counted(), 3) << redis({"KEYS", stats + "*"});
  // The HTTP requests of both workers arrive in their series too.
  EXPECT_EQ(redis({"EXISTS", stats + "worker:avg_http_request_duration:e2e:1", stats + "worker:avg_http_request_duration:e2e:2"}),
            "2\n");
  EXPECT_EQ(redis({"EXISTS", stats + "node:avg_redis_connections:e2e"}), "1\n");
  EXPECT_EQ(redis({"HGET", stats + "worker:avg_mem_allocated:e2e:1:labels", "worker_num"}), "1\n");
  // The configuration server's node reads its database: the count of running statements holds at
  // least the collector's own.
  const auto database_read = [&] {
    std::istringstream lines(redis({"ZRANGE", stats + "node:avg_mysql_processes:e2e", "0", "-1"}));
    for (std::string member; std::getline(lines, member);) {
      const std::size_t colon = member.find(':');
      if (colon != std::string::npos && std::stod(member.substr(colon + 1)) >= 1) return true;
    }
    return false;
  };
  while (!database_read() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(database_read()) << redis({"ZRANGE", stats + "node:avg_mysql_processes:e2e", "0", "-1"});
  daemon_->send_signal(SIGINT);
  EXPECT_EQ(daemon_->wait_for(kelm::system::Seconds(30)), 0) << log();
}

// Renaming a depot through the daemon prepares the metric series of the depots under their ids
// then, and those of this node's workers: each raw series gets its minute, hour and day rules.
TEST_F(DaemonLoginTest, RenamingADepotPreparesTheMetricSeries) {
  (void)backend_->registry().call(vozarerid::backend::acl::CallContext::internal(), "host_insertObject",
                                  {kelm::types::Value(kelm::types::Map{{"type", "KelmDepotserver"}, {"id", "depot1.example.org"}})});
  // Every configured worker's series, not only the first's.
  set_workers(2);
  start_daemon({"--mysql-internal-url", mysql_url()});
  ASSERT_TRUE(wait_for_workers());
  const std::string head = request(
      "admin", "/rpc",
      {"-u", "adminuser:admin-secret", "-H", "Content-Type: application/json", "--data-binary",
       R"({"id":1,"method":"host_renameKelmDepotserver","params":["depot1.example.org","depot2.example.org"]})"});
  EXPECT_THAT(head, HasSubstr("HTTP/1.1 200"));
  const std::string stats = prefix_ + ":stats:";
  const auto rule = [&](const std::string& series, const std::string& companion) {
    return redis({"HGET", stats + series + ":settings", "rule:" + stats + series + ":" + companion});
  };
  EXPECT_EQ(rule("depot:avg_product_data_transfer_slots:depot2.example.org", "minute"), "60000 avg\n") << log();
  EXPECT_EQ(rule("depot:avg_product_data_transfer_slots:depot2.example.org", "day"), "86400000 avg\n");
  EXPECT_EQ(redis({"EXISTS", stats + "depot:avg_product_data_transfer_slots:depot1.example.org:settings"}), "0\n");
  EXPECT_EQ(rule("worker:avg_http_request_duration:e2e:2", "hour"), "3600000 avg\n");
  EXPECT_EQ(rule("node:avg_load:e2e", "minute"), "60000 avg\n");
  daemon_->send_signal(SIGINT);
  EXPECT_EQ(daemon_->wait_for(kelm::system::Seconds(30)), 0) << log();
}

// The daemon's metric series lost in Redis (a flush, a restart without its data): the collectors'
// next cycles make the raw series and their downsampling rules again.
TEST_F(DaemonTest, LostMetricSeriesGetTheirDownsamplingRulesAgain) {
  start_daemon();
  ASSERT_TRUE(wait_for_workers());
  const std::string stats = prefix_ + ":stats:";
  const auto rule = [&](const std::string& series, const std::string& companion) {
    return redis({"HGET", stats + series + ":settings", "rule:" + stats + series + ":" + companion});
  };
  const auto wait_for_rules = [&] {
    const auto deadline = std::chrono::steady_clock::now() + 40s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (rule("node:avg_load:e2e", "minute") == "60000 avg\n" &&
          rule("worker:avg_mem_allocated:e2e:1", "hour") == "3600000 avg\n") {
        return true;
      }
      std::this_thread::sleep_for(500ms);
    }
    return false;
  };
  ASSERT_TRUE(wait_for_rules()) << redis({"KEYS", stats + "*"});
  // Every key of the daemon's series at once, and none of another prefix.
  std::vector<std::string> del = {"DEL"};
  std::istringstream keys(redis({"--scan", "--pattern", stats + "*"}));
  for (std::string key; std::getline(keys, key);) del.push_back(key);
  ASSERT_GT(del.size(), 1u);
  (void)redis(del);
  EXPECT_EQ(rule("node:avg_load:e2e", "minute"), "\n");
  EXPECT_TRUE(wait_for_rules()) << redis({"KEYS", stats + "*"}) << log();
  EXPECT_TRUE(wait_for_log("was missing, making its downsampling rules again"));
  daemon_->send_signal(SIGINT);
  EXPECT_EQ(daemon_->wait_for(kelm::system::Seconds(30)), 0) << log();
}

// With the call profiler on, a request through the daemon leaves its call tree as a Callgrind
// file named by the request's id, and its table in the log.
TEST_F(DaemonLoginTest, TheCallProfilerWritesTheProfileOfARequest) {
  start_daemon({"--mysql-internal-url", mysql_url(), "--profiler", "call-profiler"});
  ASSERT_TRUE(wait_for_workers());
  const std::string head = request("admin", "/rpc",
                                   {"-u", "adminuser:admin-secret", "-H", "Content-Type: application/json",
                                    "--data-binary", R"({"id":1,"method":"host_getIdents","params":[]})"});
  EXPECT_THAT(head, HasSubstr("HTTP/1.1 200"));
  ASSERT_TRUE(wait_for_log(" - 192.0.2.50 - POST /rpc")) << log();
  // The table's lines follow the heading one by one.
  ASSERT_TRUE(wait_for_log("| host_getIdents ")) << log();
  const std::string text = log();
  std::smatch heading;
  ASSERT_TRUE(std::regex_search(text, heading, std::regex("([0-9]+) - 192\\.0\\.2\\.50 - POST /rpc")));
  const std::filesystem::path file = "/tmp/callgrind.out.vozarerid-call-profiler-" + heading[1].str();
  EXPECT_THAT(text, ::testing::ContainsRegex("module +\\| function +\\| calls \\| total time \\| nosub time"));
  // One attempt, or two where the read outran its share of the worker's loop (a slow build) and
  // ran again on the pool: the profile counts the time of both.
  EXPECT_THAT(text, ::testing::ContainsRegex("server/jsonrpc/jsonrpc.cpp +\\| host_getIdents +\\|     [12] \\|   [0-9.]+ \\|"));
  ASSERT_TRUE(std::filesystem::exists(file)) << text;
  const auto annotated = kelm::system::execute({"callgrind_annotate", "--inclusive=yes", file.string()},
                                               kelm::system::AllowedExitCodes::any(), kelm::system::Seconds(30));
  std::filesystem::remove(file);
  EXPECT_EQ(annotated.exit_code, 0) << annotated.standard_error;
  EXPECT_THAT(annotated.standard_output, HasSubstr("server/jsonrpc/jsonrpc.cpp:host_getIdents"));
  EXPECT_THAT(annotated.standard_output, HasSubstr("POST /rpc"));
  daemon_->send_signal(SIGINT);
  EXPECT_EQ(daemon_->wait_for(kelm::system::Seconds(30)), 0) << log();
}

// The status page answers without login, with the certificates' days from the daemon's own files.
TEST_F(DaemonTest, TheStatusPageAnswersWithoutLogin) {
  start_daemon();
  ASSERT_TRUE(wait_for_workers());
  const auto overview = https_get("/status/");
  EXPECT_EQ(overview.exit_code, 0) << overview.standard_error;
  EXPECT_THAT(overview.standard_output, ::testing::StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(overview.standard_output, ::testing::HasSubstr("\r\n\r\nstatus: ok\nversion: "));
  EXPECT_THAT(overview.standard_output, ::testing::HasSubstr("\nnode: e2e\n"));
  EXPECT_THAT(overview.standard_output, ::testing::ContainsRegex("\nssl-ca-valid-days: [0-9]+\nssl-cert-valid-days: [0-9]+\n$"));
  EXPECT_THAT(https_get("/status/short").standard_output, ::testing::EndsWith("\r\n\r\nstatus: ok\n"));
  daemon_->send_signal(SIGINT);
  EXPECT_EQ(daemon_->wait_for(kelm::system::Seconds(30)), 0) << log();
}

}  // namespace
}  // namespace vozarerid::e2e
