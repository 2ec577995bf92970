// A worker whose database stalls keeps serving: while another session holds the HOST table locked,
// one client's read of a host by id waits for the lock in the worker's pool, and the worker's loop
// answers another client meanwhile.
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

  // Another client, TLS handshake and all, while the read still waits.
  const auto asked = Clock::now();
  const auto other = kelm::system::execute(
      {"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "30", "--cacert",
       (dir_.path() / "ssl" / "ca-cert.pem").string(), fmt::format("https://localhost:{}/", port_)},
      kelm::system::AllowedExitCodes::any(), kelm::system::Seconds(60));
  const double seconds = std::chrono::duration<double>(Clock::now() - asked).count();
  std::printf("another client's GET / answered in %.3f s while a read waited for the locked table\n", seconds);
  EXPECT_TRUE(waits_for_lock(locker));
  EXPECT_EQ(other.exit_code, 0) << other.standard_error;
  EXPECT_FALSE(other.standard_output.empty());
  EXPECT_NE(other.standard_output.front(), '5') << other.standard_output;
  EXPECT_LT(seconds, 10.0);

  lock->release();
  lock.reset();
  scope.close();
  const auto answer = stalled.communicate({}, kelm::system::Seconds(120));
  EXPECT_NE(answer.standard_output.find("client1.example.org"), std::string::npos)
      << answer.standard_output << answer.standard_error;
}

}  // namespace
}  // namespace vozarerid::e2e
