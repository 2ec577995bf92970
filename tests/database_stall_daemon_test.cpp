// A worker whose database stalls keeps serving: while another session holds the HOST table locked
// for ten seconds, one client's read of a host by id waits for the lock, and the same worker
// answers other clients within a second each meanwhile, on its loop and over /rpc alike. Reads of
// hosts wait in fibers on the worker's loop: several waiting at once hold neither the loop nor
// other reads of the database.
#include <algorithm>
#include <string>
#include <vector>

#include "server/backend/mysql/session.hpp"
#include "tests/daemon_fixture.hpp"

namespace vozarerid::e2e {
namespace {

using Clock = std::chrono::steady_clock;

class DatabaseStallTest : public DaemonLoginTest {
 protected:
  // Reads the host by id; with `after_other_call`, over a connection kept from a call before it
  // (a quarter of a second before), as a client with a kept connection does.
  kelm::system::Popen read_host(const std::string& jar, bool after_other_call = false) {
    const std::string cookies = (dir_.path() / (jar + ".cookies")).string();
    const std::vector<std::string> common = {"-sS", "--max-time", "120", "--cacert",
                                             (dir_.path() / "ssl" / "ca-cert.pem").string(), "-b", cookies, "-c",
                                             cookies, "-u", "adminuser:admin-secret", "-H",
                                             "Content-Type: application/json"};
    const std::string url = fmt::format("https://localhost:{}/rpc", port_);
    kelm::system::ProcessOptions options;
    options.args = {"curl", "--rate", "4/s"};
    if (after_other_call) {
      options.args.insert(options.args.end(), common.begin(), common.end());
      options.args.insert(options.args.end(), {"-d", R"({"id":1,"method":"backend_getInterface","params":[]})", "-o",
                                               "/dev/null", url, "--next"});
    }
    options.args.insert(options.args.end(), common.begin(), common.end());
    options.args.insert(options.args.end(),
                        {"-d", R"({"id":2,"method":"host_getObjects","params":[[],{"id":"client1.example.org"}]})", url});
    options.stdin_mode = kelm::system::Stdio::null;
    options.stdout_mode = kelm::system::Stdio::pipe;
    options.stderr_mode = kelm::system::Stdio::pipe;
    return kelm::system::Popen(std::move(options));
  }

  // How many statements of the daemon wait for a table lock.
  int lock_waiters(backend::mysql::MySQLConnection& mysql) {
    int waiting = 0;
    for (const auto& row : mysql.get_process_list()) {
      const kelm::types::Value* state = row.find("STATE");
      if (state != nullptr && state->is_string() && state->as_string().starts_with("Waiting for table")) ++waiting;
    }
    return waiting;
  }
  bool waits_for_lock(backend::mysql::MySQLConnection& mysql) { return lock_waiters(mysql) > 0; }

  // Asks `others` (curl argument lists) one after another until `until`: each must be answered
  // with success within a second.
  void expect_others_answered(const std::vector<std::vector<std::string>>& others, Clock::time_point until) {
    int answered = 0;
    double slowest = 0;
    while (Clock::now() < until) {
      for (const auto& args : others) {
        const auto asked = Clock::now();
        const auto other = kelm::system::execute(args, kelm::system::AllowedExitCodes::any(), kelm::system::Seconds(60));
        const double seconds = std::chrono::duration<double>(Clock::now() - asked).count();
        slowest = std::max(slowest, seconds);
        EXPECT_EQ(other.exit_code, 0) << args.back() << ": " << other.standard_error;
        EXPECT_EQ(other.standard_output.size(), 3u) << args.back() << ": " << other.standard_output;
        EXPECT_TRUE(other.standard_output.starts_with('2') || other.standard_output.starts_with('3'))
            << args.back() << ": " << other.standard_output;
        EXPECT_LT(seconds, 1.0) << args.back() << " answered after " << seconds << " s while a read waited";
        ++answered;
      }
      std::this_thread::sleep_for(250ms);
    }
    std::printf("%d calls of other clients answered, the slowest in %.3f s, while reads waited for the locked table\n",
                answered, slowest);
  }

  // An administrator's call of `body` over /rpc, answered with its status only.
  std::vector<std::string> rpc_call(const std::string& body) const {
    return {"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "30", "--cacert",
            (dir_.path() / "ssl" / "ca-cert.pem").string(), "-u", "adminuser:admin-secret", "-H",
            "Content-Type: application/json", "-d", body, fmt::format("https://localhost:{}/rpc", port_)};
  }
  std::vector<std::string> page_call() const {
    return {"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "30", "--cacert",
            (dir_.path() / "ssl" / "ca-cert.pem").string(), fmt::format("https://localhost:{}/", port_)};
  }
};

TEST_F(DatabaseStallTest, AReadWaitingForALockedTableHoldsNoOtherClient) {
  start_daemon({"--workers", "1", "--mysql-internal-url", mysql_url()});
  ASSERT_TRUE(wait_for_workers(1));
  // The reader's session exists before the lock: its login reads no host then.
  auto first = read_host("reader");
  const auto first_answer = first.communicate({}, kelm::system::Seconds(60));
  ASSERT_NE(first_answer.standard_output.find("client1.example.org"), std::string::npos)
      << first_answer.standard_output << first_answer.standard_error;

  backend::mysql::MySQLConnection locker(settings_);
  locker.connect(false);
  auto scope = locker.session();
  std::optional<backend::mysql::TableLock> lock;
  lock.emplace(scope.session(), backend::mysql::TableLock::Locks{{"HOST", "WRITE"}});
  auto stalled = read_host("reader", true);
  const auto deadline = Clock::now() + 60s;
  while (!waits_for_lock(locker) && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(waits_for_lock(locker)) << log();

  // Other clients, TLS handshake and all, while the read still waits: a page of the loop and a
  // call that runs where the stalled read runs, each answered within a second, for as long as
  // the lock is held.
  expect_others_answered({page_call(), rpc_call(R"({"id":1,"method":"backend_getInterface","params":[]})")},
                         Clock::now() + 10s);
  // The read waited all along.
  EXPECT_TRUE(waits_for_lock(locker));
  EXPECT_EQ(stalled.poll(), std::nullopt);

  lock->release();
  lock.reset();
  scope.close();
  const auto answer = stalled.communicate({}, kelm::system::Seconds(120));
  EXPECT_NE(answer.standard_output.find("client1.example.org"), std::string::npos)
      << answer.standard_output << answer.standard_error;
}

// Two clients' reads of hosts wait for the lock at once, each in a fiber on the loop; other
// clients' reads of the database (configurations, a table not locked) and pages are answered
// within a second each meanwhile, and both waiting reads are answered once the lock goes.
TEST_F(DatabaseStallTest, ReadsWaitingInFibersHoldNeitherTheLoopNorOtherReads) {
  start_daemon({"--workers", "1", "--mysql-internal-url", mysql_url()});
  ASSERT_TRUE(wait_for_workers(1));
  for (const std::string jar : {"reader", "second-reader"}) {
    auto first = read_host(jar);
    const auto answer = first.communicate({}, kelm::system::Seconds(60));
    ASSERT_NE(answer.standard_output.find("client1.example.org"), std::string::npos)
        << answer.standard_output << answer.standard_error;
  }

  backend::mysql::MySQLConnection locker(settings_);
  locker.connect(false);
  auto scope = locker.session();
  std::optional<backend::mysql::TableLock> lock;
  lock.emplace(scope.session(), backend::mysql::TableLock::Locks{{"HOST", "WRITE"}});
  auto stalled = read_host("reader", true);
  auto second_stalled = read_host("second-reader");
  const auto deadline = Clock::now() + 60s;
  while (lock_waiters(locker) < 2 && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(lock_waiters(locker), 2) << log();

  expect_others_answered({page_call(), rpc_call(R"({"id":1,"method":"config_getObjects","params":[[],{}]})")},
                         Clock::now() + 10s);
  EXPECT_EQ(lock_waiters(locker), 2);
  EXPECT_EQ(stalled.poll(), std::nullopt);
  EXPECT_EQ(second_stalled.poll(), std::nullopt);

  lock->release();
  lock.reset();
  scope.close();
  for (auto* reader : {&stalled, &second_stalled}) {
    const auto answer = reader->communicate({}, kelm::system::Seconds(120));
    EXPECT_NE(answer.standard_output.find("client1.example.org"), std::string::npos)
        << answer.standard_output << answer.standard_error;
  }
}

}  // namespace
}  // namespace vozarerid::e2e
