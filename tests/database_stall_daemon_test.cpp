// A worker whose database stalls keeps serving: while another session holds the HOST table locked
// for ten seconds, one client's read of a host by id waits for the lock, and the same worker
// answers other clients within a second each meanwhile, on its loop and over /rpc alike.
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

  // Whether a statement of the daemon waits for a table lock.
  bool waits_for_lock(backend::mysql::MySQLConnection& mysql) {
    for (const auto& row : mysql.get_process_list()) {
      const kelm::types::Value* state = row.find("STATE");
      if (state != nullptr && state->is_string() && state->as_string().starts_with("Waiting for table")) return true;
    }
    return false;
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
  const auto held_until = Clock::now() + 10s;
  const std::string ca = (dir_.path() / "ssl" / "ca-cert.pem").string();
  const std::string url = fmt::format("https://localhost:{}", port_);
  const std::vector<std::vector<std::string>> others = {
      {"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "30", "--cacert", ca, url + "/"},
      {"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "30", "--cacert", ca, "-u",
       "adminuser:admin-secret", "-H", "Content-Type: application/json", "-d",
       R"({"id":1,"method":"backend_getInterface","params":[]})", url + "/rpc"}};
  int answered = 0;
  double slowest = 0;
  while (Clock::now() < held_until) {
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
  std::printf("%d calls of other clients answered, the slowest in %.3f s, while a read waited for the locked table\n",
              answered, slowest);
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

}  // namespace
}  // namespace vozarerid::e2e
