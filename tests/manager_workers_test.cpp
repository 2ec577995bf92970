// The manager and its workers: a worker killed again and again right after its restart is
// restarted each time, after a growing delay, and the node serves again; a new worker's record
// shows the application state "startup" until a state reaches it.
#include "tests/daemon_fixture.hpp"

namespace {

using vozarerid::e2e::DaemonTest;
using vozarerid::e2e::DepotDaemonTest;
using namespace std::chrono_literals;

// The pid in the `n`-th (from 1) line of the log holding `text` directly before it.
pid_t pid_after(const std::string& log, const std::string& text, std::size_t n) {
  std::size_t at = std::string::npos;
  for (std::size_t i = 0; i < n; ++i) {
    at = log.find(text, at == std::string::npos ? 0 : at + 1);
    if (at == std::string::npos) return 0;
  }
  return static_cast<pid_t>(std::stoi(log.substr(at + text.size())));
}

TEST_F(DaemonTest, FreshlyRestartedWorkerKilledTwiceIsRestartedAndServes) {
  // One worker: while it is down the node serves nothing.
  std::ofstream(dir_.path() / "vozarerid.conf") << "workers = 1\n";
  start_daemon();
  ASSERT_TRUE(wait_for_log("Startup completed, all workers running"));
  // A second start fails; its error comes with its kind.
  const auto second = run(daemon_args({"start"}));
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_TRUE(second.standard_error.starts_with("vozarerid: Vozarerid manager process already running (pid: "))
      << second.standard_error;
  EXPECT_NE(second.standard_error.find("\nRuntimeError: Vozarerid manager process already running (pid: "),
            std::string::npos)
      << second.standard_error;

  const std::string started = "New Worker(id='e2e:1' pid=";

  // A worker that has been running for a while crashes, then twice its successor is killed at
  // once after its start.
  for (std::size_t start = 1; start <= 3; ++start) {
    ASSERT_TRUE(wait_for_log(started, start, 40s));
    const pid_t pid = pid_after(log(), started, start);
    ASSERT_GT(pid, 0);
    ::kill(pid, start == 1 ? SIGSEGV : SIGKILL);
    // The crashing worker's last word: the stacks of its threads.
    if (start == 1) {
      ASSERT_TRUE(wait_for_log("Fatal error: Segmentation fault in process " + std::to_string(pid)));
    }
  }

  const auto deadline = std::chrono::steady_clock::now() + 30s;
  bool serving = false;
  while (!serving && std::chrono::steady_clock::now() < deadline) {
    serving = https_get("/").exit_code == 0;
    if (!serving) std::this_thread::sleep_for(500ms);
  }
  EXPECT_TRUE(serving) << log();
  EXPECT_GE(count_in_log(started), 4u);
  EXPECT_GE(count_in_log("Worker(id='e2e:1' pid=" + std::to_string(pid_after(log(), started, 3)) +
                         ") failed to start, restarting it in "),
            1u)
      << log();
}

// A depot server's manager drives no application state: its worker's record keeps "startup".
TEST_F(DepotDaemonTest, DepotWorkerRecordsTheStartupState) {
  start_daemon({"--mysql-internal-url", mysql_url()});
  ASSERT_TRUE(wait_for_workers());
  const std::string depot_id = "depot.example.org";
  DepotDaemon& depot = start_depot_daemon(depot_id, "fedcba9876543210fedcba9876543210", free_local_port());
  ASSERT_TRUE(wait_for_depot_log(depot, "Messagebus connection established, subscribing service:depot:" + depot_id +
                                            ":jsonrpc"))
      << log();
  EXPECT_EQ(redis({"HGET", prefix_ + "-" + depot_id + ":state:workers:depot:1", "app_state"}), "startup\n")
      << depot_log(depot);
}

}  // namespace
