// A forced stop (a second SIGTERM while the first stop is under way) of a daemon that is serving
// requests ends every process cleanly: no memory error, sanitizer report or abort on the way out,
// and the manager's exit code is 0. Repeated, since what an exit does wrong depends on where the
// workers happen to be.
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

}  // namespace
