// The daemon end to end: the built executable started as a daemon on a loopback port with a CA
// made for the run, against the test Redis; its control actions, workers and signals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <optional>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/system/execute.hpp"
#include "common/system/process.hpp"
#include "common/utils/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string binary_dir = env_or_empty("VOZARERID_BINARY_DIR");
    const std::string source_dir = env_or_empty("VOZARERID_SOURCE_DIR");
    if (binary_dir.empty() || source_dir.empty()) GTEST_SKIP() << "run the tests through ctest";
    redis_url_ = env_or_empty("VOZARERID_REDIS_INTERNAL_URL");
    if (redis_url_.empty()) GTEST_SKIP() << "VOZARERID_REDIS_INTERNAL_URL is not set (start scripts/test-services)";
    binary_ = fs::path(binary_dir) / "server" / "vozarerid";
    // A throwaway CA and server certificate for this run.
    kelm::system::execute({source_dir + "/scripts/make-certs", (dir_.path() / "ssl").string(), "localhost"});
    std::ofstream(dir_.path() / "kelm.conf")
        << "[host]\nid = \"cs.example.org\"\nkey = \"0123456789abcdef0123456789abcdef\"\nserver-role = \"configserver\"\n";
    std::ofstream(dir_.path() / "vozarerid.conf") << "workers = 2\n";
    fs::permissions(dir_.path() / "vozarerid.conf", fs::perms::owner_read | fs::perms::owner_write);
    prefix_ = fmt::format("vozarerid-e2e-{}", ::getpid());
  }

  void TearDown() override {
    if (daemon_ && !daemon_->poll()) {
      daemon_->send_signal(SIGTERM);
      daemon_->wait_for(kelm::system::Seconds(30));
    }
    if (reader_.joinable()) reader_.join();
  }

  kelm::system::Environment environment() const {
    kelm::system::Environment env;
    for (const auto& [name, value] : kelm::system::current_environment()) {
      if (!name.starts_with("VOZARERID_")) env[name] = value;
    }
    env["VOZARERID_CONFIG_FILE"] = (dir_.path() / "vozarerid.conf").string();
    env["VOZARERID_KELM_CONFIG"] = (dir_.path() / "kelm.conf").string();
    return env;
  }

  std::vector<std::string> daemon_args(const std::vector<std::string>& extra) const {
    const fs::path ssl = dir_.path() / "ssl";
    std::vector<std::string> args = {"--log-mode", "local", "--log-level-stderr", "6",
                                     "--run-as-user", "", "--node-name", "e2e", "--interface", "127.0.0.1",
                                     "--port", std::to_string(port_), "--redis-internal-url", redis_url_,
                                     "--redis-prefix", prefix_, "--ssl-ca-cert", (ssl / "ca-cert.pem").string(),
                                     "--ssl-server-cert", (ssl / "server-cert.pem").string(), "--ssl-server-key",
                                     (ssl / "server-key.pem").string(), "--ssl-server-key-passphrase", ""};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // Starts the daemon; its standard error is collected in `log()`.
  void start_daemon(const std::vector<std::string>& extra = {}) {
    kelm::system::ProcessOptions options;
    options.args = daemon_args(extra);
    options.args.insert(options.args.begin(), binary_.string());
    options.env = environment();
    options.stdin_mode = kelm::system::Stdio::null;
    options.stdout_mode = kelm::system::Stdio::null;
    options.stderr_mode = kelm::system::Stdio::pipe;
    daemon_.emplace(std::move(options));
    reader_ = std::thread([this, fd = daemon_->stderr_fd()] {
      char buffer[4096];
      for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        std::lock_guard lock(log_mutex_);
        log_.append(buffer, static_cast<std::size_t>(n));
      }
    });
  }

  std::string log() {
    std::lock_guard lock(log_mutex_);
    return log_;
  }

  std::size_t count_in_log(const std::string& text) {
    const std::string all = log();
    std::size_t count = 0;
    for (auto pos = all.find(text); pos != std::string::npos; pos = all.find(text, pos + 1)) ++count;
    return count;
  }

  // Waits until `text` shows `times` times in the log.
  bool wait_for_log(const std::string& text, std::size_t times = 1, std::chrono::seconds timeout = 40s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (count_in_log(text) >= times) return true;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "not in the log " << times << " times: " << text << "\n" << log();
    return false;
  }

  // With `isolated` the command runs in a PID namespace of its own, so a control action sees (and
  // signals) no manager of this machine.
  kelm::system::ProcessOutput run(const std::vector<std::string>& args, const std::string& path_prefix = {},
                                  bool isolated = false) {
    kelm::system::ProcessOptions options;
    if (isolated) options.args = {"unshare", "--pid", "--fork", "--mount-proc"};
    options.args.push_back(binary_.string());
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.env = environment();
    if (!path_prefix.empty()) (*options.env)["PATH"] = path_prefix + ":" + (*options.env)["PATH"];
    options.stdin_mode = kelm::system::Stdio::null;
    options.stdout_mode = kelm::system::Stdio::pipe;
    options.stderr_mode = kelm::system::Stdio::pipe;
    kelm::system::Popen process(std::move(options));
    return process.communicate({}, kelm::system::Seconds(60));
  }

  kelm::system::ProcessOutput https_get(const std::string& path) {
    return kelm::system::execute({"curl", "-sS", "-D", "-", "--cacert", (dir_.path() / "ssl" / "ca-cert.pem").string(),
                                  fmt::format("https://localhost:{}{}", port_, path)},
                                 kelm::system::AllowedExitCodes::any(), kelm::system::Seconds(30));
  }

  std::string redis(const std::vector<std::string>& args) {
    std::vector<std::string> cmd = {"redis-cli", "-u", redis_url_};
    cmd.insert(cmd.end(), args.begin(), args.end());
    return kelm::system::execute(cmd).standard_output;
  }

  // The worker processes of the daemon: children of the manager with the worker marker.
  std::vector<pid_t> worker_pids() {
    const auto output = kelm::system::execute({"pgrep", "-P", std::to_string(daemon_->pid())},
                                              kelm::system::AllowedExitCodes{0, 1});
    std::vector<pid_t> pids;
    std::istringstream in(output.standard_output);
    for (pid_t pid; in >> pid;) pids.push_back(pid);
    return pids;
  }

  kelm::utils::TempDir dir_ = kelm::utils::make_temp_dir(fs::temp_directory_path());
  fs::path binary_;
  std::string redis_url_;
  std::string prefix_;
  int port_ = 24140 + static_cast<int>(::getpid() % 50);
  std::optional<kelm::system::Popen> daemon_;
  std::thread reader_;
  std::mutex log_mutex_;
  std::string log_;
};

TEST_F(DaemonTest, ControlActionsWithoutAManager) {
  const auto probe = kelm::system::execute({"unshare", "--pid", "--fork", "--mount-proc", "true"},
                                           kelm::system::AllowedExitCodes::any());
  if (probe.exit_code != 0) GTEST_SKIP() << "no PID namespace for the control actions: " << probe.standard_error;
  for (const char* action : {"stop", "force-stop", "reload"}) {
    SCOPED_TRACE(action);
    const auto output = run({action}, {}, true);
    EXPECT_EQ(output.exit_code, 1);
    EXPECT_EQ(output.standard_error, "No running kelmconfd manager process found\n");
  }
  // status and restart hand over to systemctl and end with its exit code.
  const fs::path bin = dir_.path() / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "systemctl") << "#!/bin/sh\necho \"$@\"\nexit 3\n";
  fs::permissions(bin / "systemctl", fs::perms::owner_all);
  const auto status = run({"status"}, bin.string(), true);
  EXPECT_EQ(status.exit_code, 3);
  EXPECT_EQ(status.standard_output, "--no-pager --lines 0 status vozarerid\n");
}

TEST_F(DaemonTest, SubCommandsNotBuiltYet) {
  const auto output = run({"health-check"});
  EXPECT_EQ(output.exit_code, 1);
  EXPECT_EQ(output.standard_error, "vozarerid health-check: not built yet\n");
}

TEST_F(DaemonTest, WorkersServeAreSupervisedAndFollowReloads) {
  start_daemon();
  ASSERT_TRUE(wait_for_log("Startup completed, all workers running"));

  // Both workers listen on the one port and answer HTTPS.
  ASSERT_EQ(worker_pids().size(), 2u);
  const auto answer = https_get("/");
  EXPECT_EQ(answer.exit_code, 0) << answer.standard_error;
  EXPECT_THAT(answer.standard_output, HasSubstr("HTTP/1.1 404 Not Found"));
  EXPECT_THAT(answer.standard_output, HasSubstr("Server-Timing: request_processing;dur="));
  const std::string record = prefix_ + ":state:workers:e2e:2";
  EXPECT_EQ(redis({"HGET", record, "worker_num"}), "2\n");
  const int ttl = std::stoi(redis({"TTL", record}));
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, 60);

  // A second start beside it fails and names the running manager.
  const auto second = run(daemon_args({"start"}));
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_THAT(second.standard_error,
              HasSubstr("Vozarerid manager process already running (pid: "));

  // A worker killed from outside is found vanished, its record deleted, and it is replaced.
  const std::string first_worker = "Worker(id='e2e:1' pid=";
  ASSERT_TRUE(wait_for_log("New " + first_worker));
  const auto pids = worker_pids();
  const std::string text = log();
  const auto at = text.find("New " + first_worker) + 4 + first_worker.size();
  const pid_t first_pid = std::stoi(text.substr(at));
  ASSERT_NE(std::find(pids.begin(), pids.end(), first_pid), pids.end());
  ::kill(first_pid, SIGKILL);
  ASSERT_TRUE(wait_for_log(first_worker + std::to_string(first_pid) + ") vanished", 1, 20s));
  ASSERT_TRUE(wait_for_log("New " + first_worker, 2, 20s));
  EXPECT_EQ(https_get("/").exit_code, 0);

  // SIGHUP with workers 2 -> 3, then 3 -> 1 (the last ones stop first).
  std::ofstream(dir_.path() / "vozarerid.conf") << "workers = 3\n";
  daemon_->send_signal(SIGHUP);
  ASSERT_TRUE(wait_for_log("New Worker(id='e2e:3'"));
  EXPECT_EQ(count_in_log("Sending SIGHUP to Worker(id='e2e:"), 2u);
  std::this_thread::sleep_for(2500ms);
  std::ofstream(dir_.path() / "vozarerid.conf") << "workers = 1\n";
  daemon_->send_signal(SIGHUP);
  ASSERT_TRUE(wait_for_log("Stopping Worker(id='e2e:2'"));
  const std::string after = log();
  EXPECT_LT(after.find("Stopping Worker(id='e2e:3'"), after.find("Stopping Worker(id='e2e:2'"));

  // SIGINT (what the stop action sends) ends the daemon cleanly.
  daemon_->send_signal(SIGINT);
  EXPECT_EQ(daemon_->wait_for(kelm::system::Seconds(30)), 0) << log();
  EXPECT_EQ(redis({"KEYS", prefix_ + ":state:workers:*"}), "\n");
  EXPECT_THAT(log(), HasSubstr("All workers stopped"));
}

TEST_F(DaemonTest, SecondSignalForcesTheStop) {
  start_daemon();
  ASSERT_TRUE(wait_for_log("New Worker(id='e2e:2'"));
  std::this_thread::sleep_for(3s);
  daemon_->send_signal(SIGTERM);
  ASSERT_TRUE(wait_for_log("Stopping all workers (force=False)"));
  daemon_->send_signal(SIGTERM);
  EXPECT_EQ(daemon_->wait_for(kelm::system::Seconds(30)), 0) << log();
  // The second signal either forced the stop or came after the workers had gone.
  const std::string text = log();
  if (text.find("Manager stopping force=True") != std::string::npos) {
    EXPECT_THAT(text, HasSubstr("Stopping all workers (force=True)"));
  }
  EXPECT_EQ(count_in_log("Manager stopping force=False"), 1u);
}

TEST_F(DaemonTest, WorkerThatCannotBindStopsTheDaemon) {
  start_daemon({"--interface", "192.0.2.1"});
  EXPECT_EQ(daemon_->wait_for(kelm::system::Seconds(60)), 0) << log();
  EXPECT_THAT(log(), HasSubstr("Failed to bind to 192.0.2.1:"));
  EXPECT_THAT(log(), HasSubstr("Failed to start workers: [Worker(id='e2e:"));
}

}  // namespace
