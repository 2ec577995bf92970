// TLS session resumption on a daemon with two workers: a session ticket that one worker issued
// resumes the session on either worker, so a reconnecting client is spared the full handshake
// whichever worker the kernel hands its connection to. openssl s_client is the judge.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/daemon_fixture.hpp"

namespace vozarerid::e2e {
namespace {

using ::testing::HasSubstr;

class TlsResumptionDaemonTest : public DaemonTest {
 protected:
  // One TLS connection from local port `local_port`, which asks for "/" and reads the answer;
  // `session` holds the session options (-sess_out or -sess_in with a file). s_client's output.
  std::string connect_from(int local_port, const std::vector<std::string>& session) {
    std::vector<std::string> args = {"openssl", "s_client", "-connect", fmt::format("127.0.0.1:{}", port_),
                                     "-bind", fmt::format("127.0.0.1:{}", local_port), "-servername", "localhost",
                                     "-CAfile", (dir_.path() / "ssl" / "ca-cert.pem").string(), "-ign_eof"};
    args.insert(args.end(), session.begin(), session.end());
    kelm::system::ProcessOptions options;
    options.args = std::move(args);
    options.stdin_mode = kelm::system::Stdio::pipe;
    options.stdout_mode = kelm::system::Stdio::pipe;
    options.stderr_mode = kelm::system::Stdio::pipe;
    kelm::system::Popen process(std::move(options));
    const auto output = process.communicate("GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
                                            kelm::system::Seconds(60));
    return output.standard_output + output.standard_error;
  }
};

TEST_F(TlsResumptionDaemonTest, ATicketOfOneWorkerResumesOnEither) {
  if (kelm::system::execute({"sh", "-c", "command -v openssl"}, kelm::system::AllowedExitCodes::any()).exit_code != 0) {
    FAIL() << "openssl is not installed (scripts/install-deps installs it)";
  }
  set_workers(2);
  start_daemon();
  ASSERT_TRUE(wait_for_workers());
  auto ports = ports_by_worker(2);
  ASSERT_EQ(ports.size(), 2U) << log();
  const std::vector<int>& first = ports.begin()->second;
  const std::vector<int>& second = std::next(ports.begin())->second;
  ASSERT_EQ(first.size(), 2U);
  ASSERT_EQ(second.size(), 2U);

  const std::string session = (dir_.path() / "tls-session.pem").string();
  const std::string made = connect_from(first[0], {"-sess_out", session});
  ASSERT_THAT(made, HasSubstr("New, TLSv1.3")) << made;
  ASSERT_TRUE(fs::exists(session)) << made;
  // The other worker, then the one that issued the ticket.
  for (const int port : {second[0], first[1]}) {
    const std::string resumed = connect_from(port, {"-sess_in", session});
    EXPECT_THAT(resumed, HasSubstr("Reused, TLSv1.3")) << "from port " << port << ":\n" << resumed;
  }
}

}  // namespace
}  // namespace vozarerid::e2e
