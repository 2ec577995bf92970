// What a running configuration server keeps in order: the message-bus channels of hosts against
// its host table, and the own CA certificate it hands out from its configured CA file.
#include "tests/daemon_fixture.hpp"

#include "common/testing/temp_dir.hpp"

namespace {

using kelm::testing::read_file;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using vozarerid::e2e::DaemonLoginTest;
using vozarerid::e2e::DaemonTest;

TEST_F(DaemonLoginTest, BusCleanupRemovesTheChannelsOfHostsNoLongerInTheDatabase) {
  // client1.example.org is a host of the database; gone.example.org is not (any more).
  const std::string channels = prefix_ + ":messagebus:channels:";
  const std::string recent = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count()) +
                             "-0";
  for (const std::string host : {"client1.example.org", "gone.example.org"}) {
    redis({"XADD", channels + "host:" + host, "*", "ignore", ""});
    redis({"HSET", channels + "host:" + host + ":info", "last-delivered-id", recent, "reader-count", "3"});
  }
  start_daemon({"--mysql-internal-url", mysql_url()});
  ASSERT_TRUE(wait_for_workers());
  // The full clean-up is a start step of the manager before the application state is set.
  ASSERT_TRUE(wait_for_log("App state is now: AppState(normal/accomplished)"));

  EXPECT_EQ(redis({"EXISTS", channels + "host:gone.example.org", channels + "host:gone.example.org:info"}), "0\n");
  EXPECT_EQ(redis({"EXISTS", channels + "host:client1.example.org"}), "1\n");
  // No reader survives a manager start.
  EXPECT_EQ(redis({"HGET", channels + "host:client1.example.org:info", "reader-count"}), "0\n");
  EXPECT_THAT(log(), Not(HasSubstr("Manager start step 'messagebus cleanup' failed")));
}

TEST_F(DaemonTest, OwnCaCertificateComesFromTheConfiguredCaFile) {
  // The CA file keeps another certificate before the own CA's; the own one is found by its name.
  const std::filesystem::path ssl = dir_.path() / "ssl";
  const std::string own = read_file(ssl / "ca-cert.pem");
  const std::string other = read_file(ssl / "server-cert.pem");
  ASSERT_THAT(own, HasSubstr("-----BEGIN CERTIFICATE-----"));
  std::ofstream(ssl / "ca-cert.pem", std::ios::trunc) << other << own;
  start_daemon();
  ASSERT_TRUE(wait_for_workers());

  const auto download = https_get("/ssl/kelm-ca-cert.pem");
  EXPECT_EQ(download.exit_code, 0) << download.standard_error;
  EXPECT_THAT(download.standard_output, HasSubstr("HTTP/1.1 200 OK"));
  EXPECT_THAT(download.standard_output, HasSubstr("Content-Type: application/x-pem-file"));
  EXPECT_THAT(download.standard_output, HasSubstr("Content-Disposition: attachment; filename=\"kelm-ca-cert.pem\""));
  EXPECT_THAT(download.standard_output, EndsWith("\r\n\r\n" + own));
  // All certificates of the file.
  EXPECT_THAT(https_get("/ssl/ca-certs.pem").standard_output, EndsWith("\r\n\r\n" + other + own));

  // Another name for the own CA: the file holds no such certificate.
  daemon_->send_signal(SIGTERM);
  ASSERT_EQ(daemon_->wait_for(kelm::system::Seconds(60)), 0) << log();
  finish_log();
  start_daemon({"--ssl-ca-subject-cn", "other CA"});
  // The log goes on from the first run: as many workers more.
  ASSERT_TRUE(wait_for_log(") handling normal", 2 * workers_));
  EXPECT_THAT(https_get("/ssl/kelm-ca-cert.pem").standard_output, HasSubstr("HTTP/1.1 500"));
}

}  // namespace
