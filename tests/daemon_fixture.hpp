// The daemon end to end: the built executable started as a daemon on a loopback port with a CA
// made for the run, against the test Redis and a scratch database of the test MariaDB (the workers
// of a configuration server build their backends on it). Fixtures shared by the end-to-end tests.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <optional>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/testing/light_password_hash.hpp"
#include "common/system/execute.hpp"
#include "common/system/process.hpp"
#include "common/testing/free_port.hpp"
#include "common/utils/compression.hpp"
#include "common/utils/msgpack.hpp"
#include "common/utils/temp_dir.hpp"
#include "common/utils/text.hpp"
#include "common/types/json.hpp"
#include "server/application/app.hpp"
#include "server/backend/core/backend.hpp"
#include "server/backend/mysql/schema.hpp"
#include "server/backend/mysql/test_support.hpp"
#include "server/main/groups/method_groups.hpp"
#include "server/redis/client.hpp"
#include "server/redis/pools.hpp"
#include "server/redis/settings.hpp"
#include "server/redis/test_support.hpp"
#include "tests/scratch_database.hpp"
#include "tests/setup_skips.hpp"

namespace vozarerid::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
inline std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// What a daemon and its workers write to standard error, read on a thread of its own until all of
// them have closed it.
class StderrLog {
 public:
  StderrLog() = default;
  StderrLog(const StderrLog&) = delete;
  StderrLog& operator=(const StderrLog&) = delete;
  ~StderrLog() { finish(0s); }

  void start(int fd) {
    finish(30s);
    ended_ = false;
    stop_ = false;
    thread_ = std::thread([this, fd] {
      char buffer[4096];
      while (!stop_) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) continue;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        std::lock_guard lock(mutex_);
        text_.append(buffer, static_cast<std::size_t>(n));
      }
      ended_ = !stop_;
    });
  }

  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    text_.clear();
  }

  // Waits up to `timeout` for the end of the output and stops reading; false when a process still
  // held it open.
  bool finish(std::chrono::seconds timeout) {
    if (!thread_.joinable()) return true;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ended_ && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    stop_ = true;
    thread_.join();
    return ended_;
  }

 private:
  std::thread thread_;
  std::atomic<bool> stop_ = false;
  std::atomic<bool> ended_ = false;
  mutable std::mutex mutex_;
  std::string text_;
};

// A process that has ended: gone, or a zombie nobody reaped yet (each test runs as the init process
// of a PID namespace of its own, which inherits orphans).
inline bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

// Ends a daemon at the end of a test: SIGTERM, and SIGKILL for it and its workers when it is still
// running after 60 s, four times the time its manager gives a worker to stop (a failure of the
// test: the hang would otherwise hold the whole run).
inline void stop_daemon_process(kelm::system::Popen& process, StderrLog& log, const std::string& what) {
  if (!process.poll()) {
    process.send_signal(SIGTERM);
    if (!process.wait_for(kelm::system::Seconds(60))) {
      ADD_FAILURE() << what << " did not stop within 60 s of SIGTERM:\n" << log.text();
      kelm::system::execute({"pkill", "-KILL", "-P", std::to_string(process.pid())}, kelm::system::AllowedExitCodes{0, 1});
      process.send_signal(SIGKILL);
      process.wait_for(kelm::system::Seconds(10));
    }
  }
  if (!log.finish(30s)) ADD_FAILURE() << "a process of " << what << " was left running after it ended:\n" << log.text();
}

// A CA and a server certificate for "localhost" in `dir`. Making the two RSA keys is a third of a
// daemon test's processor time, so they are made once per run of the test servers (in
// VOZARERID_TEST_CERT_CACHE) and copied; each test still gets files of its own to change.
inline void make_test_certificates(const std::string& source_dir, const fs::path& dir) {
  const std::string cache = env_or_empty("VOZARERID_TEST_CERT_CACHE");
  if (cache.empty()) {
    kelm::system::execute({source_dir + "/scripts/make-certs", dir.string(), "localhost"});
    return;
  }
  const fs::path made = fs::path(cache) / "localhost";
  if (!fs::exists(made)) {
    // Made beside the cache and renamed into place: tests starting together never see half a set.
    // (Named after the test's own directory: tests run in pid namespaces of their own, where
    // process ids repeat.)
    const fs::path draft = fs::path(cache) / ("localhost.draft-" + dir.parent_path().filename().string());
    kelm::system::execute({source_dir + "/scripts/make-certs", draft.string(), "localhost"});
    std::error_code ignored;
    fs::rename(draft, made, ignored);
    if (ignored) fs::remove_all(draft, ignored);
  }
  fs::create_directories(dir);
  for (const auto& file : fs::directory_iterator(made)) {
    fs::copy_file(file.path(), dir / file.path().filename(), fs::copy_options::overwrite_existing);
  }
}

// Daemons take ports the kernel hands out, not ones derived from process ids: each daemon test runs
// in a PID namespace of its own, where the process ids of concurrent tests are the same.
using kelm::testing::free_local_port;

// Whether the tests of this process share their daemon: a suite that runs in one process (tests/
// CMakeLists.txt) keeps the daemon, its files and its database from one test to the next.
inline bool daemon_shared() { return env_or_empty("VOZARERID_SHARED_DAEMON") == "1"; }

class DaemonTest : public ::testing::Test {
 protected:
  // What a daemon test sets up and starts. Each test has one of its own, except where the daemon is
  // shared (daemon_shared()): there a test whose suite's previous test passed takes that one over
  // (kept_), with the daemon still running when its command line, environment and options file
  // are the same as the test would start it with.
  struct Fixture {
    kelm::utils::TempDir dir = kelm::utils::make_temp_dir(fs::temp_directory_path());
    fs::path binary;
    std::string redis_url;
    vozarerid::backend::mysql::MySQLSettings database;
    std::string acl_file;
    std::string prefix;
    std::string fixed_path_root;
    int port = e2e::free_local_port();
    std::size_t workers = 1;
    std::chrono::steady_clock::time_point manager_reload_mark = std::chrono::steady_clock::now();
    std::optional<kelm::system::Popen> daemon;
    StderrLog log;
    // What the running daemon was started with, and the length of its log when its workers served:
    // a test that takes it over sees the log up to there and from its own start on.
    std::string started_with;
    std::size_t log_served = 0;
    std::size_t log_hidden_from = 0;
    std::size_t log_hidden_to = 0;
    bool set_up = false;
    // DaemonLoginTest's: a backend on the daemon's database.
    std::unique_ptr<vozarerid::backend::Backend> backend;
  };

  static Fixture& fixture() {
    if (!fixture_) fixture_ = std::make_unique<Fixture>();
    return *fixture_;
  }

  // Stops the daemon, drops the database and forgets the fixture.
  static void finish_fixture() {
    if (!fixture_) return;
    Fixture& f = *fixture_;
    if (f.daemon) stop_daemon_process(*f.daemon, f.log, "the daemon");
    // The fixture's own connections end before the database goes.
    f.backend.reset();
    if (!f.database.database.empty()) {
      vozarerid::backend::mysql::MySQLConnection dropper(f.database);
      dropper.connect(false);
      auto scope = dropper.session();
      scope->execute("DROP DATABASE IF EXISTS `" + f.database.database + "`");
      scope.close();
    }
    fixture_.reset();
  }

  static void TearDownTestSuite() { finish_fixture(); }

  void SetUp() override {
    if (daemon_shared() && fixture().set_up) {
      kept_ = true;
      // The log this test sees: the daemon's start, then what comes from now on.
      fixture().log_hidden_from = fixture().log_served;
      fixture().log_hidden_to = fixture().log.text().size();
      set_workers(1);
      return;
    }
    const std::string binary_dir = env_or_empty("VOZARERID_BINARY_DIR");
    const std::string source_dir = env_or_empty("VOZARERID_SOURCE_DIR");
    if (binary_dir.empty() || source_dir.empty()) GTEST_SKIP() << "run the tests through ctest";
    redis_url_ = env_or_empty("VOZARERID_REDIS_INTERNAL_URL");
    if (redis_url_.empty()) GTEST_SKIP() << "VOZARERID_REDIS_INTERNAL_URL is not set (start scripts/test-services)";
    if (vozarerid::backend::mysql::testing::mysql_url().empty()) {
      GTEST_SKIP() << "VOZARERID_MYSQL_INTERNAL_URL is not set (start scripts/test-services)";
    }
    acl_file_ = source_dir + "/data/etc/backendManager/acl.conf";
    binary_ = fs::path(binary_dir) / "server" / "vozarerid";
    database_ = vozarerid::backend::mysql::testing::test_settings();
    create_current_schema(database_, schema_template_name(binary_));
    // A throwaway CA and server certificate for this run.
    make_test_certificates(source_dir, dir_.path() / "ssl");
    std::ofstream(dir_.path() / "kelm.conf")
        << "[host]\nid = \"cs.example.org\"\nkey = \"0123456789abcdef0123456789abcdef\"\nserver-role = \"configserver\"\n";
    set_workers(1);
    fs::permissions(dir_.path() / "vozarerid.conf", fs::perms::owner_read | fs::perms::owner_write);
    prefix_ = "vozarerid-e2e-" + dir_.path().filename().string();
    fixture().set_up = true;
  }

  // A test that failed leaves nothing to the next one.
  void TearDown() override {
    if (!daemon_shared() || HasFailure()) finish_fixture();
  }

  kelm::system::Environment environment() const {
    kelm::system::Environment env;
    for (const auto& [name, value] : kelm::system::current_environment()) {
      if (!name.starts_with("VOZARERID_")) env[name] = value;
    }
    env["VOZARERID_CONFIG_FILE"] = (dir_.path() / "vozarerid.conf").string();
    env["VOZARERID_KELM_CONFIG"] = (dir_.path() / "kelm.conf").string();
    if (!fixed_path_root_.empty()) env["VOZARERID_FIXED_PATH_ROOT"] = fixed_path_root_;
    // glibc's heap-check aborts go to standard error (the log), not to the terminal.
    env["LIBC_FATAL_STDERR_"] = "1";
    // Under AddressSanitizer the daemons run without its fake stacks for returned frames: their
    // threads' coroutine frames made them a tenth to a fifth of a daemon's processor time. The unit
    // tests of the libraries keep that check; options given from outside come after and win.
    auto& sanitizer = env["ASAN_OPTIONS"];
    sanitizer = "detect_stack_use_after_return=0" + (sanitizer.empty() ? "" : ":" + sanitizer);
    return env;
  }

  std::vector<std::string> daemon_args(const std::vector<std::string>& extra) const {
    const fs::path ssl = dir_.path() / "ssl";
    std::vector<std::string> args = {"--log-mode", "local", "--log-level-stderr", "6",
                                     "--run-as-user", "", "--node-name", "e2e", "--interface", "127.0.0.1",
                                     "--port", std::to_string(port_), "--redis-internal-url", redis_url_,
                                     "--redis-prefix", prefix_, "--ssl-ca-cert", (ssl / "ca-cert.pem").string(),
                                     "--ssl-server-cert", (ssl / "server-cert.pem").string(), "--ssl-server-key",
                                     (ssl / "server-key.pem").string(), "--ssl-server-key-passphrase", "",
                                     "--mysql-internal-url", database_url(), "--acl-file", acl_file_,
                                     "--extension-config-dir", (dir_.path() / "extend.d").string()};
    // In front: a list option takes the words up to the next option, a trailing action among them.
    const auto skips = skip_setup_args({"ssl"});
    args.insert(args.begin(), skips.begin(), skips.end());
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // The options that have the daemon sign certificates (of depots, of registered depots) with the
  // CA of the fixture's files: without them it reads the machine's CA key, which a test machine
  // need not have.
  std::vector<std::string> fixture_ca_key_args() const {
    return {"--ssl-ca-key", (dir_.path() / "ssl" / "ca-key.pem").string(), "--ssl-ca-key-passphrase", ""};
  }

  // The test server's URL with the scratch database.
  std::string database_url() const {
    const std::string base = vozarerid::backend::mysql::testing::mysql_url();
    return base.substr(0, base.rfind('/') + 1) + database_.database;
  }

  // Starts the daemon, with `more_environment` added to its environment; its standard error is
  // collected in `log()`.
  void start_daemon(const std::vector<std::string>& extra = {}, const kelm::system::Environment& more_environment = {}) {
    kelm::system::ProcessOptions options;
    options.args = daemon_args(extra);
    options.args.insert(options.args.begin(), binary_.string());
    options.env = environment();
    for (const auto& [name, value] : more_environment) (*options.env)[name] = value;
    options.stdin_mode = kelm::system::Stdio::null;
    options.stdout_mode = kelm::system::Stdio::null;
    options.stderr_mode = kelm::system::Stdio::pipe;
    launch(std::move(options));
  }

  // Starts the daemon as `options` say, or keeps the one a shared fixture runs with just these.
  void launch(kelm::system::ProcessOptions options) {
    std::string started_with;
    for (const auto& arg : options.args) started_with += arg + '\n';
    for (const auto& [name, value] : *options.env) started_with += name + '=' + value + '\n';
    std::ifstream conf(dir_.path() / "vozarerid.conf");
    started_with.append(std::istreambuf_iterator<char>(conf), {});
    if (kept_ && !launched_) {
      // The first start of a test that took the fixture over: the daemon of the earlier test serves
      // on, or makes room for this one.
      if (daemon_ && !daemon_->poll() && fixture().log_served > 0 && started_with == fixture().started_with) {
        launched_ = true;
        return;
      }
      if (daemon_) stop_daemon_process(*daemon_, stderr_, "the daemon of an earlier test");
      clear_log();
    }
    launched_ = true;
    fixture().started_with = std::move(started_with);
    fixture().log_served = 0;
    daemon_.emplace(std::move(options));
    stderr_.start(daemon_->stderr_fd());
  }

  std::string log() {
    std::string text = stderr_.text();
    const Fixture& f = fixture();
    if (f.log_hidden_from < f.log_hidden_to && f.log_hidden_to <= text.size()) {
      text.erase(f.log_hidden_from, f.log_hidden_to - f.log_hidden_from);
    }
    return text;
  }

  // Forgets what the daemon wrote so far (before it is started again).
  void clear_log() {
    stderr_.clear();
    fixture().log_hidden_from = fixture().log_hidden_to = 0;
  }

  // Once the daemon has ended: waits until its workers have closed standard error too.
  void finish_log() { EXPECT_TRUE(stderr_.finish(30s)) << "a process of the daemon was left running\n" << log(); }

  // The daemon's exit code once it has ended, with everything it and its workers wrote in `log()`
  // (their standard error closes with them); none when it still runs after `timeout`.
  std::optional<int> wait_for_daemon_exit(std::chrono::seconds timeout) {
    const std::optional<int> code = daemon_->wait_for(kelm::system::Seconds(timeout.count()));
    if (code) finish_log();
    return code;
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

  // Writes the options file with `workers` worker processes (the only option in it). Each worker
  // costs a daemon test half a processor-second under the sanitizers: the fixture starts one, and a
  // test whose subject needs several (restarts, caps or state shared by all workers, stops of many
  // processes) sets their number before it starts the daemon.
  void set_workers(std::size_t workers) {
    workers_ = workers;
    std::ofstream(dir_.path() / "vozarerid.conf", std::ios::trunc) << "workers = " << workers << "\n";
  }

  // Waits until each of the workers of the options file serves. The manager's start-up window
  // (15 s) need not have passed for that: only a test that kills or restarts workers waits for its
  // end. A daemon that makes its own keys first takes longer than 40 s to get there on two loaded
  // cores.
  bool wait_for_workers() { return wait_for_workers(workers_); }

  // Waits until `workers` workers serve, for a test that names their number itself.
  bool wait_for_workers(std::size_t workers) {
    const bool serving = wait_for_log(") handling normal", workers, 120s);
    // The manager began before its workers serve, so its start lies before this moment.
    manager_reload_mark_ = std::chrono::steady_clock::now();
    if (serving && fixture().log_served == 0) fixture().log_served = stderr_.text().size();
    return serving;
  }

  // The manager ignores a SIGHUP that comes within 2 s of its start or of its last reload (counted
  // from the whole second it noted). Before a test makes the daemon send one (a reload, an add-on
  // installed, the welcome page switched off), it waits until 2 s have passed since it last saw
  // the manager start or reload: waiting longer never hurts, and no load shortens the gap.
  void wait_until_manager_takes_sighup() { std::this_thread::sleep_until(manager_reload_mark_ + kManagerReloadGap); }

  // Waits for the reload the daemon was made to send, and notes when it was seen.
  bool wait_for_reload() {
    const bool seen = wait_for_log("reloading");
    manager_reload_mark_ = std::chrono::steady_clock::now();
    return seen;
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

  static int free_local_port() { return e2e::free_local_port(); }

  // The worker that serves connections from the local port `local_port`: the kernel picks a
  // listener by the connection's addresses and ports, so a connection held open from that port
  // shows it, by the peer port of the socket the worker accepted. The probe ends with a reset, so
  // the port is free again for one curl at once.
  pid_t worker_of_port(int local_port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    local.sin_port = htons(static_cast<std::uint16_t>(local_port));
    sockaddr_in server = local;
    server.sin_port = htons(static_cast<std::uint16_t>(port_));
    pid_t found = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0) {
      const std::string wanted = fmt::format(":{:04X} 0100007F:{:04X} 01 ", port_, local_port);
      for (int attempt = 0; attempt < 100 && found == 0; ++attempt) {
        std::ifstream tcp("/proc/net/tcp");
        std::string inode;
        for (std::string line; std::getline(tcp, line);) {
          if (line.find(wanted) == std::string::npos) continue;
          std::istringstream fields(line);
          std::string field;
          for (int i = 0; i < 10 && fields >> field; ++i) inode = field;
        }
        if (!inode.empty() && inode != "0") {
          for (const pid_t pid : worker_pids()) {
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
              if (fs::read_symlink(entry.path(), ec).string() == "socket:[" + inode + "]") found = pid;
            }
          }
        }
        if (found == 0) std::this_thread::sleep_for(50ms);
      }
    }
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
    return found;
  }

  // `count` free local ports for each worker (of the number set with set_workers()).
  std::map<pid_t, std::vector<int>> ports_by_worker(std::size_t count) {
    std::map<pid_t, std::vector<int>> ports;
    for (int tries = 0; tries < 200; ++tries) {
      const int port = free_local_port();
      const pid_t worker = worker_of_port(port);
      if (worker != 0 && ports[worker].size() < count) ports[worker].push_back(port);
      if (ports.size() == workers_ &&
          std::all_of(ports.begin(), ports.end(), [count](const auto& entry) { return entry.second.size() == count; })) {
        break;
      }
    }
    return ports;
  }

  static inline std::unique_ptr<Fixture> fixture_;
  // The test took over the fixture of the suite's previous test; it started (or kept) a daemon.
  bool kept_ = false;
  bool launched_ = false;
  kelm::utils::TempDir& dir_ = fixture().dir;
  fs::path& binary_ = fixture().binary;
  std::string& redis_url_ = fixture().redis_url;
  vozarerid::backend::mysql::MySQLSettings& database_ = fixture().database;
  std::string& acl_file_ = fixture().acl_file;
  std::string& prefix_ = fixture().prefix;
  // The daemon's fixed-path root (VOZARERID_FIXED_PATH_ROOT); empty: "/".
  std::string& fixed_path_root_ = fixture().fixed_path_root;
  int& port_ = fixture().port;
  // The number of workers in the options file (set_workers()).
  std::size_t& workers_ = fixture().workers;
  static constexpr std::chrono::milliseconds kManagerReloadGap{2100};
  // When the test last saw the manager start or reload (an upper bound of its own note).
  std::chrono::steady_clock::time_point& manager_reload_mark_ = fixture().manager_reload_mark;
  std::optional<kelm::system::Popen>& daemon_ = fixture().daemon;
  StderrLog& stderr_ = fixture().log;
};

// Logins against a running daemon: a client agent and an administrator authenticate with Basic
// credentials and keep their sessions by cookie; the client's address comes from X-Forwarded-For,
// which the daemon takes from a request sent by the trusted proxy 127.0.0.1.
class DaemonLoginTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    if (IsSkipped() || kept_) return;
    // The records the logins find, written through the backend as any caller would.
    vozarerid::backend::BackendParts parts;
    parts.groups = vozarerid::main::method_groups();
    parts.mysql = std::make_unique<vozarerid::backend::mysql::MySQLConnection>(settings_);
    backend_ = std::make_unique<vozarerid::backend::Backend>(
        vozarerid::backend::Flavour::plain,
        vozarerid::backend::BackendSettings{.server_role = "configserver",
                                            .depot_id = "cs.example.org",
                                            .acl_file = dir_.path() / "acl.conf",
                                            .extension_config_dir = dir_.path() / "extend.d"},
        std::make_shared<vozarerid::backend::NoEvents>(), std::move(parts));
    (void)backend_->registry().call(vozarerid::backend::acl::CallContext::internal(), "host_createKelmClient", {},
                                    {{"id", "client1.example.org"}, {"kelmHostKey", std::string(kClientKey)}});
    (void)backend_->registry().call(vozarerid::backend::acl::CallContext::internal(), "user_insertObject",
        {kelm::types::Value(kelm::types::Map{
            {"type", "User"},
            {"id", "adminuser"},
            {"passwordHash", kelm::testing::light_password_hash("admin-secret")},
            {"groups", kelm::types::List{"kelmadmin"}}})});
  }

  // The URL of the database that holds the records (the daemon's own).
  std::string mysql_url() const { return database_url(); }

  // curl with a cookie jar of its own per name; the answer's head and body.
  std::string request(const std::string& jar, const std::string& path, const std::vector<std::string>& extra) {
    const std::string jar_file = (dir_.path() / (jar + ".cookies")).string();
    std::vector<std::string> args = {"curl", "-sS", "-D", "-", "-o", "/dev/null", "--cacert",
                                     (dir_.path() / "ssl" / "ca-cert.pem").string(), "-c", jar_file, "-b", jar_file,
                                     "-H", "X-Forwarded-For: 192.0.2.50"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(fmt::format("https://localhost:{}{}", port_, path));
    const auto output = kelm::system::execute(args, kelm::system::AllowedExitCodes::any(), kelm::system::Seconds(30));
    return output.standard_output + output.standard_error;
  }

  // `requests` JSON-RPC calls of the administrator reading hosts, 16 at a time, in a curl process
  // of their own that keeps the session once it has one; its outcome does not matter (the daemon
  // may be stopping).
  kelm::system::Popen start_load(int requests) {
    const std::string jar = (dir_.path() / "load.cookies").string();
    kelm::system::ProcessOptions options;
    options.args = {"curl", "-sS", "-Z", "--parallel-max", "16", "--cacert",
                    (dir_.path() / "ssl" / "ca-cert.pem").string(), "-b", jar, "-c", jar,
                    "-u", "adminuser:admin-secret", "-H",
                    "Content-Type: application/json", "-d", R"({"id":1,"method":"host_getObjects","params":[[],{}]})",
                    fmt::format("https://localhost:{}/rpc?n=[1-{}]", port_, requests)};
    options.stdin_mode = kelm::system::Stdio::null;
    options.stdout_mode = kelm::system::Stdio::null;
    options.stderr_mode = kelm::system::Stdio::null;
    return kelm::system::Popen(std::move(options));
  }

  static constexpr std::string_view kClientKey = "0123456789abcdef0123456789abcdef";
  // The daemon's scratch database, whose tables DaemonTest made.
  const vozarerid::backend::mysql::MySQLSettings& settings_ = fixture().database;
  std::unique_ptr<vozarerid::backend::Backend>& backend_ = fixture().backend;
};

// A daemon with a Redis server of its own, so that a restart or a flush of it disturbs no other
// test and its connection counts are the daemon's alone.
class OwnRedisDaemonTest : public DaemonLoginTest {
 protected:
  void SetUp() override {
    DaemonLoginTest::SetUp();
    if (IsSkipped()) return;
    redis_server_.start();
    redis_url_ = redis_server_.url();
  }

  vozarerid::redis::testing::ExtraRedisServer redis_server_;
};

// A second daemon started as depot server of the first one: its own directory with global
// configuration (server role "depotserver", its host id and key, the first daemon's URL as
// service URL), options file, copies of the certificates (a depot rewrites its CA file with the
// one it fetches), its own port, Redis prefix and log. The depot is registered in the first
// daemon's database before it starts.
class DepotDaemonTest : public DaemonLoginTest {
 protected:
  struct DepotDaemon {
    std::string id;
    std::string key;
    int port = 0;
    fs::path dir;
    std::optional<kelm::system::Popen> process;
    StderrLog log;
  };

  void TearDown() override {
    for (auto& depot : depots_) {
      if (depot->process) stop_daemon_process(*depot->process, depot->log, "the depot " + depot->id);
    }
    depots_.clear();
    DaemonLoginTest::TearDown();
  }

  // Writes the KelmDepotserver record through the first daemon's backend.
  void register_depot(const std::string& depot_id, const std::string& key) {
    (void)backend_->registry().call(vozarerid::backend::acl::CallContext::internal(), "host_createKelmDepotserver", {},
                                    {{"id", depot_id}, {"kelmHostKey", key}});
  }

  // Registers and starts a depot daemon on `port`; `extra` options are added last.
  DepotDaemon& start_depot_daemon(const std::string& depot_id, const std::string& key, int port,
                                  const std::vector<std::string>& extra = {}) {
    register_depot(depot_id, key);
    auto& depot = *depots_.emplace_back(std::make_unique<DepotDaemon>());
    depot.id = depot_id;
    depot.key = key;
    depot.port = port;
    depot.dir = dir_.path() / ("depot-" + depot_id);
    fs::create_directories(depot.dir);
    fs::copy(dir_.path() / "ssl", depot.dir / "ssl", fs::copy_options::recursive);
    std::ofstream(depot.dir / "kelm.conf") << fmt::format(
        "[host]\nid = \"{}\"\nkey = \"{}\"\nserver-role = \"depotserver\"\n\n[service]\nurl = \"https://localhost:{}\"\n",
        depot_id, key, port_);
    fs::permissions(depot.dir / "kelm.conf", fs::perms::owner_read | fs::perms::owner_write);
    std::ofstream(depot.dir / "vozarerid.conf") << "workers = 1\n";
    fs::permissions(depot.dir / "vozarerid.conf", fs::perms::owner_read | fs::perms::owner_write);

    const fs::path ssl = depot.dir / "ssl";
    kelm::system::ProcessOptions options;
    options.args = {binary_.string(), "--log-mode", "local", "--log-level-stderr", "6", "--run-as-user", "",
                    "--node-name", "depot", "--interface", "127.0.0.1", "--port", std::to_string(port),
                    "--redis-internal-url", redis_url_, "--redis-prefix", prefix_ + "-" + depot_id,
                    "--ssl-ca-cert", (ssl / "ca-cert.pem").string(), "--ssl-server-cert",
                    (ssl / "server-cert.pem").string(), "--ssl-server-key", (ssl / "server-key.pem").string(),
                    "--ssl-server-key-passphrase", "", "--acl-file", acl_file_, "--extension-config-dir",
                    (depot.dir / "extend.d").string(), "--check-running", "false"};
    const auto skips = skip_setup_args({"ssl"});
    options.args.insert(options.args.begin() + 1, skips.begin(), skips.end());
    options.args.insert(options.args.end(), extra.begin(), extra.end());
    options.env = environment();
    (*options.env)["VOZARERID_CONFIG_FILE"] = (depot.dir / "vozarerid.conf").string();
    (*options.env)["VOZARERID_KELM_CONFIG"] = (depot.dir / "kelm.conf").string();
    options.stdin_mode = kelm::system::Stdio::null;
    options.stdout_mode = kelm::system::Stdio::null;
    options.stderr_mode = kelm::system::Stdio::pipe;
    depot.process.emplace(std::move(options));
    depot.log.start(depot.process->stderr_fd());
    return depot;
  }

  static std::string depot_log(DepotDaemon& depot) { return depot.log.text(); }

  // Waits until `text` shows in the depot's log.
  bool wait_for_depot_log(DepotDaemon& depot, const std::string& text, std::chrono::seconds timeout = 40s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (depot_log(depot).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "not in the depot's log: " << text << "\n" << depot_log(depot);
    return false;
  }

  std::vector<std::unique_ptr<DepotDaemon>> depots_;
};

}  // namespace vozarerid::e2e
