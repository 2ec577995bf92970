// The metrics of a running daemon: its manager writes the node's series and each worker its own,
// with the JSON-RPC requests it served, every few seconds into Redis.
#include "tests/daemon_fixture.hpp"

namespace vozarerid::e2e {
namespace {

using ::testing::HasSubstr;

TEST_F(DaemonLoginTest, NodeAndWorkerSeriesFillWhileTheDaemonServes) {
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
