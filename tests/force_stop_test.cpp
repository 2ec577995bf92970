// A forced stop (a second SIGTERM while the first stop is under way) of a daemon that is serving
// requests ends every process cleanly: no memory error, sanitizer report or abort on the way out,
// and the manager's exit code is 0. Repeated, since what an exit does wrong depends on where the
// workers happen to be.
#include "server/backend/mysql/session.hpp"
#include "tests/daemon_fixture.hpp"

namespace {

using vozarerid::e2e::DaemonLoginTest;
using namespace std::chrono_literals;

constexpr int kRounds = 10;

// What a process that corrupts or misuses memory, or aborts, writes to its standard error.
constexpr std::string_view kFaultTexts[] = {
    "Sanitizer",            // AddressSanitizer, LeakSanitizer, UndefinedBehaviorSanitizer reports
    "runtime error:",       // UndefinedBehaviorSanitizer
    "corrupted",            // glibc's heap checks ("corrupted size vs. prev_size", ...)
    "double free",          //
    "free(): ",             //
    "terminate called",     // an exception escaping a destructor or a thread
    "Fatal error:",         // the daemon's own fatal-signal handler
};

TEST_F(DaemonLoginTest, ForcedStopUnderLoadEndsEveryProcessCleanly) {
  set_workers(2);
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    clear_log();
    start_daemon({"--mysql-internal-url", mysql_url(), "--check-running", "false"});
    ASSERT_TRUE(wait_for_workers());
    // Requests that reach the backends (logins, database reads) and the bus services' readers
    // are in flight when the stop comes: four rounds of curl's 16 parallel requests outlast the
    // second or so the manager takes to pass the stop on to its workers. (The workers answer
    // what they began before they stop: more requests only lengthen the round.)
    ASSERT_EQ(https_get("/").exit_code, 0) << log();
    kelm::system::Popen load = start_load(64);
    daemon_->send_signal(SIGTERM);
    ASSERT_TRUE(wait_for_log("Manager stopping force=False"));
    daemon_->send_signal(SIGTERM);
    ASSERT_TRUE(wait_for_log("Manager stopping force=True"));
    const std::optional<int> exit_code = wait_for_daemon_exit(60s);
    load.stop();
    ASSERT_TRUE(exit_code.has_value()) << "the daemon did not end\n" << log();
    EXPECT_EQ(*exit_code, 0) << log();
    const std::string output = log();
    for (const std::string_view text : kFaultTexts) {
      EXPECT_EQ(output.find(text), std::string::npos) << text << "\n" << output;
    }
    if (HasFailure()) return;
  }
}

// Workers stopped (forced at once) while logins and calls wait on their blocking-work pools: the
// test holds the user table locked, so the logins' reads of it wait in the pool until after the
// stop, and then go on. Work still running there when a worker stops must not outlive what it uses.
// The manager restarts each stopped worker; every round stops the new one.
TEST_F(DaemonLoginTest, WorkersStoppedDuringLoginsEndCleanly) {
  constexpr int kStops = 20;
  start_daemon({"--mysql-internal-url", mysql_url(), "--check-running", "false"},
               {{"VOZARERID_MANAGER_PERIODS", "startup-window=1,check-interval=1,restart-gap=1,restart-delay=1"}});
  const auto waits_for_lock = [](vozarerid::backend::mysql::MySQLConnection& mysql) {
    for (const auto& row : mysql.get_process_list()) {
      const kelm::types::Value* state = row.find("STATE");
      if (state != nullptr && state->is_string() && state->as_string().starts_with("Waiting for table")) return true;
    }
    return false;
  };
  for (int round = 1; round <= kStops; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    ASSERT_TRUE(wait_for_workers(static_cast<std::size_t>(round)));
    const std::vector<pid_t> workers = worker_pids();
    ASSERT_EQ(workers.size(), 1u) << log();
    vozarerid::backend::mysql::MySQLConnection locker(settings_);
    locker.connect(false);
    auto scope = locker.session();
    std::optional<vozarerid::backend::mysql::TableLock> lock;
    lock.emplace(scope.session(), vozarerid::backend::mysql::TableLock::Locks{{"USER", "WRITE"}});
    // Each request logs in anew with Basic credentials (no cookie is kept), 16 at a time; each
    // round from an address of its own (through the trusted proxy), as the logins cut short by a
    // stop count as failed ones of their address.
    kelm::system::ProcessOptions options;
    options.args = {"curl", "-sS", "-Z", "--parallel-max", "16", "--cacert",
                    (dir_.path() / "ssl" / "ca-cert.pem").string(), "-u", "adminuser:admin-secret", "-H",
                    fmt::format("X-Forwarded-For: 192.0.2.{}", round), "-H", "Content-Type: application/json", "-d", R"({"id":1,"method":"host_getObjects","params":[[],{}]})",
                    fmt::format("https://localhost:{}/rpc?n=[1-64]", port_)};
    options.stdin_mode = options.stdout_mode = options.stderr_mode = kelm::system::Stdio::null;
    kelm::system::Popen load(std::move(options));
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!waits_for_lock(locker) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(waits_for_lock(locker)) << log();
    ::kill(workers[0], SIGTERM);
    std::this_thread::sleep_for(100ms);
    ::kill(workers[0], SIGTERM);
    // The worker's loop has ended by then; the waiting logins go on only now.
    std::this_thread::sleep_for(1s);
    lock->release();
    lock.reset();
    scope.close();
    deadline = std::chrono::steady_clock::now() + 60s;
    while (!vozarerid::e2e::process_ended(workers[0]) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    load.stop();
    ASSERT_TRUE(vozarerid::e2e::process_ended(workers[0])) << "the worker did not stop\n" << log();
    const std::string output = log();
    for (const std::string_view text : kFaultTexts) {
      ASSERT_EQ(output.find(text), std::string::npos) << text << "\n" << output;
    }
  }
  ASSERT_TRUE(wait_for_workers(kStops + 1));
  daemon_->send_signal(SIGTERM);
  const std::optional<int> exit_code = wait_for_daemon_exit(60s);
  ASSERT_TRUE(exit_code.has_value()) << "the daemon did not end\n" << log();
  const std::string output = log();
  for (const std::string_view text : kFaultTexts) {
    EXPECT_EQ(output.find(text), std::string::npos) << text << "\n" << output;
  }
}

}  // namespace
