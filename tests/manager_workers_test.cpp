// The manager and its workers: a worker killed again and again right after its restart is
// restarted each time, after a growing delay, and the node serves again; a new worker's record
// shows the application state "startup" until a state reaches it; workers end with a killed
// manager, and the workers of a new run follow its state, not the one an earlier run left.
#include "tests/daemon_fixture.hpp"

#include "server/appstate/app_state_manager.hpp"
#include "server/messagebus/redis_transport.hpp"
#include "server/redis/redis_access.hpp"

namespace {

using vozarerid::e2e::DaemonTest;
using vozarerid::e2e::DepotDaemonTest;
using vozarerid::e2e::process_ended;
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
  // One worker (the fixture's): while it is down the node serves nothing.
  // The manager's periods shortened: a 6 s start-up window, a check every second, restarts a second
  // apart and a first restart delay of a second (its doubling stays).
  start_daemon({}, {{"VOZARERID_MANAGER_PERIODS", "startup-window=6,check-interval=1,restart-gap=1,restart-delay=1"}});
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

// A worker that dies within the start-up window ends the daemon, which did not start: its exit code
// says so to whoever supervises it.
TEST_F(DaemonTest, AWorkerDyingInTheStartWindowEndsTheDaemonWithAnError) {
  start_daemon({}, {{"VOZARERID_MANAGER_PERIODS", "startup-window=60,check-interval=1"}});
  const std::string started = "New Worker(id='e2e:1' pid=";
  ASSERT_TRUE(wait_for_log(started));
  const pid_t pid = pid_after(log(), started, 1);
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
  const std::optional<int> exit_code = wait_for_daemon_exit(60s);
  ASSERT_TRUE(exit_code.has_value()) << log();
  EXPECT_NE(*exit_code, 0) << log();
  EXPECT_EQ(count_in_log("Failed to start workers: [Worker(id='e2e:1' pid=" + std::to_string(pid) + ")]"), 1u) << log();
}

TEST_F(DaemonTest, WorkersEndWithAKilledManagerAndANewDaemonStartsAfterThem) {
  set_workers(2);
  start_daemon();
  ASSERT_TRUE(wait_for_workers());
  const std::vector<pid_t> workers = worker_pids();
  ASSERT_EQ(workers.size(), 2u) << log();
  daemon_->send_signal(SIGKILL);
  ASSERT_TRUE(daemon_->wait_for(kelm::system::Seconds(30)));

  // A new daemon on the same port, started at once.
  kelm::system::ProcessOptions options;
  options.args = daemon_args({});
  options.args.insert(options.args.begin(), binary_.string());
  options.env = environment();
  options.stdin_mode = kelm::system::Stdio::null;
  options.stdout_mode = kelm::system::Stdio::null;
  options.stderr_mode = kelm::system::Stdio::pipe;
  kelm::system::Popen second(std::move(options));
  vozarerid::e2e::StderrLog second_log;
  second_log.start(second.stderr_fd());

  // Once the new daemon's workers serve, the old workers are gone: they ended with their manager,
  // and the new manager started its own only after them.
  const auto serving = [&] {
    const std::string text = second_log.text();
    std::size_t count = 0;
    for (auto at = text.find(") handling normal"); at != std::string::npos; at = text.find(") handling normal", at + 1)) {
      ++count;
    }
    return count >= 2;
  };
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  while (!serving() && !second.poll() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  const bool second_serves = serving();
  for (const pid_t pid : workers) EXPECT_TRUE(process_ended(pid)) << "worker " << pid << " outlived its manager";
  EXPECT_TRUE(second_serves) << "the second daemon does not serve; exit: " << second.poll().value_or(-1000) << "\n"
                             << second_log.text();
  if (second_serves) {
    EXPECT_TRUE(https_get("/").standard_output.starts_with("HTTP/1.1 307"));
  }
  vozarerid::e2e::stop_daemon_process(second, second_log, "the second daemon");
}

// The previous run's graceful stop left the state "shutdown", accomplished, and the state's lock
// is still held for a while, as by a process that ended holding it: the workers of the new run
// follow the state of this run, also a maintenance state set later.
TEST_F(DaemonTest, WorkersOfANewRunFollowItsStateNotTheOneAnEarlierRunLeft) {
  vozarerid::redis::RedisSettings settings;
  settings.internal_url = redis_url_;
  settings.prefix = prefix_;
  vozarerid::redis::set_redis_settings(settings);
  const vozarerid::redis::RedisAccess access(settings);
  vozarerid::appstate::store_app_state_in_redis(access, vozarerid::application::AppState::shutdown(true));
  redis({"SET", prefix_ + ":locks:app-state", "held-by-an-ended-process", "PX", "8000"});

  start_daemon({"--workers", "4"});
  ASSERT_TRUE(wait_for_workers(4));
  const auto workers_show = [&](const std::string& type) {
    for (const char* id : {"e2e:1", "e2e:2", "e2e:3", "e2e:4"}) {
      if (redis({"HGET", prefix_ + ":state:workers:" + id, "app_state"}) != type + "\n") return false;
    }
    return true;
  };
  vozarerid::appstate::AppStateManager setter(
      access, "e2e", vozarerid::appstate::bus_event_sender(vozarerid::messagebus::Transport(access)));
  setter.set_app_state(vozarerid::application::AppState::maintenance(), 0);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!workers_show("maintenance") && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(workers_show("maintenance")) << log();
  vozarerid::redis::reset_redis_pools();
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
