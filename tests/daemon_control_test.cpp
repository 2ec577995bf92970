// The daemon's control against a running manager: force-stop, repeated stop signals, a start beside
// a running manager, and a start while Redis is not reachable. What is checked is the manager's
// behaviour: exit codes, the log lines of its stop, and that no worker process is left.
#include "tests/daemon_fixture.hpp"

namespace {

using vozarerid::e2e::DaemonTest;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::Not;

using vozarerid::e2e::process_ended;

class DaemonControlTest : public DaemonTest {
 protected:
  // Starts the daemon and returns its workers' process ids once they serve.
  std::vector<pid_t> start_serving(const std::vector<std::string>& extra = {}) {
    start_daemon(extra);
    if (!wait_for_workers()) return {};
    return worker_pids();
  }

  // The daemon has ended with exit code 0 and left no worker process. Workers that ended by
  // themselves took their records along (a killed one cannot: its record expires).
  void expect_clean_end(const std::vector<pid_t>& workers, bool records_gone = true) {
    EXPECT_EQ(daemon_->wait_for(kelm::system::Seconds(60)), 0) << log();
    for (const pid_t pid : workers) EXPECT_TRUE(process_ended(pid)) << "worker " << pid << " is left";
    if (records_gone) {
      EXPECT_EQ(redis({"KEYS", prefix_ + ":state:workers:*"}), "\n");
    }
  }

  // The control action, with its notices on standard error.
  kelm::system::ProcessOutput control(const std::string& action) {
    return run({action, "--log-level-stderr", "6"});
  }

  std::string manager_pid_text() const { return "pid: " + std::to_string(daemon_->pid()) + ","; }
};

TEST_F(DaemonControlTest, ForceStopEndsALiveManager) {
  set_workers(2);
  const auto workers = start_serving();
  ASSERT_EQ(workers.size(), 2u) << log();

  const auto output = control("force-stop");
  EXPECT_EQ(output.exit_code, 0) << output.standard_error;
  EXPECT_THAT(output.standard_error,
              HasSubstr("Sending signal SIGINT to kelmconfd manager process (" + manager_pid_text()));
  // A manager that takes longer than the five checks gets the signal once more.
  EXPECT_THAT(output.standard_error, AnyOf(HasSubstr("Vozarerid manager process terminated"),
                                           HasSubstr("Resending signal SIGINT to kelmconfd manager process")));
  expect_clean_end(workers);
  EXPECT_THAT(log(), HasSubstr("Stopping all workers (force="));
}

TEST_F(DaemonControlTest, ForceStopResendsToAManagerStillStoppingAndForcesIt) {
  // A worker that cannot take signals holds up the graceful stop: its shutdown state is never
  // accomplished and it does not end on SIGTERM.
  set_workers(2);
  const auto workers = start_serving({"--worker-stop-timeout", "3"});
  ASSERT_EQ(workers.size(), 2u) << log();
  ::kill(workers.front(), SIGSTOP);

  const auto output = control("force-stop");
  EXPECT_EQ(output.exit_code, 0) << output.standard_error;
  EXPECT_THAT(output.standard_error, Not(HasSubstr("Vozarerid manager process terminated")));
  EXPECT_THAT(output.standard_error,
              HasSubstr("Resending signal SIGINT to kelmconfd manager process (" + manager_pid_text()));
  expect_clean_end(workers, false);

  // The second signal forced the stop while the first still waited for the shutdown state, and
  // the held-up worker was killed once the stop time-out had passed.
  const std::string text = log();
  EXPECT_THAT(text, HasSubstr("Manager stopping force=True"));
  EXPECT_THAT(text, Not(HasSubstr("Manager stopping force=False")));
  EXPECT_THAT(text, Not(HasSubstr("Timeout while setting app state to shutdown")));
  EXPECT_THAT(text, HasSubstr("Timed out after 3 seconds while waiting for worker " + std::to_string(workers.front()) +
                              " to stop, stopping worker process (SIGKILL)"));
}

TEST_F(DaemonControlTest, ThirdStopSignalIsIgnored) {
  set_workers(2);
  const auto workers = start_serving({"--worker-stop-timeout", "5"});
  ASSERT_EQ(workers.size(), 2u) << log();
  // The held-up worker keeps the manager stopping until the third signal has arrived.
  ::kill(workers.front(), SIGSTOP);
  const std::string received = "received signal " + std::to_string(SIGTERM);

  daemon_->send_signal(SIGTERM);
  ASSERT_TRUE(wait_for_log(received, 1));
  daemon_->send_signal(SIGTERM);
  ASSERT_TRUE(wait_for_log("Stopping all workers (force=True)"));
  daemon_->send_signal(SIGTERM);
  ASSERT_TRUE(wait_for_log(received, 3));
  expect_clean_end(workers, false);

  // One forced stop: each worker got SIGTERM from it (twice, a second apart) and no further stop
  // followed the third signal.
  EXPECT_EQ(count_in_log("Manager stopping force=True"), 1u);
  EXPECT_EQ(count_in_log("Stopping all workers (force=True)"), 1u);
  EXPECT_EQ(count_in_log("Manager stopping force="), 1u);
  for (const char* id : {"e2e:1", "e2e:2"}) {
    EXPECT_EQ(count_in_log(std::string("Stopping Worker(id='") + id), 1u) << id;
  }
}

TEST_F(DaemonControlTest, CheckRunningFalseStartsBesideARunningManager) {
  const auto workers = start_serving();
  ASSERT_EQ(workers.size(), 1u) << log();

  // A second configuration server of its own port, Redis prefix and node name.
  const int second_port = free_local_port();
  kelm::system::ProcessOptions options;
  options.args = daemon_args({"--check-running", "false", "--port", std::to_string(second_port), "--redis-prefix",
                              prefix_ + "-second", "--node-name", "second"});
  options.args.insert(options.args.begin(), binary_.string());
  options.env = environment();
  options.stdin_mode = kelm::system::Stdio::null;
  options.stdout_mode = kelm::system::Stdio::null;
  options.stderr_mode = kelm::system::Stdio::null;
  kelm::system::Popen second(std::move(options));

  const auto serves = [&] {
    return kelm::system::execute({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--cacert",
                                  (dir_.path() / "ssl" / "ca-cert.pem").string(),
                                  fmt::format("https://localhost:{}/", second_port)},
                                 kelm::system::AllowedExitCodes::any(), kelm::system::Seconds(30))
               .standard_output == "307";
  };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!serves() && !second.poll() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(serves()) << "the second daemon does not serve; exit: " << second.poll().value_or(-1000);
  EXPECT_EQ(redis({"HGET", prefix_ + "-second:state:workers:second:1", "worker_num"}), "1\n");

  second.send_signal(SIGTERM);
  EXPECT_EQ(second.wait_for(kelm::system::Seconds(60)), 0);
  // The first daemon serves on, untouched.
  EXPECT_EQ(https_get("/").exit_code, 0);
  EXPECT_FALSE(daemon_->poll().has_value());
  daemon_->send_signal(SIGTERM);
  expect_clean_end(workers);
}

// The control commands reach the manager of their own installation (its port and configuration
// file) alone: a stop for a second installation stops that one and leaves the first serving, and
// one for an installation without a running manager says so and fails.
TEST_F(DaemonControlTest, ControlCommandsReachTheManagerOfTheirOwnInstallation) {
  const auto workers = start_serving();
  ASSERT_EQ(workers.size(), 1u) << log();

  const int second_port = free_local_port();
  const fs::path second_config = dir_.path() / "second.conf";
  fs::copy_file(dir_.path() / "vozarerid.conf", second_config);
  kelm::system::Environment second_environment = environment();
  second_environment["VOZARERID_CONFIG_FILE"] = second_config.string();
  const auto second_control = [&](const std::string& action) {
    kelm::system::ProcessOptions options;
    options.args = {binary_.string(), action, "--port", std::to_string(second_port), "--log-level-stderr", "6"};
    options.env = second_environment;
    options.stdin_mode = kelm::system::Stdio::null;
    options.stdout_mode = kelm::system::Stdio::pipe;
    options.stderr_mode = kelm::system::Stdio::pipe;
    kelm::system::Popen process(std::move(options));
    return process.communicate({}, kelm::system::Seconds(60));
  };

  // No manager of the second installation runs yet.
  const auto none = second_control("stop");
  EXPECT_EQ(none.exit_code, 1) << none.standard_error;
  EXPECT_THAT(none.standard_error, HasSubstr("No running kelmconfd manager process found"));
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(daemon_->poll().has_value()) << "the first daemon was stopped:\n" << log();

  kelm::system::ProcessOptions options;
  options.args = daemon_args({"--port", std::to_string(second_port), "--redis-prefix", prefix_ + "-second",
                              "--node-name", "second"});
  options.args.insert(options.args.begin(), binary_.string());
  options.env = second_environment;
  options.stdin_mode = kelm::system::Stdio::null;
  options.stdout_mode = kelm::system::Stdio::null;
  options.stderr_mode = kelm::system::Stdio::null;
  kelm::system::Popen second(std::move(options));
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (redis({"HGET", prefix_ + "-second:state:workers:second:1", "worker_num"}) != "1\n" && !second.poll() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_FALSE(second.poll().has_value()) << "the second daemon ended";

  const auto stopped = second_control("stop");
  EXPECT_EQ(stopped.exit_code, 0) << stopped.standard_error;
  EXPECT_THAT(stopped.standard_error, HasSubstr("(pid: " + std::to_string(second.pid()) + ","));
  EXPECT_EQ(second.wait_for(kelm::system::Seconds(60)), 0);
  // The first daemon serves on, untouched.
  EXPECT_FALSE(daemon_->poll().has_value()) << log();
  EXPECT_EQ(https_get("/").exit_code, 0);
  const auto first = control("stop");
  EXPECT_EQ(first.exit_code, 0) << first.standard_error;
  EXPECT_THAT(first.standard_error, HasSubstr(manager_pid_text()));
  expect_clean_end(workers);
}

// A Redis server of the test's own on a loopback port, started late.
class LateRedis {
 public:
  LateRedis(int port, const fs::path& dir) {
    kelm::system::ProcessOptions options;
    options.args = {"redis-server", "--port", std::to_string(port), "--bind", "127.0.0.1", "--save", "",
                    "--appendonly", "no", "--dir", dir.string()};
    options.stdin_mode = kelm::system::Stdio::null;
    options.stdout_mode = kelm::system::Stdio::null;
    options.stderr_mode = kelm::system::Stdio::null;
    process_.emplace(std::move(options));
  }
  ~LateRedis() {
    if (process_ && !process_->poll()) process_->stop(kelm::system::Seconds(10));
  }

 private:
  std::optional<kelm::system::Popen> process_;
};

TEST_F(DaemonControlTest, StartWaitsForRedisAndGoesOnOnceItAnswers) {
  const int redis_port = free_local_port();
  start_daemon({"--redis-internal-url", fmt::format("redis://127.0.0.1:{}/0", redis_port)});
  // Several tries fail before the server is there; the start goes on trying.
  std::this_thread::sleep_for(6s);
  EXPECT_FALSE(daemon_->poll().has_value()) << log();
  EXPECT_THAT(log(), Not(HasSubstr("Manager starting")));
  LateRedis late(redis_port, dir_.path());

  ASSERT_TRUE(wait_for_workers());
  EXPECT_EQ(https_get("/").exit_code, 0);
  const auto workers = worker_pids();
  daemon_->send_signal(SIGTERM);
  EXPECT_EQ(daemon_->wait_for(kelm::system::Seconds(60)), 0) << log();
  for (const pid_t pid : workers) EXPECT_TRUE(process_ended(pid)) << "worker " << pid << " is left";
}

TEST_F(DaemonControlTest, StartGivesUpWhenRedisStaysDown) {
  // Held for the whole test: a port that is merely free now may be taken by a server of another
  // test during the 30 s of tries.
  const kelm::testing::RefusingLocalPort redis_port;
  ASSERT_NE(redis_port.port(), 0);
  const std::string url = fmt::format("redis://127.0.0.1:{}/0", redis_port.port());
  start_daemon({"--redis-internal-url", url});
  // The tries go on for 30 s; then the start fails with the error and the kind of it.
  const auto exit_code = daemon_->wait_for(kelm::system::Seconds(120));
  finish_log();
  EXPECT_EQ(exit_code, 1) << log();
  const std::string text = log();
  EXPECT_THAT(text, HasSubstr("vozarerid: Error connecting to " + url + ": Connection refused\n"));
  EXPECT_THAT(text, HasSubstr("RuntimeError: Error connecting to " + url));
  // Nothing after the test ran: no version line, no manager, no worker.
  EXPECT_THAT(text, Not(HasSubstr("starting on")));
  EXPECT_THAT(text, Not(HasSubstr("Manager starting")));
  EXPECT_THAT(text, Not(HasSubstr("New Worker(")));
}

}  // namespace
